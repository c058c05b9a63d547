// The markup walk: fragment parse, elements, attributes and the URI classifier.
#include <algorithm>
#include <cctype>

#include "analyzers/scheme/patterns.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"
#include "common/url.h"
#include "parsers/html/html_fragment.h"

namespace quarn::analyzers {

namespace html = parsers::html;

std::string xssLowerTrim(std::string_view s) { return common::ToLowerUnicode(common::TrimSpace(s)); }

namespace {

const StartupPattern xssStructuralHandlerPattern("xss structural handler",
                                                 R"((?i)<(?:body|html|head|frameset)\b[^>]*\bon\w+\s*=)");
const StartupPattern xssStructuralURIPattern(
    "xss structural uri",
    R"((?i)<(?:body|html|head|frameset)\b[^>]*\b(?:background|dynsrc|lowsrc)\s*=\s*["']?\s*(?:javascript|vbscript|data)\s*:)");

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Trims, optionally lower-cases and drops blanks, backslashes and C0 controls rune by rune;
// bytes that are not UTF-8 become U+FFFD. A URL parser strips leading controls and removes tab
// and line breaks anywhere, so "\x01javascript:" and "java&#9;script:" still run.
std::string compact(std::string_view text, bool lower) {
  std::string src = lower ? common::ToLowerUnicode(common::TrimSpace(text)) : std::string(common::TrimSpace(text));
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  while (i < src.size()) {
    char32_t r;
    int n = common::DecodeRune(src, i, r);
    if (n <= 0) {
      common::AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    if (r >= 0x20 && r != ' ' && r != '\\') out.append(src, i, n);
    i += n;
  }
  return out;
}

struct Signal {
  std::string_view name;
  double confidence;
  double weight;
};

}  // namespace

bool xssIsDangerousTag(std::string_view n) { return inTable(xss_tables::xssDangerousTags, n); }
bool xssIsConditionalTag(std::string_view n) { return inTable(xss_tables::xssConditionalTags, n); }
bool xssIsURIAttribute(std::string_view n) { return inTable(xss_tables::xssURIAttributes, n); }
bool xssIsDangerousAttribute(std::string_view n) { return inTable(xss_tables::xssDangerousAttributes, n); }

std::string compactProtocolString(std::string_view text) { return compact(text, true); }
std::string compactProtocolStringPreserveCase(std::string_view text) { return compact(text, false); }

std::string decodeDataURIBase64(std::string_view uri) {
  size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return {};
  std::string header = common::ToLowerASCII(uri.substr(0, comma));
  if (header.find("base64") == std::string::npos) return {};
  std::string payload;
  for (char c : uri.substr(comma + 1))
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') payload.push_back(c);
  if (payload.size() > kXSSBase64Max) return {};
  if (auto d = common::Base64Decode(payload, common::Base64Alphabet::Standard, true)) return *d;
  if (auto d = common::Base64Decode(payload, common::Base64Alphabet::Standard, false)) return *d;
  return {};
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool hasTagStart(std::string_view text) {
  for (size_t lt = text.find('<'); lt != std::string_view::npos && lt + 1 < text.size(); lt = text.find('<', lt + 1)) {
    if (std::isalpha(static_cast<unsigned char>(text[lt + 1]))) return true;
  }
  return false;
}

// Markup that runs something: a script element, a script scheme, or a handler attribute.
bool activeMarkup(std::string_view lowered) {
  if (lowered.find("<script") != std::string_view::npos || lowered.find("javascript:") != std::string_view::npos)
    return true;
  // a script element under a namespace prefix ("<x:script xmlns:x=...xhtml")
  for (size_t at = lowered.find(":script"); at != std::string_view::npos; at = lowered.find(":script", at + 1)) {
    size_t lt = lowered.rfind('<', at);
    if (lt != std::string_view::npos && lowered.find_first_of(" \t\n/>", lt) > at) return true;
  }
  for (size_t at = lowered.find("on"); at != std::string_view::npos; at = lowered.find("on", at + 1)) {
    char before = at == 0 ? ' ' : lowered[at - 1];
    if (!isBlank(before) && before != '/' && before != '"' && before != '\'') continue;
    size_t i = at + 2;
    while (i < lowered.size() && lowered[i] >= 'a' && lowered[i] <= 'z') ++i;
    size_t letters = i - at - 2;
    while (i < lowered.size() && isBlank(lowered[i])) ++i;
    if (letters >= 3 && i < lowered.size() && lowered[i] == '=') return true;
  }
  return false;
}

// The document a data URI carries, lower-cased: its base64 payload decoded, else its text
// after the comma with percent escapes undone.
std::string dataURIDocument(std::string_view value) {
  std::string doc = decodeDataURIBase64(compactProtocolStringPreserveCase(value));
  if (doc.empty()) {
    std::string_view trimmed = common::TrimSpace(value);
    size_t comma = trimmed.find(',');
    if (comma != std::string_view::npos) doc = common::LenientUnescape(trimmed.substr(comma + 1), false);
  }
  return common::ToLowerUnicode(doc);
}

// Form decoding turns the "+" of "svg+xml" into a blank, which compaction drops: both spellings
// name the type.
bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
    size_t plus = p.find('+');
    if (plus != std::string_view::npos && s.starts_with(p.substr(0, plus)) &&
        s.substr(plus).starts_with(p.substr(plus + 1)))
      return true;
  }
  return false;
}

}  // namespace

std::string_view xssDangerousURISignal(std::string_view value) {
  std::string c = compactProtocolString(value);
  // Old engines took back-quotes for attribute quotes (src=`javascript:...`); the HTML parser
  // reads raw controls as U+FFFD, where a browser keeps them and its URL parser strips them.
  // U+FFFD also stands for a NUL inside the scheme; old engines skipped those too.
  for (size_t at = c.find("\xEF\xBF\xBD"); at != std::string::npos; at = c.find("\xEF\xBF\xBD", at)) c.erase(at, 3);
  while (true) {
    if (c.starts_with("`")) {
      c.erase(0, 1);
      continue;
    }
    // Unicode blanks in front of the scheme, which some engines skipped
    char32_t r;
    int n = c.empty() ? 0 : common::DecodeRune(c, 0, r);
    if (n > 1 && (r == 0xA0 || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200B) || r == 0x2028 ||
                  r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFEFF)) {
      c.erase(0, static_cast<size_t>(n));
      continue;
    }
    break;
  }
  // a comment inside the scheme ("javas<!-- -->cript:"), dropped where the value is read as XML
  for (size_t open = c.find("<!--"); open != std::string::npos; open = c.find("<!--", open)) {
    size_t close = c.find("-->", open + 4);
    if (close == std::string::npos) break;
    c.erase(open, close + 3 - open);
  }
  if (c.empty()) return {};
  // the schemes' older names, which the engines that knew them ran as the same languages
  if (startsWithAny(c, {"javascript:", "livescript:", "mocha:"})) return "javascript_uri";
  if (c.starts_with("vbscript:") || c.starts_with("vbs:")) return "vbscript_uri";
  if (!c.starts_with("data:")) return {};
  // XHTML is HTML to a browser
  if (startsWithAny(c, {"data:text/html", "data:application/xhtml+xml"})) {
    std::string d = common::ToLowerUnicode(decodeDataURIBase64(compactProtocolStringPreserveCase(value)));
    if (d.find("<script") != std::string::npos || d.find("onerror") != std::string::npos ||
        d.find("javascript:") != std::string::npos)
      return "data_html_base64_xss";
    return "data_html";
  }
  if (startsWithAny(c, {"data:text/javascript", "data:application/javascript", "data:application/x-javascript",
                        "data:text/ecmascript", "data:application/ecmascript"}))
    return "data_javascript";
  // SVG and other XML documents run their own scripts and handlers, encoded or not
  if (startsWithAny(c, {"data:image/svg+xml", "data:text/xml", "data:application/xml", "data:text/xsl"})) {
    std::string d = dataURIDocument(value);
    if (d.find("onload") != std::string::npos || activeMarkup(d)) return "data_svg_xss";
  }
  return {};
}

