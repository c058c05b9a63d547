/*
 * Finds the candidate boundaries in a Content-Type value and splits a body into parts by one of
 * them. A caller that wants each possible reading runs the reader once per candidate. The reader
 * goes from delimiter to delimiter, gathers unfolded header lines, and interprets them only once a
 * blank line has ended the header block. Nothing is reported as an error: malformed pieces are
 * skipped or read as far as they go. Part contents point into the body, so it must outlive the
 * parts.
 */
#include "common/multipart.h"

#include <algorithm>

#include "common/unicode.h"
#include "common/url.h"

namespace quarn::common {
namespace {

constexpr size_t npos = std::string_view::npos;

void addUnique(std::vector<std::string>& out, std::string_view value) {
  if (value.empty()) return;
  if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
}

// Splits at ";" outside double quotes.
std::vector<std::string_view> splitParams(std::string_view text) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipping the escaped character keeps \" from closing the quotes. If they are never closed,
    // the rest of the text stays in the last piece.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// A quoted value loses its quotes; a backslash escapes only a quote or a backslash, the way PHP
// reads Content-Disposition.
std::string paramValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) ++i;
    out += v[i];
  }
  return out;
}

// charset'language'percent-encoded
std::string extendedValue(std::string_view raw) {
  std::string v = paramValue(raw);
  size_t first = v.find('\'');
  size_t second = first == npos ? npos : v.find('\'', first + 1);
  // For UTF-8''a%20b the quotes are at 5 and 6, so decoding starts at a%20b; the charset is not
  // applied. With fewer than two quotes the whole value is decoded.
  std::string_view encoded = second == npos ? std::string_view(v) : std::string_view(v).substr(second + 1);
  return LenientUnescape(encoded, false);
}

void readHeader(LenientPart& part, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == npos) return;
  std::string_view name = TrimSpace(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (EqualFoldASCII(name, "Content-Disposition")) {
    auto params = splitParams(value);
    // Piece 0 is the disposition type, such as form-data. The first non-empty name is kept, but
    // file names accumulate, because readers differ in which one they use.
    for (size_t i = 1; i < params.size(); ++i) {
      std::string_view p = params[i];
      size_t eq = p.find('=');
      if (eq == npos) continue;
      std::string key = ToLowerASCII(TrimSpace(p.substr(0, eq)));
      if (key == "name") {
        if (part.name.empty()) part.name = paramValue(p.substr(eq + 1));
      } else if (key == "filename") {
        part.fileNames.push_back(paramValue(p.substr(eq + 1)));
      } else if (key == "filename*") {
        part.fileNames.push_back(extendedValue(p.substr(eq + 1)));
      }
    }
  } else if (EqualFoldASCII(name, "Content-Type")) {
    if (part.contentType.empty()) part.contentType = std::string(value);
  } else if (EqualFoldASCII(name, "Content-Transfer-Encoding")) {
    if (part.transferEncoding.empty()) part.transferEncoding = ToLowerASCII(value);
  }
}

// The next "--boundary" at the start of a line, at or after from.
size_t findDelimiter(std::string_view body, std::string_view delim, size_t from) {
  while (from <= body.size()) {
    size_t at = body.find(delim, from);
    if (at == npos) return npos;
    // A match inside a line is content, so the search resumes one byte further on.
    if (at == 0 || body[at - 1] == '\n') return at;
    from = at + 1;
  }
  return npos;
}

}  // namespace

std::vector<std::string> MultipartBoundaries(std::string_view contentType) {
  std::vector<std::string> out;
  // The offset found in the lower-cased copy is used on the original, so lowering must keep every
  // byte in place.
  size_t at = ToLowerASCII(contentType).find("boundary");
  if (at != npos) {
    size_t eq = contentType.find('=', at);
    if (eq != npos) {
      std::string_view v = contentType.substr(eq + 1);
      if (!v.empty() && v.front() == '"') {
        size_t close = v.find('"', 1);
        if (close != npos) addUnique(out, v.substr(1, close - 1));
      } else {
        std::string_view cut = v.substr(0, v.find_first_of(",;"));
        addUnique(out, cut);
        addUnique(out, TrimSpace(cut));
      }
    }
  }
  // The second reading, by parameters, can add candidates: "x; boundary=abc def,ghi" gave "abc
  // def" above and now adds "abc def,ghi" and "abc".
  auto params = splitParams(contentType);
  for (size_t i = 1; i < params.size(); ++i) {
    std::string_view p = params[i];
    size_t eq = p.find('=');
    if (eq == npos || !EqualFoldASCII(TrimSpace(p.substr(0, eq)), "boundary")) continue;
    std::string v = paramValue(p.substr(eq + 1));
    addUnique(out, v);
    // An unquoted token ends at the first separator; some readers stop there, others take the rest.
    if (TrimSpace(p.substr(eq + 1)).substr(0, 1) != "\"")
      addUnique(out, TrimSpace(std::string_view(v).substr(0, std::string_view(v).find_first_of(" \t,"))));
  }
  return out;
}

std::vector<LenientPart> ReadMultipartLeniently(std::string_view body, std::string_view boundary, size_t maxParts) {
  std::vector<LenientPart> parts;
  if (boundary.empty()) return parts;
  const std::string delim = "--" + std::string(boundary);
  size_t pos = findDelimiter(body, delim, 0);
  bool afterClose = false;
  while (pos != npos && parts.size() < maxParts) {
    const bool closing = body.substr(pos + delim.size(), 2) == "--";
    size_t lineEnd = body.find('\n', pos + delim.size());
    // A delimiter line without a line end has nothing after it, so there is no part to read.
    if (lineEnd == npos) break;
    LenientPart part;
    size_t i = lineEnd + 1;
    bool headerEnded = false;
    std::vector<std::string> lines;
    while (i < body.size()) {
      size_t nl = body.find('\n', i);
      std::string_view line = body.substr(i, nl == npos ? npos : nl - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A delimiter where headers should be: the part had no header block.
      if (line.substr(0, delim.size()) == delim) break;
      // Moves on only after the delimiter test, so that a delimiter found among the headers is
      // found again by the search for the next one.
      i = nl == npos ? body.size() : nl + 1;
      if (line.empty()) {
        headerEnded = true;
        break;
      }
      // A folded line joins the header before it with a single space; with no header before it, it
      // is kept as a line of its own.
      if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
        lines.back() += ' ';
        lines.back() += TrimSpace(line);
      } else {
        lines.emplace_back(line);
      }
      if (nl == npos) break;
    }
    size_t next = findDelimiter(body, delim, i);
    // After a closing delimiter only a part with its own header block counts; the usual
    // epilogue is nothing or a line end.
    if (headerEnded && !((closing || afterClose) && lines.empty())) {
      for (const auto& l : lines) readHeader(part, l);
      size_t end = next == npos ? body.size() : next;
      // The line end before a delimiter belongs to the delimiter, so one LF and then one CR are
      // removed: "abc\r\n--b" gives "abc". Content that runs to the end of the body keeps its line
      // end. The end > i tests stop the trimming from reaching back into the header block.
      if (next != npos && end > i && body[end - 1] == '\n') --end;
      if (next != npos && end > i && body[end - 1] == '\r') --end;
      part.content = body.substr(i, end > i ? end - i : 0);
      parts.push_back(std::move(part));
    }
    // Stays set, so that each later part also needs header lines of its own.
    afterClose = afterClose || closing;
    pos = next;
  }
  return parts;
}

}  // namespace quarn::common
