/*
 * Decodes percent escapes, encodes query text and takes query strings and request targets apart.
 * The strict and the lenient decoder share one loop: nextSpecial finds the next escape, the run
 * before it is copied whole, and `from` marks where the uncopied text begins. ParseQuery and
 * ParseRequestURI split the raw text first and decode the pieces afterwards, so an encoded "&",
 * "=" or "?" stays data instead of acting as a separator.
 */
#include "common/url.h"

#include "common/encoding.h"

namespace quarn::common {
namespace {

enum class Mode { Query, Path };

// The next '%' (or '+' when it stands for a space) from `from` on.
size_t nextSpecial(std::string_view s, size_t from, bool plus) {
  const size_t percent = s.find('%', from);
  if (!plus) return percent;
  // Looking for "+" only in front of the next "%" finds whichever comes first; with no "%" the
  // substr spans the whole text.
  const size_t space = s.substr(0, percent).find('+', from);
  return space != std::string_view::npos ? space : percent;
}

// Runs without escapes are copied whole: most texts hold few or none.
Result<std::string> unescape(std::string_view s, Mode mode) {
  const bool plus = mode == Mode::Query;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t i = nextSpecial(s, 0, plus); i != std::string_view::npos; i = nextSpecial(s, from, plus)) {
    out.append(s.substr(from, i - from));
    from = i + 1;
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    // Two characters must follow the "%": "%4" fails here. substr stops at the end of the text, so
    // the message quotes what is there.
    if (i + 2 >= s.size()) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(hi << 4 | lo);
    from = i + 3;
  }
  out.append(s.substr(from));
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, Mode::Query); }
Result<std::string> PathUnescape(std::string_view text) { return unescape(text, Mode::Path); }

// All or nothing: one bad escape keeps the whole text, so "%41%zz" stays as it is, where
// LenientUnescape gives "A%zz".
std::string PathUnescapeOrKeep(std::string_view text) {
  auto r = unescape(text, Mode::Path);
  return r ? std::move(*r) : std::string(text);
}

std::string LenientUnescape(std::string_view s, bool plusIsSpace) {
  const bool plus = plusIsSpace;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t i = nextSpecial(s, 0, plus); i != std::string_view::npos; i = nextSpecial(s, from, plus)) {
    out.append(s.substr(from, i - from));
    from = i + 1;
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    if (i + 2 < s.size()) {
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        from = i + 3;
        continue;
      }
    }
    // Only the "%" is copied and the scan goes on right behind it, so in "%%41" the second "%"
    // still starts an escape and the result is "%A".
    out += '%';
  }
  out.append(s.substr(from));
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: "/" (0x2F) becomes "%2F".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The check covers the whole raw pair, value included. An encoded "%3B" passes, since decoding
    // comes later.
    if (pair.find(';') != std::string_view::npos) {
      if (!result.error) result.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // "a" and "a=" both give an empty value; in "a=b=c" the first "=" splits, leaving "b=c".
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key) {
      if (!result.error) result.error = key.error();
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value) {
      if (!result.error) result.error = value.error();
      continue;
    }
    // A repeated key adds to its list, so "a=1&a=2" keeps both values in order.
    result.values[std::move(*key)].push_back(std::move(*value));
  }
  return result;
}

Result<RequestURI> ParseRequestURI(std::string_view target) {
  if (target.empty()) return Fail("empty url");
  RequestURI uri;
  std::string_view rest = target;
  if (rest.front() != '/') {
    // absolute form: scheme ":" "//" authority path
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("invalid URI for request");
    std::string_view scheme = rest.substr(0, colon);
    // A scheme starts with a letter; digits, "+", "-" and "." are accepted from the second
    // character on.
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = scheme[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return Fail("invalid URI for request");
    }
    for (char c : scheme) uri.Scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    rest = rest.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return Fail("invalid URI for request");
    rest = rest.substr(2);
    size_t end = rest.find_first_of("/?");
    uri.Host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is cut off before decoding, so "%3F" in the path becomes a literal "?" there.
  // RawQuery stays encoded, ready for ParseQuery.
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) uri.RawQuery = std::string(rest.substr(q + 1));
  auto decoded = PathUnescape(path);
  if (!decoded) return Fail(decoded.error());
  uri.Path = std::move(*decoded);
  uri.RawPath = std::string(path);
  return uri;
}

}  // namespace quarn::common
