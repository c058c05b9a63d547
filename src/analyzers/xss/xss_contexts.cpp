// A value is not only element content: a page may print it as a whole URL attribute, or inside
// an attribute value that the value breaks out of. Each such context is tried on its own.
#include <array>

#include "analyzers/scheme/patterns.h"
#include "analyzers/xss/xss_internal.h"
#include "common/unicode.h"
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

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

void addBareURIEvidence(std::string_view text, std::string_view location, std::string_view payload,
                        std::vector<XSSSemanticEvidence>& out) {
  // what a URL parser strips in front of the scheme
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  if (i == text.size()) return;
  char first = static_cast<char>(text[i] | 0x20);
  if (first != 'j' && first != 'v' && first != 'd' && text[i] != '&') return;
  std::string value = attributeDecoded(text);
  std::string compact = compactProtocolString(value);
  std::string_view sig;
  if (startsWith(compact, "javascript:")) {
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
  } else if (startsWith(compact, "vbscript:")) {
    if (compact.size() > std::string_view("vbscript:").size()) sig = "vbscript_uri";
  } else if (startsWith(compact, "data:")) {
    sig = xssDangerousURISignal(value);
  }
  if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, payload, 0.95, 3.1));
}

void addBreakOutEvidence(std::string_view text, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  // Attributes the value adds come before its first "<": from there on the value writes markup
  // of its own, which the markup walk judges.
  text = text.substr(0, text.find('<'));
  if (text.find('=') == std::string_view::npos) return;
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
}

}  // namespace quarn::analyzers
