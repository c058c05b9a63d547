// A value is not only element content: a page may print it as a whole URL attribute, or inside
// an attribute value that the value breaks out of. Each such context is tried on its own.
#include <algorithm>
#include <array>
#include <cctype>

#include "analyzers/common/script_escapes.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/unicode.h"
#include "common/url.h"
#include "parsers/html/html_fragment.h"

namespace quarn::analyzers {

namespace html = parsers::html;

namespace {

// An attribute that can run something, written as a break-out would write it: at the start or
// after a blank, quote or slash.
const StartupPattern xssBreakOutPattern(
    "xss attribute break-out",
    R"((?i)(?:^|[\s"'`/])(?:on[a-z]{3,}|style|formaction|srcdoc|href|src|action|data|poster|background|xlink:href)\s*=)");

constexpr std::string_view kPlaceholder = "quarn-value";

bool isPatternBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isNameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':'; }

// What the break-out pattern needs: an "=" whose name (letters and ":" before it, blanks
// between) is one the pattern lists. Without one, neither its search nor its anchored reading
// can match. Non-ASCII bytes may fold onto its letters, so such texts are left to the pattern.
bool mayAddAttribute(std::string_view text) {
  static constexpr std::string_view kNames[] = {"style", "formaction", "srcdoc", "href",       "src",       "action",
                                                "data",  "poster",     "background", "xlink:href"};
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    size_t end = eq;
    while (end > 0 && isPatternBlank(text[end - 1])) --end;
    size_t start = end;
    while (start > 0 && isNameByte(text[start - 1])) --start;
    const std::string name = common::ToLowerASCII(text.substr(start, end - start));
    if (name.size() >= 5 && name.starts_with("on") && name.find(':') == std::string::npos) return true;
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  }
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The value as a browser reads it inside an attribute: every character reference decoded,
// those without a semicolon and the named ones ("&colon;", "&Tab;") included.
std::string attributeDecoded(std::string_view value) {
  if (value.find('&') == std::string_view::npos) return std::string(value);
  std::string quoted = std::string(kPlaceholder) + "=\"";
  for (char c : value) {
    if (c == '"') {
      quoted.append("&quot;");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  auto fragment = xssParseAttributes(quoted);
  auto attrs = html::Attributes(xssFirstElement(fragment));
  return attrs.empty() ? std::string(value) : std::string(html::AttributeValue(attrs[0]));
}

}  // namespace

bool xssMayAddAttributes(std::string_view text) {
  text = text.substr(0, text.find('<'));
  return mayAddAttribute(text) && RE2::PartialMatch(text, *xssBreakOutPattern);
}

void addBareURIEvidence(std::string_view text, std::string_view location, std::string_view payload,
                        std::vector<XSSSemanticEvidence>& out) {
  // what a URL parser strips in front of the scheme
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  if (i == text.size()) return;
  char first = static_cast<char>(text[i] | 0x20);
  if (first != 'j' && first != 'v' && first != 'd' && first != 'l' && first != 'm' && text[i] != '&') return;
  std::string value = attributeDecoded(text);
  std::string compact = compactProtocolString(value);
  std::string_view sig;
  // the script scheme under its older names too
  if (compact.starts_with("javascript:") || compact.starts_with("livescript:") || compact.starts_with("mocha:")) {
    // "JavaScript: the good parts" is a title; the scheme counts when code follows it: code that
    // parses and does something, or, written right after the colon, code the script text stage
    // recognises (a "+" lost to form decoding leaves "alert(1 1)")
    std::string_view script = std::string_view(value).substr(value.find(':') + 1);
    bool tight = !script.empty() && static_cast<unsigned char>(script.front()) > 0x20;
    // a call, construction or assignment needs one of these
    bool codeLike = script.find_first_of("(=`") != std::string_view::npos;
    jsASTResult f = tight && codeLike ? analyzeJSAST(script) : jsASTResult{};
    if (f.hasDangerousCall || f.hasSink || f.hasConstructor || f.hasDynamicImport ||
        (codeLike && jsRunsSomething(script)))
      sig = "javascript_uri";
  } else if (compact.starts_with("vbscript:")) {
    if (compact.size() > std::string_view("vbscript:").size()) sig = "vbscript_uri";
  } else if (compact.starts_with("data:")) {
    sig = xssDangerousURISignal(value);
  }
  if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, payload, 0.95, 3.1));
}

void addBreakOutEvidence(std::string_view text, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  // Attributes the value adds come before its first "<": from there on the value writes markup
  // of its own, which the markup walk judges.
  text = text.substr(0, text.find('<'));
  if (!mayAddAttribute(text)) return;
  // double-quoted, single-quoted and unquoted values: each ends at its first quote or blank,
  // and only what follows can be an attribute; the page's markup ends the value and the tag
  for (std::string_view quote : {"\"", "'", ""}) {
    size_t end = quote.empty() ? text.find_first_of(" \t\n\f\r/") : text.find(quote);
    if (end == std::string_view::npos || !RE2::PartialMatch(text.substr(end), *xssBreakOutPattern)) continue;
    std::string tag = std::string(kPlaceholder) + "=";
    tag.append(quote).append(text).append(quote);
    auto fragment = xssParseAttributes(tag);
    if (const GumboNode* el = xssFirstElement(fragment))
      walkXSSAttributes(el, location, out, {.skip = 1, .knownHandlersOnly = true});
  }
  // printed where a tag's attributes go ("<input VALUE>"): the value's own first attribute counts
  if (re2::StringPiece head(text.data(), text.size()); RE2::Consume(&head, *xssBreakOutPattern)) {
    auto fragment = xssParseAttributes(text);
    if (const GumboNode* el = xssFirstElement(fragment))
      walkXSSAttributes(el, location, out, {.knownHandlersOnly = true});
  }
}

namespace {

// Script values longer than this are prose, not a break-out.
constexpr size_t kXSSScriptContextMax = 2048;

// The script evidence of code that runs something, as for a script element; none for code
// that only holds a template substitution or nothing at all.
bool addScriptFlags(const jsASTResult& f, std::string_view context, std::string_view location,
                    std::vector<XSSSemanticEvidence>& out) {
  if (!f.hasDangerousCall && !f.hasSink && !f.hasConstructor && !f.hasDynamicImport) return false;
  XSSScriptSignal s = xssScriptSignal(f);
  out.push_back(newXSSEvidence(s.name, location, context, s.confidence, s.weight));
  return true;
}

}  // namespace

void addScriptStringEvidence(std::string_view text, std::string_view location, std::string_view payload,
                             std::vector<XSSSemanticEvidence>& out) {
  std::string decoded = DecodeScriptEscapes(text);
  if (decoded.empty()) return;
  for (auto& e : collectXSSDOMEvidence(decoded, location)) out.push_back(std::move(e));
  addBareURIEvidence(decoded, location, payload, out);
}

namespace {

// Every script flag needs one of these words: a listed call or sink, a global object, a
// constructor, an import. Texts without any are not parsed. One automaton over the bytes, ASCII
// letters in either case, rather than a lowered copy searched word by word.
bool mentionsScriptWord(std::string_view text) {
  static const StartupPattern words("xss script words", [] {
    std::vector<std::string> w;
    for (const auto& r : xss_tables::jsDangerousCalls) w.emplace_back(r.Name.substr(r.Name.rfind('.') + 1));
    for (const auto& r : xss_tables::jsSinks) w.emplace_back(r.Name.substr(r.Name.rfind('.') + 1));
    for (const char* extra : {"window", "self", "top", "parent", "frames", "globalthis", "this", "constructor",
                              "function", "import"})
      w.emplace_back(extra);
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    std::string pattern = "(?i)(?:";
    for (size_t i = 0; i < w.size(); ++i) {
      if (i > 0) pattern += '|';
      pattern += RE2::QuoteMeta(common::ToLowerASCII(w[i]));
    }
    return pattern + ")";
  }(), /*latin1=*/true);
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *words);
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

}  // namespace

bool xssLiteralCannotContinue(std::string_view text, char quote) {
  size_t i = 0;
  for (; i < text.size() && text[i] != quote; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // an escape of anything but a printable ASCII byte may continue the line
      if (i + 1 >= text.size() || text[i + 1] < 0x20 || text[i + 1] > 0x7e) return false;
      ++i;
    } else if (c == '\n' || c == '\r') {
      // a literal cannot hold a line break; only blanks, a comment or its closing quote could
      // follow one
      size_t next = text.find_first_not_of(" \t\r\n\v\f", i);
      if (next == std::string_view::npos) return false;
      unsigned char n = static_cast<unsigned char>(text[next]);
      return n < 0x80 && n != static_cast<unsigned char>(quote) && n != '/';
    }
  }
  if (i >= text.size()) return false;
  // what follows the closed literal on its line; the page's closing quote ends the value
  size_t next = text.find_first_not_of(" \t", i + 1);
  char n = next == std::string_view::npos ? quote : text[next];
  if (n == '"' || n == '\'') return true;
  if (!isWordByte(n)) return false;
  size_t end = next;
  while (end < text.size() && isWordByte(text[end])) ++end;
  if (end < text.size() && (text[end] == '\\' || static_cast<unsigned char>(text[end]) >= 0x80)) return false;
  std::string_view word = text.substr(next, end - next);
  // the two operators spelled as words
  return word != "in" && word != "instanceof";
}

