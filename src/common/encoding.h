#pragma once
// Base64 (standard, raw without padding, URL-safe), hexadecimal and HTML text escaping.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::common {

enum class Base64Alphabet { Standard, URL };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true);

// Decodes strictly: characters outside the alphabet, a bad length or misplaced padding fail.
// With pad=true the input must carry "=" padding to a multiple of 4; with pad=false it must not.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        bool pad = true);

std::string HexEncode(std::string_view data);
// Upper- or lower-case digits; an odd length or a non-digit fails.
std::optional<std::string> HexDecode(std::string_view text);

// Value of one hexadecimal digit, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes & < > " ' for HTML text and quoted attribute values.
std::string HTMLEscape(std::string_view text);

}  // namespace quarn::common