std::string_view xssRefreshTarget(std::string_view content) {
  // "5; url='...'" and its looser forms, as a browser reads a refresh
  size_t i = 0;
  while (i < content.size() && isBlank(content[i])) ++i;
  size_t digits = i;
  while (i < content.size() && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.')) ++i;
  if (i == digits) return {};
  while (i < content.size() && isBlank(content[i])) ++i;
  if (i < content.size() && (content[i] == ';' || content[i] == ',')) ++i;
  while (i < content.size() && isBlank(content[i])) ++i;
  std::string_view rest = content.substr(i);
  if (rest.size() >= 3 && common::EqualFoldASCII(rest.substr(0, 3), "url")) {
    size_t j = 3;
    while (j < rest.size() && isBlank(rest[j])) ++j;
    if (j < rest.size() && rest[j] == '=') {
      ++j;
      while (j < rest.size() && isBlank(rest[j])) ++j;
      rest = rest.substr(j);
    }
  }
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    size_t close = rest.find(rest[0], 1);
    rest = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return rest;
}

std::string_view xssURIAttributeSignal(std::string_view name, std::string_view value) {
  std::string_view sig = xssDangerousURISignal(value);
  if (sig.empty() && name == "content") sig = xssDangerousURISignal(xssRefreshTarget(value));
  return sig;
}

std::string extractNodeText(const GumboNode* element) {
  std::string text;
  // explicit stack: foreign content can nest as deep as the parse allows
  std::vector<std::pair<const GumboNode*, size_t>> stack;
  stack.emplace_back(element, 0);
  while (!stack.empty() && text.size() < kXSSNodeTextMax) {
    auto& [node, next] = stack.back();
    auto kids = html::Children(node);
    if (next >= kids.size()) {
      stack.pop_back();
      continue;
    }
    const GumboNode* child = kids[next++];
    if (html::IsText(child)) {
      std::string_view t = html::TextOf(child);
      text.append(t.substr(0, kXSSNodeTextMax - text.size()));
    } else if (!html::Children(child).empty()) {
      stack.emplace_back(child, 0);
    }
  }
  return text;
}

namespace {

// Start tags that a fragment parse drops with their attributes: the document's own (merged into
// the page's html and body, or a frameset that loads its frames) and the parts of a table, which
// only a table reads. A value printed inside a page's table keeps them.
const StartupPattern xssStructuralTagPattern(
    "xss structural tag",
    R"((?i)<(?:body|html|head|frameset|frame|caption|colgroup|col|tbody|thead|tfoot|tr|td|th)\b((?:[^>"']|"[^"]*"?|'[^']*'?)*))");

// Structural start tags looked at in one text; each costs a small parse of its own.
constexpr int kXSSStructuralTagsMax = 8;

void addScriptEvidence(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  std::string text = extractNodeText(node);
  XSSScriptSignal s = xssScriptSignal(analyzeJSAST(text));
  out.push_back(newXSSEvidence(s.name, location, s.name == "script_tag" ? std::string_view("script") : text,
                               s.confidence, s.weight));
}

void addAnimationEvidence(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  std::string target;
  std::string candidate;
  for (const GumboAttribute* a : html::Attributes(node)) {
    std::string key = xssLowerTrim(html::AttributeName(a));
    std::string_view value = html::AttributeValue(a);
    if (key == "attributename") {
      target = xssLowerTrim(value);
    } else if (candidate.empty() && (key == "to" || key == "from" || key == "values") && !value.empty()) {
      candidate = std::string(value);
    }
  }
  if (target.starts_with("on") || xssIsURIAttribute(target)) {
    out.push_back(newXSSEvidence("svg_animate_event_injection", location, target, 0.92, 3.0));
  } else if (!candidate.empty() && !xssDangerousURISignal(candidate).empty()) {
    out.push_back(newXSSEvidence("svg_animate_event_injection", location, candidate, 0.88, 2.7));
  }
}

bool conditionalTriggered(const GumboNode* node) {
  for (const GumboAttribute* a : html::Attributes(node)) {
    std::string key = xssLowerTrim(html::AttributeName(a));
    if (key.starts_with("on") || xssIsDangerousAttribute(key)) return true;
    if (xssIsURIAttribute(key) && !xssURIAttributeSignal(key, html::AttributeValue(a)).empty()) return true;
  }
  return false;
}

// A handler whose code is one bare number or name (`<x onxxx=1>`, `onerror=x`) does nothing: no
// page writes one, a probe does, to learn whether handlers get through. The name is "on" and
// three letters or more, known to a browser or not.
bool handlerProbe(std::string_view name, std::string_view value) {
  if (name.size() < 5 || !std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  if (value.size() > 2 && value.front() == '`' && value.back() == '`') value = value.substr(1, value.size() - 2);
  if (!value.empty() && value.back() == ';') value.remove_suffix(1);
  return !value.empty() && value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

// probeCounts: a bare value scores as a probe (markup vouches for the element).
void addHandlerEvidence(std::string_view name, std::string_view value, std::string_view location,
                        std::vector<XSSSemanticEvidence>& out, bool probeCounts = true) {
  jsASTResult f = analyzeJSAST(value);
  // a back-quoted value is the code between the quotes to old engines, a string to new ones
  if (value.size() > 2 && value.front() == '`' && value.back() == '`') {
    jsASTResult q = analyzeJSAST(value.substr(1, value.size() - 2));
    f.hasDangerousCall |= q.hasDangerousCall;
    f.hasSink |= q.hasSink;
    f.hasConstructor |= q.hasConstructor;
    f.hasDynamicImport |= q.hasDynamicImport;
  }
  // A handler that builds code (Function) or loads it (import()) runs it as surely as eval.
  bool dangerous = f.hasDangerousCall || f.hasConstructor || f.hasDynamicImport;
  Signal s{"event_handler", 0.86, 2.1};
  if (dangerous && f.hasSink) {
    s = {"event_handler_sink_and_call", 0.97, 3.3};
  } else if (dangerous) {
    s = {"event_handler_dangerous_js", 0.95, 2.9};
  } else if (f.hasSink) {
    s = {"event_handler_sink_assignment", 0.9, 2.6};
  } else if (probeCounts && handlerProbe(name, value)) {
    s = {"event_handler", 0.92, 3.5};
  }
  out.push_back(newXSSEvidence(s.name, location, name, s.confidence, s.weight));
}

}  // namespace

XSSScriptSignal xssScriptSignal(const jsASTResult& f) {
  if (f.hasDangerousCall && f.hasSink) return {"script_sink_and_call", 0.98, 3.5};
  if (f.hasDangerousCall) return {"script_dangerous_js", 0.97, 3.1};
  if (f.hasSink) return {"script_sink_assignment", 0.93, 2.8};
  if (f.hasConstructor) return {"script_dangerous_constructor", 0.92, 2.8};
  if (f.hasDynamicImport) return {"script_dynamic_import", 0.88, 2.5};
  if (f.hasTemplateLiteral) return {"script_template_injection", 0.8, 2.2};
  return {"script_tag", 0.9, 2.5};
}

std::optional<parsers::html::Fragment> xssParseAttributes(std::string_view attributes) {
  std::string markup = "<x ";
  markup.append(attributes);
  markup.append(">");
  return html::Fragment::Parse(markup);
}

const GumboNode* xssFirstElement(const std::optional<parsers::html::Fragment>& fragment) {
  if (!fragment) return nullptr;
  for (const GumboNode* n : fragment->TopLevel())
    if (html::IsElement(n)) return n;
  return nullptr;
}

bool walkXSSAttributes(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                       const XSSAttributeScope& scope) {
  size_t index = 0;
  for (const GumboAttribute* a : html::Attributes(node)) {
    if (out.size() >= kXSSEvidenceCap) return false;
    if (index++ < scope.skip) continue;
    std::string name = xssLowerTrim(html::AttributeName(a));
    std::string_view ns = html::AttributeNamespace(a);
    if (!ns.empty()) name = xssLowerTrim(ns) + ":" + name;
    std::string_view value = common::TrimSpace(html::AttributeValue(a));

    if (xssIsDangerousAttribute(name) || (name == "dataformatas" && common::EqualFoldASCII(value, "html")))
      out.push_back(newXSSEvidence("dangerous_attribute", location, name, 0.85, 2.1));
    if (name.starts_with("on") && !value.empty() && (!scope.knownHandlersOnly || xssIsKnownHandler(name)))
      addHandlerEvidence(name, value, location, out, !scope.knownHandlersOnly);
    if (name == "style") {
      std::string_view sig = cssSemanticDetail(value);
      if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, name, 0.95, 2.9));
    }
    // an applet's, object's or embed's code attribute names the code it runs
    if (xssIsURIAttribute(name) || name == "code") {
      std::string_view sig = xssURIAttributeSignal(name, value);
      if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, name, 0.95, 3.1));
    }
    // srcdoc is a document; markup in any other value comes alive where a script writes it
    // as HTML (tooltips, templates) or a parser differential ends the value early
    if (scope.srcdocDepth < kXSSSrcdocDepthMax &&
        (name == "srcdoc" ? value.find('<') != std::string_view::npos : hasTagStart(value))) {
      auto inner = collectXSSDOMEvidenceAt(value, location, scope.srcdocDepth + 1);
      for (auto& e : inner) out.push_back(std::move(e));
    }
    // "&{...};" in any value was a script entity to old engines: the code ran where the value
    // was read
    if (size_t open = value.find("&{"); open != std::string_view::npos) {
      if (size_t close = value.find('}', open + 2); close != std::string_view::npos && close > open + 2)
        addHandlerEvidence(name, value.substr(open + 2, close - open - 2), location, out);
    }
    // Old engines took back-quotes for attribute quotes: in src=`x`onerror=... the value ends at
    // the second back-quote and the rest are attributes of their own.
    if (scope.srcdocDepth < kXSSSrcdocDepthMax && value.size() > 2 && value.front() == '`') {
      size_t close = value.find('`', 1);
      if (close != std::string_view::npos && close + 1 < value.size()) {
        auto fragment = xssParseAttributes(value.substr(close + 1));
        if (const GumboNode* el = xssFirstElement(fragment))
          walkXSSAttributes(el, location, out, {.srcdocDepth = scope.srcdocDepth + 1, .knownHandlersOnly = scope.knownHandlersOnly});
      }
    }
  }
  // the attributes of a repeated name that the parse dropped, judged as any others
  if (scope.srcdocDepth < kXSSSrcdocDepthMax) {
    if (std::string repeated = html::RepeatedAttributes(node); !repeated.empty()) {
      auto fragment = xssParseAttributes(repeated);
      if (const GumboNode* el = xssFirstElement(fragment))
        return walkXSSAttributes(el, location, out,
                                 {.srcdocDepth = scope.srcdocDepth + 1, .knownHandlersOnly = scope.knownHandlersOnly});
    }
  }
  return true;
}