namespace {

// A quote followed by an operator or the end of a statement or call closes a string literal.
bool closesLiteral(std::string_view text, char quote) {
  for (size_t at = text.find(quote); at != std::string_view::npos; at = text.find(quote, at + 1)) {
    size_t next = text.find_first_not_of(" \t", at + 1);
    if (next != std::string_view::npos && std::string_view(";,)}]+-*|&^").find(text[next]) != std::string_view::npos)
      return true;
  }
  return false;
}

bool holdsTemplate(std::string_view text) {
  return text.find("${") != std::string_view::npos || text.find("{{") != std::string_view::npos;
}

}  // namespace

bool xssMayBeScriptContext(std::string_view text) {
  // Code that runs something assigns, or calls or tags a template right after a name or a
  // closing bracket; prose opens its parentheses after a blank.
  if (text.size() > kXSSScriptContextMax) return false;
  bool acts = text.find('=') != std::string_view::npos;
  for (size_t at = text.find_first_of("(`"); !acts && at != std::string_view::npos; at = text.find_first_of("(`", at + 1))
    acts = at > 0 && (isWordByte(text[at - 1]) || text[at - 1] == ')' || text[at - 1] == ']');
  if (!acts) return false;
  return (holdsTemplate(text) || closesLiteral(text, '\'') || closesLiteral(text, '"')) && mentionsScriptWord(text);
}

