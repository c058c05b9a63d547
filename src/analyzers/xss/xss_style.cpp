// Style analysis: a declaration-list parse first, then a plain text search.
#include <algorithm>
#include <cctype>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/unicode.h"
#include "parsers/css/css_syntax.h"

namespace quarn::analyzers {

namespace css = parsers::css;

namespace {

// Strips from both ends every character found in chars, in whatever order they come. The result is
// a view into s, so it lives only as long as the text behind s.
std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Looks only at tokens that can hold an address, and reports the import when one has a dangerous
// scheme or points to another host. A relative path yields nothing.
std::string_view importDetail(const css::Item& item) {
  for (const css::Token& t : item.Values) {
    if (t.Kind != css::TokenKind::Function && t.Kind != css::TokenKind::String && t.Kind != css::TokenKind::URL)
      continue;
    std::string text = xssLowerTrim(t.Text);
    if (!cssDangerousURLDetail(text).empty()) return "css_import_dangerous";
    // Trims twice because quotes may sit outside or inside the url( wrapper: url("//h/a.css")
    // loses "url(", then ")", and only then the quotes, leaving //h/a.css, which the last test
    // matches.
    std::string_view addr = trimChars(text, "\"' \t");
    if (addr.starts_with("url(")) addr.remove_prefix(4);
    if (!addr.empty() && addr.back() == ')') addr.remove_suffix(1);
    addr = trimChars(addr, "\"' \t");
    if (addr.starts_with("http://") || addr.starts_with("https://") || addr.starts_with("//"))
      return "css_import_dangerous";
  }
  return {};
}

// Two property names are enough by themselves; otherwise the value tokens are judged one by one
// and the first finding wins.
std::string_view declarationDetail(const css::Item& item) {
  std::string name = xssLowerTrim(item.Name);
  if (name == "behavior" || name == "-moz-binding") return "css_behavior";
  // the British spelling, when it names a component as the property does
  if (name == "behaviour") {
    for (const css::Token& t : item.Values) {
      std::string text = xssLowerTrim(t.Text);
      if (text.starts_with("url(") || text.find("#default#") != std::string::npos) return "css_behavior";
    }
  }
  for (const css::Token& t : item.Values) {
    std::string text = xssLowerTrim(t.Text);
    switch (t.Kind) {
      case css::TokenKind::Ident:
      case css::TokenKind::String:
      case css::TokenKind::URL:
        if (auto sig = cssDangerousURLDetail(text); !sig.empty()) return sig;
        break;
      // The opening parenthesis is part of the compared text, so a longer function name that
      // merely begins with "expression" does not match. Functions other than these two are passed
      // over.
      case css::TokenKind::Function:
        if (text.starts_with("expression(")) return "css_expression";
        if (text.starts_with("url(")) {
          if (auto sig = cssDangerousURLDetail(text); !sig.empty()) return sig;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

// Drops controls, spaces and backslashes so that a scheme split by them reads whole:
// "java\script:" becomes "javascript:". Escapes are not decoded here; decodeCSS does that.
std::string compactCSSURL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t r;
    int n = common::DecodeRune(text, i, r);
    // A byte that does not decode becomes U+FFFD and the scan moves on by one, so the loop
    // advances and the text on either side of it is not joined into a word.
    if (n <= 0) {
      common::AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    if (r >= 0x20 && r != ' ' && r != '\\') out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Takes a whole url(...) or a bare address. For url(" java script:x") the wrapper, quotes and
// outer spaces go first, then compacting gives "javascript:x". The details returned are string
// literals, so they outlive the local strings.
std::string_view cssDangerousURLDetail(std::string_view token) {
  if (token.empty()) return {};
  std::string lowered = xssLowerTrim(token);
  std::string_view s = lowered;
  if (s.starts_with("url(")) s.remove_prefix(4);
  if (!s.empty() && s.back() == ')') s.remove_suffix(1);
  s = trimChars(s, "\"' \t\r\n");
  std::string c = compactCSSURL(s);
  // Schemes are matched as prefixes: one that appears later in the address, say in a query, is not
  // reported.
  if (c.starts_with("javascript:") || c.starts_with("livescript:") || c.starts_with("mocha:"))
    return "css_javascript_url";
  if (c.starts_with("vbscript:") || c.starts_with("vbs:")) return "css_vbscript_url";
  if (c.starts_with("data:text/html")) return "css_data_html_url";
  if (c.starts_with("data:text/javascript") || c.starts_with("data:application/javascript")) return "css_data_js_url";
  return {};
}

// Walks the items in source order and returns the first finding.
std::string_view cssSemanticDetailByParser(std::string_view style) {
  css::DeclarationListParser parser(style);
  while (true) {
    css::Item item = parser.Next();
    switch (item.Kind) {
      case css::ItemKind::End:
      // A parse error ends this pass without a finding; whatever follows it is left to the text
      // search that cssSemanticDetail runs next.
      case css::ItemKind::Error:
        return {};
      case css::ItemKind::AtRule:
      case css::ItemKind::BeginAtRule:
        if (common::ToLowerASCII(item.Name) == "import") {
          if (auto sig = importDetail(item); !sig.empty()) return sig;
        }
        break;
      case css::ItemKind::Declaration:
      case css::ItemKind::CustomProperty:
        if (auto sig = declarationDetail(item); !sig.empty()) return sig;
        break;
    }
  }
}

namespace {

bool isHex(char c) { return xssHexDigit(c) >= 0; }

// The style text with comments and controls dropped and escapes decoded ("\65" and "\e" are "e"): old
// engines read "expr/**/ession(" as expression(, and every engine decodes escapes in names
// and URLs. Empty when the text holds neither.
std::string decodeCSS(std::string_view text) {
  // Tab, line feed, form feed and carriage return are left out of the test because they are
  // ordinary CSS white space.
  bool controls = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r';
  });
  const bool replacement = text.find("\xEF\xBF\xBD") != std::string_view::npos;  // a NUL, as the HTML parser reads it
  // The empty result tells cssSemanticDetail that a second round would see the same text. Text
  // made only of comments also decodes to empty and ends there too.
  if (!controls && !replacement && text.find('\\') == std::string_view::npos && text.find("/*") == std::string_view::npos)
    return {};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\t' && text[i] != '\n' && text[i] != '\f' &&
        text[i] != '\r') {
      ++i;  // as a URL parser drops them around a scheme
      continue;
    }
    if (text.compare(i, 3, "\xEF\xBF\xBD") == 0) {
      i += 3;  // old engines skipped NULs inside a property or function name
      continue;
    }
    // A backslash that ends the text has nothing to escape and is copied as it is; the check also
    // keeps the read of the next character in range.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    ++i;
    if (!isHex(text[i])) {
      if (text[i] != '\n') out.push_back(text[i]);  // an escaped line break continues the line
      ++i;
      continue;
    }
    uint32_t code = 0;
    size_t digits = 0;
    // Six digits at most, so the value fits in 24 bits and a seventh digit is plain text:
    // "\0000655" gives "e5".
    while (i < text.size() && digits < 6 && isHex(text[i])) {
      code = code * 16 + static_cast<uint32_t>(xssHexDigit(text[i]));
      ++i;
      ++digits;
    }
    // One white space character after a hex escape only ends it and is consumed: "\65 xpression"
    // becomes "expression".
    if (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    // Zero, surrogates and values past the Unicode range are not characters, so U+FFFD stands in
    // for them.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    common::AppendRune(out, static_cast<char32_t>(code));
  }
  return out;
}

// Searches the lowercased text without regard to CSS structure, which still works where the parser
// gave up. Patterns are tried in table order, so the table, not the position in the text, decides
// which finding is returned.
std::string_view cssDetailByText(std::string_view text) {
  std::string lowered = common::ToLowerUnicode(text);
  // "behavior:" is also the end of "scroll-behavior:", a property of its own
  auto found = [&](std::string_view pattern) {
    const bool property = pattern.starts_with("behavior") || pattern.starts_with("-moz-binding");
    for (size_t at = lowered.find(pattern); at != std::string::npos; at = lowered.find(pattern, at + 1)) {
      const char before = at == 0 ? ' ' : lowered[at - 1];
      // In ";behavior:" the character before is ";" and the pattern counts; in "scroll-behavior:"
      // it is "-" and the search goes on to the next occurrence. Other patterns match anywhere.
      if (!property || !(std::isalnum(static_cast<unsigned char>(before)) || before == '-' || before == '_')) return true;
    }
    return false;
  };
  for (std::string_view pattern : xss_tables::cssDangerousPatterns) {
    if (!found(pattern)) continue;
    // The detail is derived from words inside the pattern, tested in this order; a new table entry
    // with none of them gets the generic detail.
    if (pattern.find("expression") != std::string_view::npos) return "css_expression";
    if (pattern.find("behavior") != std::string_view::npos || pattern.find("-moz-binding") != std::string_view::npos)
      return "css_behavior";
    if (pattern.find("javascript") != std::string_view::npos) return "css_javascript_url";
    if (pattern.find("data:text/html") != std::string_view::npos) return "css_data_html_url";
    if (pattern.find("@import") != std::string_view::npos) return "css_import_dangerous";
    return "css_dangerous_pattern";
  }
  // every url( the text holds, read as the parser would read its address
  for (size_t at = lowered.find("url("); at != std::string::npos; at = lowered.find("url(", at + 4)) {
    // The slice includes the closing parenthesis: for "url(ab)" at 0, close is 6 and the length 7.
    // Without one, it runs to the end of the text.
    size_t close = lowered.find(')', at);
    if (auto sig = cssDangerousURLDetail(std::string_view(lowered).substr(at, close == std::string::npos ? close : close - at + 1));
        !sig.empty())
      return sig;
  }
  return {};
}

}  // namespace

// Runs the passes from strict to loose: parser and text search on the text as written, both again
// on the decoded text, then a text search without backslashes. Text that is empty or longer than
// kXSSStyleMax gives no finding.
std::string_view cssSemanticDetail(std::string_view style) {
  std::string_view text = common::TrimSpace(style);
  if (text.empty() || text.size() > kXSSStyleMax) return {};
  if (auto sig = cssSemanticDetailByParser(text); !sig.empty()) return sig;
  if (auto sig = cssDetailByText(text); !sig.empty()) return sig;
  std::string decoded = decodeCSS(text);
  if (decoded.empty()) return {};
  if (auto sig = cssSemanticDetailByParser(decoded); !sig.empty()) return sig;
  if (auto sig = cssDetailByText(decoded); !sig.empty()) return sig;
  // old engines dropped a backslash that starts no escape they knew ("expr\ession")
  if (text.find('\\') == std::string_view::npos) return {};
  // Decoding does not cover this case: "\e" is a hex escape for U+000E, so the decoded
  // "expr\ession" lacks the word. Removing just the backslash restores it.
  std::string bare(text);
  std::erase(bare, '\\');
  return cssDetailByText(bare);
}

}  // namespace quarn::analyzers