namespace {

std::string_view attributeValue(const GumboNode* element, std::string_view name) {
  for (const GumboAttribute* a : html::Attributes(element))
    if (common::EqualFoldASCII(html::AttributeName(a), name)) return common::TrimSpace(html::AttributeValue(a));
  return {};
}

// "utf-7" as a charset name or a content type's charset parameter, in any case.
bool utf7Charset(std::string_view value) {
  std::string v = common::ToLowerASCII(value);
  size_t at = v.find("utf-7");
  if (at == std::string::npos) return false;
  size_t end = at + 5;
  return (at == 0 || v[at - 1] == '=' || v[at - 1] == ' ' || v[at - 1] == '"' || v[at - 1] == '\'') &&
         (end == v.size() || v[end] == ';' || v[end] == ' ' || v[end] == '"' || v[end] == '\'');
}

// Elements other than an HTML script whose text runs as script: a script element under a
// namespace prefix (XHTML in an XML document), the handler element of SVG and XML Events, and a
// style sheet typed as script (which old engines ran).
bool holdsScript(const GumboNode* node, std::string_view tag) {
  if (size_t colon = tag.rfind(':'); colon != std::string_view::npos && colon > 0) return tag.substr(colon + 1) == "script";
  if (tag == "handler") {
    if (node->v.element.tag_namespace == GUMBO_NAMESPACE_SVG) return true;
    for (const GumboAttribute* a : html::Attributes(node)) {
      std::string_view key = html::AttributeName(a);
      if (common::EqualFoldASCII(key, "event") || (key.size() > 6 && common::EqualFoldASCII(key.substr(key.size() - 6), ":event")))
        return true;
    }
    return false;
  }
  if (tag == "style") {
    std::string type = common::ToLowerASCII(attributeValue(node, "type"));
    return type.find("javascript") != std::string::npos || type.find("ecmascript") != std::string::npos;
  }
  return false;
}

// The element's own checks and its attributes; false when the cap ended the walk of this node.
bool walkElement(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                 int srcdocDepth) {
  std::string tag = xssLowerTrim(html::ElementName(node));
  if (xssIsDangerousTag(tag)) out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.92, 2.3));
  if (xssIsConditionalTag(tag) && conditionalTriggered(node))
    out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.82, 1.8));
  if (tag == "set" || tag == "animate" || tag == "animatetransform") addAnimationEvidence(node, location, out);
  if (tag == "style") {
    std::string text = extractNodeText(node);
    std::string_view sig = cssSemanticDetail(text);
    if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, text, 0.95, 2.9));
    // Style sheets hold no markup; markup in one comes alive when a namespace change (math,
    // svg) or a sanitiser's re-parse reads it as elements.
    if (srcdocDepth < kXSSSrcdocDepthMax && hasTagStart(text)) {
      auto inner = collectXSSDOMEvidenceAt(text, location, srcdocDepth + 1);
      for (auto& e : inner) out.push_back(std::move(e));
    }
  }
  if (tag == "script" || holdsScript(node, tag)) addScriptEvidence(node, location, out);
  // an XML data island that loads a document, which bound elements render as HTML
  if (tag == "xml" && !attributeValue(node, "src").empty())
    out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.92, 2.3));
  // code an applet, object or embed loads and runs, named by its code attribute
  if ((tag == "object" || tag == "embed" || tag == "applet") && !attributeValue(node, "code").empty())
    out.push_back(newXSSEvidence("dangerous_attribute", location, "code", 0.85, 2.1));
  // a base pointing at another host makes every relative script of the page load from there
  if (tag == "base") {
    std::string href = compactProtocolString(attributeValue(node, "href"));
    if (href.starts_with("//") || href.starts_with("\\\\") || href.find("://") != std::string::npos)
      out.push_back(newXSSEvidence("dangerous_attribute", location, "href", 0.85, 2.1));
  }
  // a page switched to UTF-7 runs the markup that "+ADw-" and its like spell
  if (tag == "meta" && (utf7Charset(attributeValue(node, "charset")) || utf7Charset(attributeValue(node, "content"))))
    out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.95, 3.4));
  // a component (.htc) is a behaviour, however it is loaded
  if (common::EqualFoldASCII(attributeValue(node, "type"), "text/x-component"))
    out.push_back(newXSSEvidence("css_behavior", location, tag, 0.95, 2.9));
  return walkXSSAttributes(node, location, out, {.srcdocDepth = srcdocDepth});
}