void addScriptContextEvidence(std::string_view text, std::string_view location,
                              std::vector<XSSSemanticEvidence>& out) {
  if (!xssMayBeScriptContext(text)) return;
  const bool single = closesLiteral(text, '\''), dbl = closesLiteral(text, '"');
  // template expressions: "${...}" in a template literal, "{{...}}" in a client-side template
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"${", "}"}, {"{{", "}}"}}) {
    size_t at = text.find(open);
    size_t end = at == std::string_view::npos ? at : text.rfind(close);
    if (end != std::string_view::npos && end > at + open.size()) {
      std::string_view expr = text.substr(at + open.size(), end - at - open.size());
      if (auto f = analyzeJSProgram(expr); f && addScriptFlags(*f, text, location, out)) return;
    }
  }
  // a string literal the value closes: 'VALUE' or "VALUE" in the page's script
  for (char quote : {'\'', '"'}) {
    if (!(quote == '"' ? dbl : single)) continue;
    // A page that escapes quotes but not backslashes turns the value's \' into \\': the
    // backslash is escaped and the quote closes the literal after all.
    const std::string escaped = {'\\', quote};
    std::string doubled;
    if (text.find(escaped) != std::string_view::npos) {
      doubled.assign(text);
      for (size_t at = doubled.find(escaped); at != std::string::npos; at = doubled.find(escaped, at + 3))
        doubled.insert(at, 1, '\\');
    }
    for (std::string_view value : {text, std::string_view(doubled)}) {
      if (value.empty() || xssLiteralCannotContinue(value, quote)) continue;
      std::string program = "x=";
      program.push_back(quote);
      program.append(value);
      program.push_back(quote);
      if (auto f = analyzeJSProgram(program); f && addScriptFlags(*f, text, location, out)) return;
    }
  }
}

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text read as UTF-7, where "+ADw-" is "<": each "+" run of base64 is UTF-16 code units.
// Empty when it holds no such run.
std::string utf7Decoded(std::string_view text) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '+' || i + 1 >= text.size() || base64Value(text[i + 1]) < 0 || text[i + 1] == '+') {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    uint32_t bits = 0;
    int nbits = 0;
    std::u16string units;
    while (j < text.size() && base64Value(text[j]) >= 0) {
      bits = (bits << 6) | static_cast<uint32_t>(base64Value(text[j++]));
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<char16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    if (units.empty()) {
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    for (size_t k = 0; k < units.size(); ++k) {
      char32_t cp = units[k];
      if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++k] - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      common::AppendRune(out, cp);
    }
    changed = true;
    i = j < text.size() && text[j] == '-' ? j + 1 : j;
  }
  return changed ? out : std::string();
}

