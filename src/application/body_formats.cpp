/*
 * Turns raw request bodies into UTF-8 text and takes that text apart into named strings.
 * BodyAsUTF8 settles the encoding, using the charset that CharsetOf reads from the content type;
 * the LooksLike and media type checks help to tell which reader fits; FormFields, JSONStrings and
 * XMLFields then list the values with their names or paths. The readers are lenient: broken or
 * cut-off input never fails, it yields what could be read. They keep no state between calls, and
 * the nested formats share the same bounds on path length.
 */
#include "application/body_formats.h"

#include <cctype>

#include "common/byte_set.h"
#include "common/encoding.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::application {
namespace {

enum class Wide { None, UTF16LE, UTF16BE, UTF32LE, UTF32BE };

// Unsigned, because a plain char of 0x80 or more could be negative and spoil the shifts and range
// checks. i must be below the size.
unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Byte-order marks first, then the charset, then the pattern of zero bytes that the first
// characters of a text leave in each encoding.
Wide detectWide(std::string_view b, std::string_view charset, size_t& skip) {
  skip = 0;
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  // The four-byte marks must be tried first, as the UTF-32LE mark begins with the UTF-16LE one.
  // The explicit length keeps the zero bytes of the literal, which would otherwise end it.
  if (starts(std::string_view("\x00\x00\xfe\xff", 4))) return skip = 4, Wide::UTF32BE;
  if (starts(std::string_view("\xff\xfe\x00\x00", 4))) return skip = 4, Wide::UTF32LE;
  if (starts("\xfe\xff")) return skip = 2, Wide::UTF16BE;
  if (starts("\xff\xfe")) return skip = 2, Wide::UTF16LE;
  bool z[4] = {};
  if (b.size() >= 4)
    for (int i = 0; i < 4; ++i) z[i] = byteAt(b, static_cast<size_t>(i)) == 0;
  Wide byPattern = Wide::None;
  if (b.size() >= 4) {
    // For ASCII text, 00 00 00 41 is UTF-32BE, 41 00 00 00 is UTF-32LE, 00 41 00 42 is UTF-16BE
    // and 41 00 42 00 is UTF-16LE. Other mixes leave the guess at None.
    if (z[0] && z[1] && z[2] && !z[3]) byPattern = Wide::UTF32BE;
    else if (!z[0] && z[1] && z[2] && z[3]) byPattern = Wide::UTF32LE;
    else if (z[0] && !z[1] && z[2] && !z[3]) byPattern = Wide::UTF16BE;
    else if (!z[0] && z[1] && !z[2] && z[3]) byPattern = Wide::UTF16LE;
  }
  // charset must be lower case, as CharsetOf returns it. A name without "le" or "be" takes its
  // byte order from the zero bytes and falls back to big-endian when they do not show
  // little-endian.
  if (charset.starts_with("utf-32") || charset.starts_with("utf32")) {
    if (charset.ends_with("le")) return Wide::UTF32LE;
    if (charset.ends_with("be")) return Wide::UTF32BE;
    return byPattern == Wide::UTF32LE ? Wide::UTF32LE : Wide::UTF32BE;
  }
  if (charset.starts_with("utf-16") || charset.starts_with("utf16") || charset == "ucs-2") {
    if (charset.ends_with("le")) return Wide::UTF16LE;
    if (charset.ends_with("be")) return Wide::UTF16BE;
    return byPattern == Wide::UTF16LE ? Wide::UTF16LE : Wide::UTF16BE;
  }
  return byPattern;
}

// Bytes at the end that do not fill a whole unit are dropped. Values that are no valid character
// become U+FFFD, so the output stays valid UTF-8.
std::string fromWide(std::string_view b, Wide w) {
  std::string out;
  out.reserve(b.size());
  const bool le = w == Wide::UTF16LE || w == Wide::UTF32LE;
  if (w == Wide::UTF32LE || w == Wide::UTF32BE) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      char32_t c = 0;
      for (int k = 0; k < 4; ++k) {
        // Reads the most significant byte first in either order: for little-endian 41 00 00 00 it
        // takes bytes 3, 2, 1, 0 and ends at 0x41.
        unsigned v = byteAt(b, i + static_cast<size_t>(le ? 3 - k : k));
        c = (c << 8) | v;
      }
      common::AppendRune(out, c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : c);
    }
    return out;
  }
  auto unit = [&](size_t i) -> char32_t {
    return le ? (byteAt(b, i) | (byteAt(b, i + 1) << 8)) : ((byteAt(b, i) << 8) | byteAt(b, i + 1));
  };
  for (size_t i = 0; i + 2 <= b.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 4 <= b.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
        // skips the low half, and the loop's own step skips the high one.
        common::AppendRune(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it has not been consumed and is read in
    // the next round.
    common::AppendRune(out, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
  }
  return out;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because they occur in
// text. Bytes from 0x7F up are not counted either, so UTF-8 passes.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

void appendUTF16Escape(std::string& out, std::string_view text, size_t& i) {
  // text[i] is the "u" of "\u"; i ends on the last character consumed.
  auto hex4 = [&](size_t at, char32_t& v) {
    if (at + 4 > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = common::HexDigitValue(text[at + k]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return true;
  };
  char32_t hi = 0;
  if (!hex4(i + 1, hi)) {
    out += "\\u";
    return;
  }
  i += 4;
  if (hi >= 0xD800 && hi <= 0xDBFF) {
    char32_t lo = 0;
    // i is on the last digit of the first escape here, so a second one has its backslash at i + 1
    // and its digits from i + 3; adding 6 lands on its last digit. If the second is no low
    // surrogate it is left for the caller to read on its own.
    if (i + 2 < text.size() && text[i + 1] == '\\' && text[i + 2] == 'u' && hex4(i + 3, lo) && lo >= 0xDC00 &&
        lo <= 0xDFFF) {
      common::AppendRune(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      i += 6;
      return;
    }
    common::AppendRune(out, U'\uFFFD');
    return;
  }
  common::AppendRune(out, hi >= 0xDC00 && hi <= 0xDFFF ? U'\uFFFD' : hi);
}

// Reads the string whose opening quote is at text[i]; i ends after the closing quote.
std::string readJSONString(std::string_view text, size_t& i) {
  // A string without a closing quote yields everything up to the end of the text, and a backslash
  // as the very last byte is kept.
  std::string out;
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': appendUTF16Escape(out, text, i); break;
        default: out += e; break;  // \" \\ \/ and anything a lenient reader keeps
      }
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Deep nesting must not make every string pay for a long path.
constexpr size_t kMaxPathSegments = 32;
// Together with the segment limit this holds a path to about 2 KiB however long the names in the
// body are.
constexpr size_t kMaxSegmentBytes = 64;

// One open object or array. expectKey tells whether the next string of an object is a key or a
// value; index counts the elements of an array.
struct Frame {
  bool object = false;
  bool expectKey = false;
  size_t index = 0;
  size_t pathLen = 0;  // length of the path before this frame's segment
};

}  // namespace

// Lower-cased and without quotes: application/json; charset="UTF-16LE" gives "utf-16le". Empty
// when no charset is named.
std::string CharsetOf(std::string_view contentType) {
  std::string lower = common::ToLowerASCII(contentType);
  size_t at = lower.find("charset=");
  if (at == std::string_view::npos) return {};
  std::string_view v = common::TrimSpace(std::string_view(lower).substr(at + 8));
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  return std::string(common::TrimSpace(v.substr(0, v.find_first_of("\";, \t"))));
}

// Text that is not in a wide encoding comes back byte for byte, invalid sequences included, except
// for a leading UTF-8 mark.
std::string BodyAsUTF8(std::string_view body, std::string_view charset) {
  size_t skip = 0;
  Wide w = detectWide(body, charset, skip);
  if (w != Wide::None) {
    std::string text = fromWide(body.substr(skip), w);
    // The zero-byte pattern alone is a guess: keep it only when it turned bytes into text.
    if (skip > 0 || !charset.empty() || (LooksLikeText(text) && !LooksLikeText(body))) return text;
  }
  if (body.substr(0, 3) == "\xef\xbb\xbf") body.remove_prefix(3);
  return std::string(body);
}

bool LooksLikeText(std::string_view text) {
  size_t binary = 0;
  for (char c : text) binary += binaryByte(static_cast<unsigned char>(c)) ? 1 : 0;
  // One control byte in 64 is tolerated: 64 bytes may hold one, 63 bytes none. Empty text passes.
  return binary * 64 <= text.size();
}

bool JudgedAsText(std::string_view text) { return text.size() < kAlwaysTextBytes || LooksLikeText(text); }

bool TextMediaType(std::string_view media) {
  if (media.starts_with("text/") || media == "application/x-www-form-urlencoded" ||
      media.starts_with("multipart/"))
    return true;
  // Matched anywhere in the name, so that types such as application/ld+json and image/svg+xml
  // count as text.
  for (std::string_view mark : {"json", "xml", "javascript", "ecmascript", "graphql", "yaml", "csv", "sql"})
    if (media.find(mark) != std::string_view::npos) return true;
  return false;
}

// Weighs the broken UTF-8 bytes against the bytes that are not control bytes: of 1000 such bytes,
// 15 broken ones give 960 and pass, 16 give 1024 and mean binary. A body of control bytes alone
// has neither and is not called binary.
bool BinaryContent(std::string_view media, std::string_view text) {
  if (JudgedAsText(text) || TextMediaType(media)) return false;
  // Padding is control bytes around text; binary data also breaks UTF-8 between them.
  size_t rest = 0, broken = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = byteAt(text, i);
    if (binaryByte(c)) {
      ++i;
      continue;
    }
    char32_t r = 0;
    int n = c < 0x80 ? 1 : common::DecodeRune(text, i, r);
    if (n <= 0) {
      ++broken;
      // Stepping one byte past a broken sequence keeps the loop moving and lets the next byte
      // start a fresh character.
      n = 1;
    }
    rest += static_cast<size_t>(n);
    i += static_cast<size_t>(n);
  }
  return broken * 64 > rest;
}

std::string WithoutControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (binaryByte(static_cast<unsigned char>(c))) {
      // A run becomes a single space so that the words around it do not merge, and a run at the
      // start leaves nothing: "a", NUL, NUL, "b" gives "a b".
      if (!inRun && !out.empty()) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    out += c;
  }
  return out;
}

bool LooksLikeJSON(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (text[i] == '{' || text[i] == '[');
}

// Only the part before the first "=" is tested for blanks: "a=b c" passes, while "a b=c", "=c" and
// text with a line feed do not.
bool LooksLikeForm(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == 0 || eq == std::string_view::npos || text.find('\n') != std::string_view::npos) return false;
  return text.substr(0, eq).find_first_of(" \t") == std::string_view::npos;
}

// Order and repeated names are kept: "a=1&&b=2=3&c" gives a with "1", b with "2=3" and c with an
// empty value.
std::vector<NamedValue> FormFields(std::string_view body) {
  std::vector<NamedValue> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view piece = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      NamedValue f;
      // Unescaped only after the split, so an escaped "&" or "=" inside a value cannot start a new
      // field.
      f.name = common::LenientUnescape(piece.substr(0, eq), true);
      if (eq != std::string_view::npos) f.value = common::LenientUnescape(piece.substr(eq + 1), true);
      out.push_back(std::move(f));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// Walks the text once with a stack of open containers. {"a":{"b":["x","y"]}} yields key a at the
// empty path, key b at "a", then "x" at "a.b[0]" and "y" at "a.b[1]". Brackets are not checked for
// matching kinds, and a closing one too many is ignored.
std::vector<JSONString> JSONStrings(std::string_view text) {
  std::vector<JSONString> out;
  std::vector<Frame> stack;
  std::string path;
  auto pushSegment = [&](Frame& f, std::string_view seg, bool index) {
    f.pathLen = path.size();
    // Deeper levels add no segment, but their strings are still reported under the shortened path.
    if (stack.size() > kMaxPathSegments) return;
    if (!index && !path.empty()) path += '.';
    if (index) path += '[';
    path.append(seg.substr(0, kMaxSegmentBytes));
    if (index) path += ']';
  };
  // The path of the value about to be read in the innermost container.
  auto setValuePath = [&](std::string_view keyOrIndex, bool index) {
    Frame& f = stack.back();
    // Cuts off the segment of the previous sibling before the new one is added; without it "a" and
    // then "b" would read "a.b".
    path.resize(f.pathLen);
    pushSegment(f, keyOrIndex, index);
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    switch (c) {
      case '{':
      case '[': {
        Frame f;
        f.object = c == '{';
        f.expectKey = f.object;
        f.pathLen = path.size();
        stack.push_back(f);
        if (!f.object) setValuePath("0", true);
        ++i;
        break;
      }
      case '}':
      case ']':
        if (!stack.empty()) {
          path.resize(stack.back().pathLen);
          stack.pop_back();
        }
        ++i;
        break;
      case ',':
        if (!stack.empty()) {
          Frame& f = stack.back();
          if (f.object) {
            f.expectKey = true;
          } else {
            ++f.index;
            setValuePath(std::to_string(f.index), true);
          }
        }
        ++i;
        break;
      case ':':
        if (!stack.empty() && stack.back().object) stack.back().expectKey = false;
        ++i;
        break;
      case '"': {
        std::string s = readJSONString(text, i);
        if (!stack.empty() && stack.back().object && stack.back().expectKey) {
          Frame& f = stack.back();
          path.resize(f.pathLen);
          // A key is listed under the path of its object, and only then does the path move on to
          // its value. s is copied here because the next line still needs it.
          out.push_back({path, s, true});
          setValuePath(s, false);
        } else {
          out.push_back({path, std::move(s), false});
        }
        break;
      }
      default:
        ++i;  // white space, numbers, literals and whatever a broken text holds
        break;
    }
  }
  return out;
}

bool LooksLikeXML(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '<' || i + 1 >= text.size()) return false;
  unsigned char n = byteAt(text, i + 1);
  return n == '?' || n == '!' || n == '_' || std::isalpha(n);
}

namespace {

// The predefined entities and character references; anything else (an entity of a DTD) stays
// as written, since no reader here expands those.
std::string xmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    size_t semi = s[i] == '&' ? s.find(';', i + 1) : std::string_view::npos;
    // Looks at no more than 11 characters between "&" and ";", so a stray "&" far from the next
    // semicolon stays text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    bool ok = true;
    if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "amp") cp = '&';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      ok = !digits.empty();
      for (char d : digits) {
        int v = hex ? common::HexDigitValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        // Testing cp before the multiplication keeps it from overflowing on long digit runs. For
        // "3C" in hex it goes 3, then 3 * 16 + 12 = 60, which is "<".
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      ok = ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    } else {
      ok = false;
    }
    if (!ok) {
      // Only the "&" is copied and reading goes on right behind it, so a real reference further on
      // is still found: "&a &lt;" gives "&a <".
      out += s[i];
      continue;
    }
    common::AppendRune(out, cp);
    // Output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = semi;
  }
  return out;
}

