#pragma once
// Media types with parameters, and multipart bodies read and written whole.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::agent {

struct MediaType {
  std::string type;  // lower-cased "type/subtype"
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};
std::optional<MediaType> ParseMediaType(std::string_view value);

struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string name;  // "name" of a form-data Content-Disposition, else empty
  std::string content;
};

// nullopt when the body is not a well-formed multipart body with this boundary.
std::optional<std::vector<MultipartPart>> ReadMultipart(std::string_view body, std::string_view boundary);
std::string WriteMultipart(const std::vector<MultipartPart>& parts, std::string_view boundary);
// 30 random bytes in hexadecimal.
std::string RandomBoundary();

}  // namespace quarn::agent