// The text as a page in a 7-bit charset reads it, the top bit of every byte dropped: "\xBC" (or
// U+00BC) is "<" and "\xBE" is ">". Empty unless it holds such a "<".
std::string sevenBitDecoded(std::string_view text) {
  if (text.find('\xBC') == std::string_view::npos) return {};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    int n = common::DecodeRune(text, i, r);
    if (n <= 0) {
      out.push_back(static_cast<char>(text[i] & 0x7F));  // a raw Latin-1 byte
      ++i;
      continue;
    }
    out.push_back(r >= 0x80 && r <= 0xFF ? static_cast<char>(r & 0x7F) : r < 0x80 ? static_cast<char>(r) : '?');
    i += static_cast<size_t>(n);
  }
  return out;
}

// Whether decoding every reference can make markup the normaliser's table left as text: a
// numeric reference, or a named one of the characters markup is built from, and a "<" (written
// or referenced) for the markup to start with. Prose with "&copy;" or "&#8217;" and no "<" is
// spared the parse.
bool mayDecodeToMarkup(std::string_view text) {
  static constexpr std::string_view kStructural[] = {"lt", "gt", "quot", "apos", "equals", "sol", "lpar", "rpar",
                                                     "colon", "grave", "tab", "newline", "num", "lowbar"};
  bool reference = false, lessThan = text.find('<') != std::string_view::npos;
  for (size_t amp = text.find('&'); amp != std::string_view::npos && amp + 1 < text.size(); amp = text.find('&', amp + 1)) {
    std::string_view rest = text.substr(amp + 1);
    if (reference && lessThan) break;
    if (rest.front() == '#') {
      reference = true;
      // "&#60", "&#x3C", zero-padded or not
      size_t i = 1;
      const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
      if (hex) ++i;
      uint32_t code = 0;
      for (; i < rest.size() && code <= 0x10FFFF; ++i) {
        int d = hex ? xssHexDigit(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
        if (d < 0) break;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      lessThan = lessThan || code == '<';
      continue;
    }
    // A plain "&" of prose ("Tom & Jerry") names nothing: skip the table.
    if (!std::isalpha(static_cast<unsigned char>(rest.front()))) continue;
    for (std::string_view name : kStructural) {
      if (rest.size() >= name.size() && common::EqualFoldASCII(rest.substr(0, name.size()), name)) {
        reference = true;
        lessThan = lessThan || name == "lt";
        break;
      }
    }
  }
  return reference && lessThan;
}

}  // namespace

namespace {

// The byte escapes of a C, PHP or Python string undone ("\xE2\x80\x80" is the UTF-8 of a blank);
// empty when the text holds none.
std::string byteEscapesDecoded(std::string_view text) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      long code = ReadHexRun(text, i + 2, 2);
      if (code >= 0) {
        if (!changed) out.assign(text.substr(0, i));
        out.push_back(static_cast<char>(code));
        changed = true;
        i += 3;
        continue;
      }
    }
    if (changed) out.push_back(text[i]);
  }
  return changed ? out : std::string();
}

