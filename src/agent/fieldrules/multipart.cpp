/*
 * Parses header values with parameters, splits a multipart body into parts and puts parts back
 * together. The reader takes the boundary from its caller and uses the media type parser on a
 * part's Content-Disposition to find the field name. Reading is all or nothing: malformed input
 * yields nullopt, not a partial list. Parts own copies of their text, so they can be edited after
 * the body is gone and then written out under the same or a new boundary.
 */
#include "agent/fieldrules/multipart.h"

#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

bool isTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, the second catches them.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = common::TrimSpace(value.substr(0, semi));
  if (type.empty()) return std::nullopt;
  // '/' is let through but not demanded, so this parser reads both "multipart/form-data" and the
  // bare "form-data" of a Content-Disposition.
  for (char c : type)
    if (!isTokenChar(c) && c != '/') return std::nullopt;
  mt.type = common::ToLowerASCII(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  // Each round consumes one name=value pair and the ';' behind it, so a trailing ';' is accepted,
  // while a parameter without '=' rejects the whole value.
  while (!common::TrimSpace(rest).empty()) {
    rest = common::TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = common::ToLowerASCII(common::TrimSpace(rest.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!isTokenChar(c)) return std::nullopt;
    rest = common::TrimSpace(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          val += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          val += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i);
    } else {
      size_t end = 0;
      while (end < rest.size() && isTokenChar(rest[end])) ++end;
      // An unquoted value must have at least one character; an empty one has to be written as "".
      if (end == 0) return std::nullopt;
      val = std::string(rest.substr(0, end));
      rest = rest.substr(end);
    }
    if (mt.params.count(name)) return std::nullopt;  // duplicate parameter
    mt.params[name] = val;
    rest = common::TrimSpace(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  return mt;
}

std::optional<std::vector<MultipartPart>> ReadMultipart(std::string_view body, std::string_view boundary) {
  std::string delim = "--" + std::string(boundary);
  std::vector<MultipartPart> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  // Text before the first delimiter is skipped, but that delimiter must open the body or follow a
  // newline.
  if (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n") && body[pos - 1] != '\n') return std::nullopt;
  for (;;) {
    // With boundary X and body "--X\r\n\r\nhi\r\n--X--": after is 3, headStart 5, contentStart 7,
    // next 9, so the content is "hi"; pos becomes 11 and the "--" at 14 ends the loop.
    size_t after = pos + delim.size();
    if (body.substr(after, 2) == "--") return parts;  // closing delimiter
    size_t lineEnd = body.find('\n', after);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    size_t headStart = lineEnd + 1;
    size_t headEnd = body.find("\r\n\r\n", headStart);
    size_t contentStart;
    // A blank line right after the delimiter: no headers, whatever blank lines the content holds.
    if (body.substr(headStart, 2) == "\r\n") {
      headEnd = headStart;
      contentStart = headStart + 2;
    } else if (headEnd != std::string_view::npos && body.find(delim, headStart) > headEnd) {
      // The header block must end before the next delimiter, or a part without a blank line would
      // swallow its successor as headers.
      contentStart = headEnd + 4;
    } else {
      return std::nullopt;
    }
    MultipartPart part;
    std::string_view head = body.substr(headStart, headEnd - headStart);
    size_t i = 0;
    while (i < head.size()) {
      size_t nl = head.find("\r\n", i);
      std::string_view line = head.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      i = nl == std::string_view::npos ? head.size() : nl + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(std::string(common::TrimSpace(line.substr(0, colon))),
                                std::string(common::TrimSpace(line.substr(colon + 1))));
    }
    for (const auto& [k, v] : part.headers) {
      // The first Content-Disposition decides, even if it does not parse; the name then stays
      // empty.
      if (!common::EqualFoldASCII(k, "Content-Disposition")) continue;
      auto md = ParseMediaType(v);
      if (md && md->type == "form-data") {
        auto n = md->params.find("name");
        if (n != md->params.end()) part.name = n->second;
      }
      break;
    }
    size_t next = body.find("\r\n" + delim, contentStart);
    if (next == std::string_view::npos) return std::nullopt;  // no closing delimiter
    part.content = std::string(body.substr(contentStart, next - contentStart));
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

// The CRLF before a delimiter belongs to the delimiter, not the content, which is why the first
// one has none. No parts gives just the closing delimiter.
std::string WriteMultipart(const std::vector<MultipartPart>& parts, std::string_view boundary) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i == 0 ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    for (const auto& [k, v] : parts[i].headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += parts[i].content;
  }
  out += parts.empty() ? "--" : "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

// The result has 60 characters, within the 70 a multipart boundary may have, and needs no quoting
// as a parameter.
std::string RandomBoundary() {
  unsigned char b[30];
  RAND_bytes(b, sizeof b);
  return common::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

}  // namespace quarn::agent