bool xmlNameByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c >= 0x80; }

}  // namespace

// Paths join element names with dots and mark attributes with "@": <a id="1"><b>x</b></a> gives
// "a@id" with 1 and "a.b" with x. Mixed content gives one entry for each piece of text between
// tags.
std::vector<NamedValue> XMLFields(std::string_view text) {
  std::vector<NamedValue> out;
  std::vector<size_t> open;  // path length before each open element
  std::string path, pending;
  // Must run before path changes, since the collected text belongs to the element that was open
  // while it was read. Text of white space alone is dropped.
  auto flush = [&] {
    if (pending.find_first_not_of(" \t\r\n") != std::string_view::npos) out.push_back({path, xmlUnescape(pending)});
    pending.clear();
  };
  auto skipPast = [&](size_t from, std::string_view end) {
    size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    pending.append(text.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    std::string_view at = text.substr(lt);
    if (at.starts_with("<![CDATA[")) {
      size_t end = text.find("]]>", lt + 9);
      flush();
      // CDATA content is taken without unescaping, as references have no meaning there. A section
      // that is never closed runs to the end of the text.
      std::string_view raw = text.substr(lt + 9, end == std::string_view::npos ? std::string_view::npos : end - lt - 9);
      if (raw.find_first_not_of(" \t\r\n") != std::string_view::npos) out.push_back({path, std::string(raw)});
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    // No flush here: text on both sides of a comment belongs together, so "ab<!-- x -->cd" is
    // reported as "abcd".
    if (at.starts_with("<!--")) {
      i = skipPast(lt + 4, "-->");
      continue;
    }
    if (at.starts_with("<?")) {
      i = skipPast(lt + 2, "?>");
      continue;
    }
    if (at.starts_with("<!")) {
      // A declaration; a DOCTYPE's internal subset may hold ">" inside its brackets.
      size_t j = lt + 2;
      int depth = 0;
      while (j < text.size() && !(text[j] == '>' && depth == 0)) {
        if (text[j] == '[') ++depth;
        if (text[j] == ']' && depth > 0) --depth;
        ++j;
      }
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    const bool closing = at.starts_with("</");
    size_t nameStart = lt + (closing ? 2 : 1);
    size_t j = nameStart;
    while (j < text.size() && xmlNameByte(byteAt(text, j))) ++j;
    if (j == nameStart) {  // a "<" that opens no tag is text
      pending += '<';
      i = lt + 1;
      continue;
    }
    flush();
    if (closing) {
      // The closing name is not compared with the opening one; the innermost element closes, and a
      // closing tag with nothing open is ignored.
      if (!open.empty()) {
        path.resize(open.back());
        open.pop_back();
      }
      i = skipPast(j, ">");
      continue;
    }
    std::string_view name = text.substr(nameStart, j - nameStart);
    // The namespace prefix is dropped, so "soap:Body" is listed as "Body" whatever prefix the
    // sender picked.
    if (size_t colon = name.rfind(':'); colon != std::string_view::npos && colon + 1 < name.size()) name.remove_prefix(colon + 1);
    const size_t before = path.size();
    // Elements beyond the limit add no segment, yet their length is still pushed on open below, so
    // each closing tag keeps matching its own entry.
    if (open.size() < kMaxPathSegments) {
      if (!path.empty()) path += '.';
      path.append(name.substr(0, kMaxSegmentBytes));
    }
    // Attributes: name, "=", a quoted (or bare) value.
    bool selfClosing = false;
    while (j < text.size()) {
      while (j < text.size() && std::isspace(byteAt(text, j))) ++j;
      if (j >= text.size()) break;
      if (text[j] == '>') {
        ++j;
        break;
      }
      if (text[j] == '/') {
        // A slash ends the tag only when ">" follows directly; otherwise it is skipped and the
        // attributes go on.
        selfClosing = j + 1 < text.size() && text[j + 1] == '>';
        j += selfClosing ? 2 : 1;
        if (selfClosing) break;
        continue;
      }
      size_t an = j;
      while (j < text.size() && !std::isspace(byteAt(text, j)) && text[j] != '=' && text[j] != '>' && text[j] != '/')
        ++j;
      std::string_view attr = text.substr(an, j - an);
      while (j < text.size() && std::isspace(byteAt(text, j))) ++j;
      if (j >= text.size() || text[j] != '=') {
        if (j == an) ++j;  // a stray byte: step over it
        continue;
      }
      ++j;
      while (j < text.size() && std::isspace(byteAt(text, j))) ++j;
      std::string_view value;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        size_t close = text.find(text[j], j + 1);
        // Without a closing quote the value takes the whole rest of the text, so its content is
        // still reported.
        value = text.substr(j + 1, close == std::string_view::npos ? std::string_view::npos : close - j - 1);
        j = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        size_t vs = j;
        while (j < text.size() && !std::isspace(byteAt(text, j)) && text[j] != '>') ++j;
        value = text.substr(vs, j - vs);
      }
      // Namespace declarations name schemas, not data.
      if (attr == "xmlns" || attr.starts_with("xmlns:") || value.empty()) continue;
      std::string attrPath = path;
      attrPath += '@';
      attrPath.append(attr.substr(0, kMaxSegmentBytes));
      out.push_back({std::move(attrPath), xmlUnescape(value)});
    }
    // A self-closing element has no closing tag to restore the path, so it is restored here at
    // once.
    if (selfClosing) {
      path.resize(before);
    } else {
      open.push_back(before);
    }
    i = j;
  }
  // Reports text after the last tag, including that of an element that was never closed.
  flush();
  return out;
}

// Brackets, dots, "$", "@" and ":" are allowed besides letters, digits, "_" and "-", so
// "user[0].name" is plain while "a b" or a name with a quote is not.
bool PlainName(std::string_view name) {
  static constexpr common::ByteSet kNotInPlainName =
      common::ByteSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.[]$@:").Complement();
  return !kNotInPlainName.AnyIn(name);
}

}  // namespace quarn::application