// A sheet from another site, or one the address carries itself.
bool remoteAddress(std::string_view url) {
  std::string c = compactProtocolString(url);
  return c.starts_with("http:") || c.starts_with("https:") || c.starts_with("//") || c.starts_with("data:");
}

// "<?xml-stylesheet ...?>" and "<?import ...?>" read as comments in HTML, yet an XML document
// runs the style sheet they name and old engines bind the behaviour: judge what they load.
void walkProcessingInstruction(std::string_view comment, std::string_view location,
                               std::vector<XSSSemanticEvidence>& out) {
  std::string_view body = common::TrimSpace(comment);
  if (body.empty() || body.front() != '?') return;
  body.remove_prefix(1);
  size_t nameEnd = 0;
  while (nameEnd < body.size() && !isBlank(body[nameEnd]) && body[nameEnd] != '?') ++nameEnd;
  std::string target = common::ToLowerASCII(body.substr(0, nameEnd));
  if (target != "xml-stylesheet" && target != "import") return;
  std::string_view attributes = body.substr(nameEnd);
  if (!attributes.empty() && attributes.back() == '?') attributes.remove_suffix(1);
  auto fragment = xssParseAttributes(attributes);
  const GumboNode* pi = xssFirstElement(fragment);
  if (!pi) return;
  if (target == "import") {
    if (!attributeValue(pi, "implementation").empty())
      out.push_back(newXSSEvidence("css_behavior", location, "import", 0.95, 2.9));
    return;
  }
  std::string_view href = attributeValue(pi, "href");
  if (href.empty()) return;
  if (std::string_view sig = xssDangerousURISignal(href); !sig.empty()) {
    out.push_back(newXSSEvidence("dangerous_tag", location, target, 0.82, 1.8));
    out.push_back(newXSSEvidence(sig, location, "href", 0.95, 3.1));
    return;
  }
  if (!remoteAddress(href)) return;
  std::string type = common::ToLowerASCII(attributeValue(pi, "type"));
  if (type.find("css") != std::string::npos) {
    out.push_back(newXSSEvidence("css_import_dangerous", location, target, 0.95, 2.9));
  } else {
    // a foreign XSLT sheet writes the document, scripts included
    out.push_back(newXSSEvidence("dangerous_tag", location, target, 0.92, 2.3));
    out.push_back(newXSSEvidence("script_tag", location, target, 0.9, 2.5));
  }
}

