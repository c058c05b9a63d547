/*
 * Turns a request body into the short text a decision record carries. bodyPreviewFor drops binary
 * media, sends multipart bodies through buildMultipartPreview, and gives that summary, or the
 * plain body, to buildBodyPreview for the final cut. No state is kept between calls, and the
 * previews are copies, so the views passed in need only last for the call.
 */
#include "agent/proxy/body_preview.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/multipart.h"
#include "common/unicode.h"

namespace quarn::agent {

std::string buildBodyPreview(std::string_view text) {
  if (text.size() <= kBodyPreviewChars) return std::string(text);  // never more code points than bytes
  size_t ascii = 0;
  while (ascii < kBodyPreviewChars && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  // An ASCII byte is one code point, so 512 of them can be cut by byte count without decoding.
  if (ascii == kBodyPreviewChars) return std::string(text.substr(0, kBodyPreviewChars));
  std::string out;
  out.reserve(kBodyPreviewChars + 16);
  size_t count = 0, i = 0;
  for (; i < text.size() && count < kBodyPreviewChars; ++count) {
    char32_t c = 0;
    int n = common::DecodeRune(text, i, c);
    if (n == 0) {
      common::AppendRune(out, U'\uFFFD');
      ++i;
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  // 300 three-byte characters are 900 bytes but only 300 code points: the loop reaches the end,
  // and the original is returned with its invalid bytes unreplaced.
  if (i >= text.size()) return std::string(text);  // at most 512 code points after all
  return out;
}

static std::string lastPathElement(std::string_view name) {
  // Browsers on Windows may send a full path; only its last element is the file's name.
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string buildMultipartPreview(std::string_view contentType, std::string_view body) {
  std::string fallback = fmt::format("[multipart {} bytes]", body.size());
  auto boundaries = common::MultipartBoundaries(contentType);
  if (boundaries.empty()) return fallback;
  std::string out;
  size_t entries = 0;
  // Empty parts give no entry, so read a few more than the entries wanted.
  for (const auto& part : common::ReadMultipartLeniently(body, boundaries.front(), 1024)) {
    if (entries >= kMultipartPreviewEntries) break;
    std::string entry;
    // A part with an empty file name is treated as a plain field. For a real one the content is
    // left out: "C:\docs\a.txt" in part "up" gives "up=[file:a.txt]".
    if (!part.fileNames.empty() && !part.fileNames.front().empty()) {
      entry = part.name + "=[file:" + lastPathElement(part.fileNames.front()) + "]";
    } else {
      std::string_view value = part.content.substr(0, kMultipartPreviewValueBytes);
      if (value.empty()) continue;
      entry = part.name + "=" + std::string(value);
    }
    if (!out.empty()) out.push_back('&');
    out += entry;
    ++entries;
  }
  return out.empty() ? fallback : out;
}

namespace {

bool binaryMedia(std::string_view lowerContentType) {
  static constexpr std::array<std::string_view, 9> kBinary = {
      "image/", "video/", "audio/", "font/", "application/octet-stream", "application/zip", "application/pdf",
      "application/x-tar", "application/x-gzip"};
  // Prefixes are compared so that parameters after the media type do not matter.
  return std::any_of(kBinary.begin(), kBinary.end(), [&](std::string_view p) { return lowerContentType.starts_with(p); });
}

}  // namespace

std::optional<std::string> bodyPreviewFor(std::string_view lowerContentType, std::string_view contentType,
                                          std::string_view body) {
  if (binaryMedia(lowerContentType)) return std::nullopt;
  // Twenty values of up to 256 bytes can far exceed 512 code points, so the summary is cut again.
  if (lowerContentType.starts_with("multipart/")) return buildBodyPreview(buildMultipartPreview(contentType, body));
  return buildBodyPreview(body);
}

}  // namespace quarn::agent
