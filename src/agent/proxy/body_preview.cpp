#include "agent/proxy/body_preview.h"

#include <array>

#include <fmt/format.h>

#include "agent/fieldrules/multipart.h"
#include "common/unicode.h"

namespace quarn::agent {

std::string buildBodyPreview(std::string_view text) {
  if (text.size() <= kBodyPreviewChars) return std::string(text);  // never more code points than bytes
  size_t ascii = 0;
  while (ascii < kBodyPreviewChars && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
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
  if (i >= text.size()) return std::string(text);  // at most 512 code points after all
  return out;
}

static std::string lastPathElement(std::string_view name) {
  // Browsers on Windows may send a full path; only its last element is the file's name.
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

static std::string fileNameOf(const MultipartPart& part) {
  for (const auto& [k, v] : part.headers) {
    if (!common::EqualFoldASCII(k, "Content-Disposition")) continue;
    auto mt = ParseMediaType(v);
    if (!mt) return {};
    auto it = mt->params.find("filename");
    if (it != mt->params.end()) return it->second;
    return {};
  }
  return {};
}

std::string buildMultipartPreview(std::string_view contentType, std::string_view body) {
  std::string fallback = fmt::format("[multipart {} bytes]", body.size());
  auto mt = ParseMediaType(contentType);
  if (!mt) return fallback;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return fallback;
  auto parts = ReadMultipart(body, b->second);
  if (!parts) return fallback;
  std::string out;
  size_t entries = 0;
  for (const auto& part : *parts) {
    if (entries >= kMultipartPreviewEntries) break;
    std::string file = fileNameOf(part);
    std::string entry;
    if (!file.empty()) {
      entry = part.name + "=[file:" + lastPathElement(file) + "]";
    } else {
      std::string_view value = std::string_view(part.content).substr(0, kMultipartPreviewValueBytes);
      if (value.empty()) continue;
      entry = part.name + "=" + std::string(value);
    }
    if (!out.empty()) out.push_back('&');
    out += entry;
    ++entries;
  }
  return out.empty() ? fallback : out;
}

std::optional<std::string> analysisTextForBody(std::string_view lowerContentType, std::string_view contentType,
                                               std::string_view body) {
  static constexpr std::array<std::string_view, 9> kBinary = {
      "image/", "video/", "audio/", "font/", "application/octet-stream", "application/zip", "application/pdf",
      "application/x-tar", "application/x-gzip"};
  for (auto p : kBinary)
    if (lowerContentType.starts_with(p)) return std::nullopt;
  if (lowerContentType.starts_with("multipart/")) return buildMultipartPreview(contentType, body);
  return std::string(body);
}

}  // namespace quarn::agent
