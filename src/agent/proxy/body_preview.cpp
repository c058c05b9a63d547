#include "agent/proxy/body_preview.h"

#include <array>
#include <vector>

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

namespace {

struct previewPart {
  std::string name;
  std::string fileName;
  std::string_view content;
};

// The parts up to the first malformed one. A body cut short still yields what came before, and
// the part it ends in gives the bytes it has, so a missing closing delimiter hides nothing from
// the analysis.
std::vector<previewPart> readPartsLeniently(std::string_view body, std::string_view boundary, size_t limit) {
  std::vector<previewPart> parts;
  std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return parts;
  while (parts.size() < limit) {
    size_t after = pos + delim.size();
    if (body.substr(after, 2) == "--") break;
    size_t lineEnd = body.find('\n', after);
    if (lineEnd == std::string_view::npos) break;
    size_t headStart = lineEnd + 1;
    size_t headEnd = body.find("\r\n\r\n", headStart);
    size_t contentStart;
    if (body.substr(headStart, 2) == "\r\n") {
      headEnd = headStart;
      contentStart = headStart + 2;
    } else if (headEnd != std::string_view::npos) {
      contentStart = headEnd + 4;
    } else {
      break;
    }
    previewPart part;
    std::string_view head = body.substr(headStart, headEnd - headStart);
    size_t i = 0;
    while (i < head.size()) {
      size_t nl = head.find("\r\n", i);
      std::string_view line = head.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      i = nl == std::string_view::npos ? head.size() : nl + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !common::EqualFoldASCII(common::TrimSpace(line.substr(0, colon)),
                                                                      "Content-Disposition"))
        continue;
      if (auto md = ParseMediaType(common::TrimSpace(line.substr(colon + 1)))) {
        if (md->type == "form-data")
          if (auto n = md->params.find("name"); n != md->params.end()) part.name = n->second;
        if (auto f = md->params.find("filename"); f != md->params.end()) part.fileName = f->second;
      }
    }
    size_t next = body.find("\r\n" + delim, contentStart);
    part.content = body.substr(contentStart, next == std::string_view::npos ? std::string_view::npos : next - contentStart);
    parts.push_back(std::move(part));
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return parts;
}

}  // namespace

std::string buildMultipartPreview(std::string_view contentType, std::string_view body) {
  std::string fallback = fmt::format("[multipart {} bytes]", body.size());
  auto mt = ParseMediaType(contentType);
  if (!mt) return fallback;
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) return fallback;
  std::string out;
  size_t entries = 0;
  // Empty parts give no entry, so read a few more than the entries wanted.
  for (const auto& part : readPartsLeniently(body, b->second, 1024)) {
    if (entries >= kMultipartPreviewEntries) break;
    std::string entry;
    if (!part.fileName.empty()) {
      entry = part.name + "=[file:" + lastPathElement(part.fileName) + "]";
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
