/*
 * Builds a double-quoted literal by walking the text one code point at a time: DecodeRune measures
 * the next one, which is then copied as it stands, given a short escape or written in hex.
 */
#include "common/quote.h"

#include <cstdio>

#include "common/unicode.h"

namespace quarn::common {
namespace {

void appendHex(std::string& out, const char* form, unsigned value) {
  char buf[16];
  // The longest form used, "\U" with eight digits, needs 10 characters and the terminator, so 16
  // bytes hold it.
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c >= 0x80 && c < 0xa0) return false;  // C1 controls
  // These decode correctly but show as nothing or break a line, so a reader of the message could
  // not see them.
  if (c == 0xad || c == 0x2028 || c == 0x2029 || c == 0xfeff) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064)) return false;
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return false;  // private use
  return true;
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    int n = DecodeRune(text, i, c);
    // A byte that does not decode is escaped alone and the walk resumes at the next byte, so one
    // bad byte leaves its neighbours readable.
    if (n == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, n));
        } else if (c < 0x20 || c == 0x7f) {
          appendHex(out, "\\x%02x", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          appendHex(out, "\\u%04x", static_cast<unsigned>(c));
        } else {
          appendHex(out, "\\U%08x", static_cast<unsigned>(c));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace quarn::common
