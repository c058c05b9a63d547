// The "glob" operator of detection rules: file-name patterns whose wildcards stay within one
// path segment.
#include <cstdint>
#include <string_view>

#include "api/trace_triage.h"

namespace quarn::api {

namespace {

// One UTF-8 sequence; a byte that starts none reads as itself, one byte long.
uint32_t decodeRune(std::string_view s, size_t& len) {
  auto b = static_cast<unsigned char>(s[0]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (n == 1 || s.size() < static_cast<size_t>(n)) {
    len = 1;
    return b;
  }
  uint32_t r = b & (0x7f >> n);
  for (int i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) {
      len = 1;
      return b;
    }
    r = (r << 6) | (c & 0x3f);
  }
  len = static_cast<size_t>(n);
  return r;
}

// A class member: a character, a quoted one, never a bare "-" or "]".
bool classChar(std::string_view& p, uint32_t& r) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return false;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  size_t len;
  r = decodeRune(p, len);
  p.remove_prefix(len);
  return true;
}

// Checks a whole pattern before any matching, so a malformed one fails however the name reads.
bool wellFormed(std::string_view p) {
  while (!p.empty()) {
    char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      if (!p.empty() && p[0] == '^') p.remove_prefix(1);
      bool any = false;
      while (true) {
        if (!p.empty() && p[0] == ']' && any) {
          p.remove_prefix(1);
          break;
        }
        uint32_t lo, hi;
        if (!classChar(p, lo)) return false;
        if (!p.empty() && p[0] == '-') {
          p.remove_prefix(1);
          if (!classChar(p, hi)) return false;
        }
        any = true;
      }
    }
  }
  return true;
}

// Splits off the leading stars and the chunk of pattern that follows them.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) ++i;
    else if (c == '[') inClass = true;
    else if (c == ']') inClass = false;
    else if (c == '*' && !inClass) break;
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Matches chunk (no stars) at the start of s; the rest of s on success.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  while (!chunk.empty()) {
    if (s.empty()) return false;
    char c = chunk[0];
    if (c == '[') {
      size_t len;
      uint32_t r = decodeRune(s, len);
      s.remove_prefix(len);
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk[0] == '^';
      if (negated) chunk.remove_prefix(1);
      bool match = false;
      int n = 0;
      while (true) {
        if (!chunk.empty() && chunk[0] == ']' && n > 0) {
          chunk.remove_prefix(1);
          break;
        }
        uint32_t lo, hi;
        if (!classChar(chunk, lo)) return false;
        hi = lo;
        if (!chunk.empty() && chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!classChar(chunk, hi)) return false;
        }
        if (lo <= r && r <= hi) match = true;
        ++n;
      }
      if (match == negated) return false;
    } else if (c == '?') {
      if (s[0] == '/') return false;
      size_t len;
      decodeRune(s, len);
      s.remove_prefix(len);
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') chunk.remove_prefix(1);
      if (chunk.empty() || chunk[0] != s[0]) return false;
      chunk.remove_prefix(1);
      s.remove_prefix(1);
    }
  }
  rest = s;
  return true;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    if (matchChunk(chunk, name, rest) && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (star) {
      // Later chunks match best where this one first matches; "*" stops at a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (matchChunk(chunk, name.substr(i + 1), rest)) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace quarn::api
