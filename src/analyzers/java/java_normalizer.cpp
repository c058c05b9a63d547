/*
 * Undoes layers of encoding in a payload and brings its white space to one form, so that later
 * matching sees plain text. normalizeJavaInput drives the steps: repeated percent decoding, then
 * Unicode escapes, then hexadecimal and octal escapes, then NUL removal and space collapsing. The
 * order matters, since percent decoding can uncover a backslash escape, and escapes can produce
 * the NULs and blanks that the last two steps clear away. Sequences that do not parse are copied
 * unchanged, and the steps share no state.
 */
#include <string>
#include <string_view>

#include "analyzers/java/java_lexer.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

constexpr int kURLDecodePasses = 3;

// Surrogates and out-of-range values become U+FFFD, as a decoder would see them.
void appendCodePoint(std::string& out, long value) {
  if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
  common::AppendRune(out, static_cast<char32_t>(value));
}

// Reads the whole of text as a hexadecimal number with an optional sign.
bool parseSignedHex(std::string_view text, long& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  long v = 0;
  for (char c : text) {
    int d = javaUnhex(c);
    if (d < 0) return false;
    v = v * 16 + d;
  }
  value = negative ? -v : v;
  return true;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r';
    } else {
      char32_t c = 0;
      // When no character can be decoded, len stays 1 and the byte is copied as it is, so the loop
      // always moves forward.
      int n = common::DecodeRune(text, i, c);
      space = n > 0 && common::IsUnicodeSpace(c);
      if (n > 0) len = static_cast<size_t>(n);
    }
    if (space) {
      // A run of blanks is only noted here and written as one space before the next visible
      // character. Leading blanks vanish because out is still empty, and trailing ones because
      // nothing follows them.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Printable ASCII with single inner spaces and nothing any step would decode comes out as it
// went in: most texts of a request, spared the decoding passes.
bool alreadyNormal(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return text.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7F || b == '%' || b == '\\') return false;
    // Reading i + 1 stays in range because the first test ruled out a text that ends in a space.
    if (b == ' ' && text[i + 1] == ' ') return false;
  }
  return true;
}

}  // namespace

int javaUnhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string javaURLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, "A". The decoded byte is not looked at again in this pass, so
    // "%2541" comes out as "%41" and needs another one.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = javaUnhex(text[i + 1]), lo = javaUnhex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string javaResolveUnicodeEscapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos && text.find("\\U") == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    long value = 0;
    if (text[i] == '\\' && i + 6 <= text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U') &&
        parseSignedHex(text.substr(i + 2, 4), value)) {
      appendCodePoint(out, value);
      i += 6;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string javaResolveHexOctal(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    char next = text[i + 1];
    // A first digit of 0 to 3 keeps three digits within 255. At least two octal digits are needed,
    // so "\145" gives 64 + 32 + 5 = 101, "e", while "\7" is copied unchanged.
    if (next >= '0' && next <= '3' && i + 2 < text.size() && isOctal(text[i + 2])) {
      size_t digits = 2;
      if (i + 3 < text.size() && isOctal(text[i + 3])) digits = 3;
      long value = 0;
      for (size_t k = 0; k < digits; ++k) value = value * 8 + (text[i + 1 + k] - '0');
      appendCodePoint(out, value);
      i += 1 + digits;
      continue;
    }
    long value = 0;
    if (next == 'x' && i + 4 <= text.size() && parseSignedHex(text.substr(i + 2, 2), value)) {
      appendCodePoint(out, value);
      i += 4;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string normalizeJavaInput(std::string_view text) {
  if (alreadyNormal(text)) return std::string(text);
  std::string s(text);
  // Stops early once a pass changes nothing. "%252565" needs all three: "%2565", then "%65", then
  // "e".
  for (int pass = 0; pass < kURLDecodePasses; ++pass) {
    std::string decoded = javaURLDecode(s);
    if (decoded == s) break;
    s = std::move(decoded);
  }
  s = javaResolveUnicodeEscapes(s);
  s = javaResolveHexOctal(s);
  // Must follow the decoding steps, which can create NULs: "e%00xec" becomes "exec" only here.
  std::erase(s, '\0');
  return collapseWhiteSpace(s);
}

}  // namespace quarn::analyzers