// The text with each control byte that HTML takes for no blank (U+0001 to U+001F but tab, line
// feed, form feed and carriage return) made a blank, as old engines read them between
// attributes (`<img src=x\x10onerror=...>`); empty unless one stands before a handler name.
std::string controlsAsBlanks(std::string_view text) {
  auto control = [](char c) {
    return c >= 0x01 && c <= 0x1F && c != '\t' && c != '\n' && c != '\f' && c != '\r';
  };
  bool beforeHandler = false;
  for (size_t i = 0; i + 2 < text.size() && !beforeHandler; ++i)
    beforeHandler = control(text[i]) && (text[i + 1] | 0x20) == 'o' && (text[i + 2] | 0x20) == 'n';
  if (!beforeHandler) return {};
  std::string out(text);
  for (char& c : out)
    if (control(c)) c = ' ';
  return out;
}

// The text as an XML reader hands it on: each CDATA section is its content, so that markup split
// across sections (`<![CDATA[<]]>script<![CDATA[>]]>`) is whole again; empty when it holds none.
std::string cdataJoined(std::string_view text) {
  static constexpr std::string_view kOpen = "<![CDATA[";
  if (text.find(kOpen) == std::string_view::npos) return {};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (size_t open = text.find(kOpen); open != std::string_view::npos; open = text.find(kOpen, i)) {
    out.append(text, i, open - i);
    const size_t from = open + kOpen.size();
    const size_t close = text.find("]]>", from);
    if (close == std::string_view::npos) {
      out.append(text, from, text.size() - from);
      return out;
    }
    out.append(text, from, close - from);
    i = close + 3;
  }
  out.append(text, i, text.size() - i);
  return out;
}

}  // namespace

void addOtherReadingsEvidence(std::string_view normalized, std::string_view payload, std::string_view location,
                              std::vector<XSSSemanticEvidence>& out) {
  // Only what runs counts in another reading: code shown HTML-escaped ("Local&#x3C;Object>")
  // names elements without running anything.
  auto walk = [&](const std::string& reading) {
    if (reading.find('<') == std::string::npos) return;
    for (auto& e : collectXSSDOMEvidence(reading, location))
      if (e.Signal != "dangerous_tag" && e.Signal != "dangerous_attribute") out.push_back(std::move(e));
  };
  // References outside the normaliser's table, decoded as a page that unescapes the value once
  // (a template, a sanitiser's output written as HTML) decodes them: "&#60;svg onload=...&#62;".
  if (mayDecodeToMarkup(normalized)) {
    if (std::string decoded = attributeDecoded(normalized); decoded != normalized) walk(decoded);
  }
  // Markup written inside a string of a language that takes "\xHH" for a byte, as the page that
  // prints the string shows it: the blanks and controls before a scheme are bytes again.
  if (normalized.find('<') != std::string_view::npos && normalized.find("\\x") != std::string_view::npos) {
    if (std::string bytes = byteEscapesDecoded(normalized); !bytes.empty()) {
      walk(bytes);
      if (std::string blanks = controlsAsBlanks(bytes); !blanks.empty()) walk(blanks);
    }
  }
  if (normalized.find('<') != std::string_view::npos) {
    if (std::string blanks = controlsAsBlanks(normalized); !blanks.empty()) walk(blanks);
    if (std::string joined = cdataJoined(normalized); !joined.empty()) walk(joined);
  }
  // Charsets a page can be switched to: UTF-7 ("+ADw-script+AD4-") and 7-bit ASCII.
  // A run that holds "<" begins "+A" (its first code unit is below U+0400); a 7-bit "<" is 0xBC,
  // sent raw or escaped.
  const bool utf7 = payload.find("+A") != std::string_view::npos;
  const bool sevenBit = payload.find('\xBC') != std::string_view::npos || payload.find("%BC") != std::string_view::npos ||
                        payload.find("%bc") != std::string_view::npos;
  if (!utf7 && !sevenBit) return;
  const std::string decoded =
      payload.find('%') != std::string_view::npos ? common::LenientUnescape(payload, false) : std::string(payload);
  if (utf7) {
    if (std::string text = utf7Decoded(decoded); !text.empty()) walk(text);
  }
  if (sevenBit) {
    if (std::string text = sevenBitDecoded(decoded); !text.empty()) walk(text);
  }
}

}  // namespace quarn::analyzers