// A page merges the attributes of html, body and frameset start tags into its own elements, a
// frameset page loads its frames and a table reads its parts, where a fragment parse drops all
// of them: their attributes are walked as any element's.
bool mayHoldStructuralTag(std::string_view markup) {
  for (size_t lt = markup.find('<'); lt != std::string_view::npos && lt + 1 < markup.size();
       lt = markup.find('<', lt + 1)) {
    char c = static_cast<char>(markup[lt + 1] | 0x20);
    if (c == 'b' || c == 'h' || c == 'f' || c == 'c' || c == 't') return true;
  }
  return false;
}

void walkStructuralTags(std::string_view markup, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                        int srcdocDepth) {
  if (!mayHoldStructuralTag(markup)) return;
  re2::StringPiece input(markup.data(), markup.size());
  re2::StringPiece attributes;
  for (int n = 0; n < kXSSStructuralTagsMax && out.size() < kXSSEvidenceCap; ++n) {
    if (!RE2::FindAndConsume(&input, *xssStructuralTagPattern, &attributes)) break;
    if (attributes.empty()) continue;
    auto fragment = xssParseAttributes(std::string_view(attributes.data(), attributes.size()));
    if (const GumboNode* el = xssFirstElement(fragment))
      walkXSSAttributes(el, location, out, {.srcdocDepth = srcdocDepth});
  }
}

