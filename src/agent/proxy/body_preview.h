#pragma once
// What the analysis sees of a request body, and the short preview a decision record carries.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::agent {

inline constexpr size_t kBodyPreviewChars = 512;
inline constexpr size_t kMultipartPreviewEntries = 20;
inline constexpr size_t kMultipartPreviewValueBytes = 256;

// The text itself, or its first 512 code points (an invalid byte counts as one and becomes
// U+FFFD) when it is longer.
std::string buildBodyPreview(std::string_view analysisText);

// "name=value&name=[file:x]..." of the first 20 parts, or "[multipart N bytes]".
std::string buildMultipartPreview(std::string_view contentType, std::string_view body);

// The record's preview of a body: none for binary media, buildBodyPreview of the multipart
// preview for multipart bodies, of the body itself otherwise. lowerContentType is the
// lower-cased Content-Type value.
std::optional<std::string> bodyPreviewFor(std::string_view lowerContentType, std::string_view contentType,
                                          std::string_view body);

}  // namespace quarn::agent
