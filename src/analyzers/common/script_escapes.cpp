/*
 * Walks a text from backslash to backslash and decodes the hex escapes that start there. The
 * yes-or-no test and the decoder share one recognizer, so they agree on what counts as an escape.
 * The decoder copies the runs between escapes unchanged.
 */
#include "analyzers/common/script_escapes.h"

#include "common/unicode.h"

namespace quarn::analyzers {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of an escape at i and where it ends; code -1 when none starts there.
struct Escape {
  long code = -1;
  size_t next = 0;
};

Escape escapeAt(std::string_view text, size_t i) {
  Escape e;
  if (text[i] != '\\' || i + 1 >= text.size()) return e;
  if (text[i + 1] == 'x') {
    e.code = ReadHexRun(text, i + 2, 2);
    e.next = i + 4;
  } else if (text[i + 1] == 'u' && i + 2 < text.size() && text[i + 2] == '{') {
    size_t close = text.find('}', i + 3);
    if (close != std::string_view::npos && close > i + 3 && close - i - 3 <= 6) {
      e.code = ReadHexRun(text, i + 3, close - i - 3);
      e.next = close + 1;
    }
  } else if (text[i + 1] == 'u') {
    e.code = ReadHexRun(text, i + 2, 4);
    // Near the end of the text this may point past it, but code is then -1 and callers never read
    // next.
    e.next = i + 6;
  }
  if (e.code > 0x10FFFF || (e.code >= 0xD800 && e.code <= 0xDFFF)) e.code = -1;
  return e;
}

}  // namespace

long ReadHexRun(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool HasScriptEscape(std::string_view text) {
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1)) {
    if (escapeAt(text, at).code >= 0) return true;
  }
  return false;
}

std::string DecodeScriptEscapes(std::string_view text) {
  size_t at = text.find('\\');
  if (at == std::string_view::npos) return {};
  std::string out;
  bool changed = false;
  size_t runStart = 0;
  for (; at != std::string_view::npos; at = text.find('\\', at + 1)) {
    Escape e = escapeAt(text, at);
    if (e.code < 0) continue;
    if (!changed) out.reserve(text.size());
    out.append(text, runStart, at - runStart);
    common::AppendRune(out, static_cast<char32_t>(e.code));
    runStart = e.next;
    // The loop searches from at + 1, hence the step back: in a\x27b the escape starts at 1, next
    // is 5, and the scan resumes at 5.
    at = e.next - 1;
    changed = true;
  }
  if (!changed) return {};
  out.append(text, runStart, text.size() - runStart);
  return out;
}

}  // namespace quarn::analyzers