const StartupPattern xssScriptTagPattern("xss script tag", R"((?i)</?script\b[^>]*>)");

// The markup with its script tags deleted once, when that assembles a new one; else empty.
std::string withoutScriptTags(std::string_view markup) {
  // only a script tag written inside a word ("<scr<script>ipt>") assembles another
  bool nested = false;
  for (size_t lt = markup.find('<'); lt != std::string_view::npos && !nested; lt = markup.find('<', lt + 1)) {
    size_t name = lt + 1 + (lt + 1 < markup.size() && markup[lt + 1] == '/');
    nested = lt > 0 && std::isalpha(static_cast<unsigned char>(markup[lt - 1])) && markup.size() - name >= 6 &&
             common::EqualFoldASCII(markup.substr(name, 6), "script");
  }
  if (!nested) return {};
  std::string once(markup);
  if (RE2::GlobalReplace(&once, *xssScriptTagPattern, "") == 0) return {};
  if (common::ToLowerASCII(once).find("<script") == std::string::npos) return {};
  return once;
}

void walkFragment(std::string_view markup, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                  int srcdocDepth) {
  // What comes before the first "<" is read in the data state and becomes one text node, which
  // the walk passes over: the parser need not read it.
  const size_t tag = markup.find('<');
  if (tag == std::string_view::npos) return;
  markup.remove_prefix(tag);
  auto fragment = html::Fragment::Parse(markup);
  if (!fragment) return;
  for (const GumboNode* node : fragment->TopLevel()) {
    walkXSSDOMNode(node, location, 0, out, srcdocDepth);
    if (out.size() >= kXSSEvidenceCap) break;
  }
}

// Bogus comments swallowed by this many openers are read again, at most.
constexpr int kXSSBogusCommentsMax = 4;

// "<!", "<?" and "</" without a tag name open a bogus comment that runs to the next ">": a tag
// opened inside it ("<!<script>", "<?<img ...>", "<![CDATA[<svg ...>") is text to the parser, yet
// it is written to run where a filter or an older parser reads the "<" as the start of a tag.
// The markup from that inner tag on is walked as a fragment of its own.
void walkAfterBogusComments(std::string_view markup, std::string_view location,
                            std::vector<XSSSemanticEvidence>& out, int srcdocDepth) {
  if (srcdocDepth >= kXSSSrcdocDepthMax) return;
  int walked = 0;
  for (size_t lt = markup.find('<'); lt != std::string_view::npos && lt + 2 < markup.size() &&
                                     walked < kXSSBogusCommentsMax && out.size() < kXSSEvidenceCap;
       lt = markup.find('<', lt + 1)) {
    const char next = markup[lt + 1];
    bool bogus = next == '?' || (next == '/' && !std::isalpha(static_cast<unsigned char>(markup[lt + 2])));
    if (next == '!') bogus = markup.compare(lt + 2, 2, "--") != 0 && !common::EqualFoldASCII(markup.substr(lt + 2, 7), "doctype");
    if (!bogus) continue;
    const size_t close = markup.find('>', lt + 2);
    std::string_view comment = markup.substr(lt + 2, close == std::string_view::npos ? close : close - lt - 2);
    if (!hasTagStart(comment)) continue;
    ++walked;
    walkFragment(markup.substr(lt + 2 + comment.find('<')), location, out, srcdocDepth + 1);
  }
}

}  // namespace

void walkXSSDOMNode(const GumboNode* node, std::string_view location, int depth,
                    std::vector<XSSSemanticEvidence>& out, int srcdocDepth) {
  if (!node || depth > kXSSWalkDepthMax || out.size() >= kXSSEvidenceCap) return;
  if (html::IsComment(node)) {
    std::string_view comment = html::CommentOf(node);
    walkProcessingInstruction(comment, location, out);
    // old engines run the content of a conditional comment ("<!--[if IE]>...<![endif]-->")
    std::string_view body = common::TrimSpace(comment);
    if (body.size() > 3 && common::EqualFoldASCII(body.substr(0, 3), "[if") && srcdocDepth < kXSSSrcdocDepthMax &&
        hasTagStart(body)) {
      auto inner = collectXSSDOMEvidenceAt(body.substr(3), location, srcdocDepth + 1);
      for (auto& e : inner) out.push_back(std::move(e));
    }
    return;
  }
  if (html::IsElement(node) && !walkElement(node, location, out, srcdocDepth)) return;
  for (const GumboNode* child : html::Children(node)) {
    walkXSSDOMNode(child, location, depth + 1, out, srcdocDepth);
    if (out.size() >= kXSSEvidenceCap) break;
  }
}

std::vector<XSSSemanticEvidence> collectXSSDOMEvidenceAt(std::string_view markup, std::string_view location,
                                                         int srcdocDepth) {
  std::vector<XSSSemanticEvidence> out;
  if (markup.size() > kXSSMarkupMax || markup.find('<') == std::string_view::npos) return out;
  out.reserve(8);
  if (RE2::PartialMatch(markup, *xssStructuralHandlerPattern))
    out.push_back(newXSSEvidence("event_handler", location, "structural_element", 0.9, 2.4));
  if (RE2::PartialMatch(markup, *xssStructuralURIPattern))
    out.push_back(newXSSEvidence("javascript_uri", location, "structural_element", 0.88, 2.8));
  walkStructuralTags(markup, location, out, srcdocDepth);

  // A value often lands before the page's own markup, which closes a tag the value left open.
  std::string closed;
  if (std::string_view closer = html::OpenTagCloser(markup); !closer.empty()) {
    closed.reserve(markup.size() + closer.size());
    closed.append(markup).append(closer);
    markup = closed;
  }
  walkFragment(markup, location, out, srcdocDepth);
  // A filter that deletes script tags once leaves "<scr<script>ipt>" as a script tag.
  if (std::string once = withoutScriptTags(markup); !once.empty()) walkFragment(once, location, out, srcdocDepth);
  // Browsers run scripts, so they read noscript content as text: markup hidden in one of its
  // attributes comes alive after a "</noscript>" there.
  if (std::string scripting = html::NoscriptAsRawText(markup); !scripting.empty())
    walkFragment(scripting, location, out, srcdocDepth);
  walkAfterBogusComments(markup, location, out, srcdocDepth);
  return out;
}

std::vector<XSSSemanticEvidence> collectXSSDOMEvidence(std::string_view markup, std::string_view location) {
  return collectXSSDOMEvidenceAt(markup, location, 0);
}

}  // namespace quarn::analyzers
