// The markup walk: fragment parse, elements, attributes and the URI classifier.
#include <algorithm>

#include "analyzers/scheme/patterns.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"
#include "parsers/html/html_fragment.h"

namespace quarn::analyzers {

namespace html = parsers::html;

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

std::string lowerTrim(std::string_view s) { return common::ToLowerUnicode(common::TrimSpace(s)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Trims, optionally lower-cases and drops blanks and backslashes rune by rune; bytes that are
// not UTF-8 become U+FFFD.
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
    if (r != '\t' && r != '\n' && r != '\f' && r != '\r' && r != ' ' && r != '\\') out.append(src, i, n);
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

std::string_view xssDangerousURISignal(std::string_view value) {
  std::string c = compactProtocolString(value);
  if (c.empty()) return {};
  if (startsWith(c, "javascript:")) return "javascript_uri";
  if (startsWith(c, "vbscript:")) return "vbscript_uri";
  auto decoded = [&]() { return common::ToLowerUnicode(decodeDataURIBase64(compactProtocolStringPreserveCase(value))); };
  if (startsWith(c, "data:text/html")) {
    std::string d = decoded();
    if (d.find("<script") != std::string::npos || d.find("onerror") != std::string::npos ||
        d.find("javascript:") != std::string::npos)
      return "data_html_base64_xss";
    return "data_html";
  }
  if (startsWith(c, "data:text/javascript") || startsWith(c, "data:application/javascript")) return "data_javascript";
  if (startsWith(c, "data:image/svg+xml")) {
    std::string d = decoded();
    if (d.find("<script") != std::string::npos || d.find("onload") != std::string::npos) return "data_svg_xss";
  }
  return {};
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

void addScriptEvidence(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  std::string text = extractNodeText(node);
  jsASTResult f = analyzeJSAST(text);
  Signal s{"script_tag", 0.9, 2.5};
  if (f.hasDangerousCall && f.hasSink) {
    s = {"script_sink_and_call", 0.98, 3.5};
  } else if (f.hasDangerousCall) {
    s = {"script_dangerous_js", 0.97, 3.1};
  } else if (f.hasSink) {
    s = {"script_sink_assignment", 0.93, 2.8};
  } else if (f.hasConstructor) {
    s = {"script_dangerous_constructor", 0.92, 2.8};
  } else if (f.hasDynamicImport) {
    s = {"script_dynamic_import", 0.88, 2.5};
  } else if (f.hasTemplateLiteral) {
    s = {"script_template_injection", 0.8, 2.2};
  }
  out.push_back(newXSSEvidence(s.name, location, s.name == "script_tag" ? std::string_view("script") : text,
                               s.confidence, s.weight));
}

void addAnimationEvidence(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out) {
  std::string target;
  std::string candidate;
  for (const GumboAttribute* a : html::Attributes(node)) {
    std::string key = lowerTrim(html::AttributeName(a));
    std::string_view value = html::AttributeValue(a);
    if (key == "attributename") {
      target = lowerTrim(value);
    } else if (candidate.empty() && (key == "to" || key == "from" || key == "values") && !value.empty()) {
      candidate = std::string(value);
    }
  }
  if (startsWith(target, "on") || xssIsURIAttribute(target)) {
    out.push_back(newXSSEvidence("svg_animate_event_injection", location, target, 0.92, 3.0));
  } else if (!candidate.empty() && !xssDangerousURISignal(candidate).empty()) {
    out.push_back(newXSSEvidence("svg_animate_event_injection", location, candidate, 0.88, 2.7));
  }
}

bool conditionalTriggered(const GumboNode* node) {
  for (const GumboAttribute* a : html::Attributes(node)) {
    std::string key = lowerTrim(html::AttributeName(a));
    if (startsWith(key, "on") || xssIsDangerousAttribute(key)) return true;
    if (xssIsURIAttribute(key) && !xssDangerousURISignal(html::AttributeValue(a)).empty()) return true;
  }
  return false;
}

// The element's own checks and its attributes; false when the cap ended the walk of this node.
bool walkElement(const GumboNode* node, std::string_view location, std::vector<XSSSemanticEvidence>& out,
                 int srcdocDepth) {
  std::string tag = lowerTrim(html::ElementName(node));
  if (xssIsDangerousTag(tag)) out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.92, 2.3));
  if (xssIsConditionalTag(tag) && conditionalTriggered(node))
    out.push_back(newXSSEvidence("dangerous_tag", location, tag, 0.82, 1.8));
  if (tag == "set" || tag == "animate" || tag == "animatetransform") addAnimationEvidence(node, location, out);
  if (tag == "style") {
    std::string text = extractNodeText(node);
    std::string_view sig = cssSemanticDetail(text);
    if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, text, 0.95, 2.9));
  }
  if (tag == "script") addScriptEvidence(node, location, out);

  for (const GumboAttribute* a : html::Attributes(node)) {
    if (out.size() >= kXSSEvidenceCap) return false;
    std::string name = lowerTrim(html::AttributeName(a));
    std::string_view ns = html::AttributeNamespace(a);
    if (!ns.empty()) name = lowerTrim(ns) + ":" + name;
    std::string_view value = common::TrimSpace(html::AttributeValue(a));

    if (xssIsDangerousAttribute(name)) out.push_back(newXSSEvidence("dangerous_attribute", location, name, 0.85, 2.1));
    if (startsWith(name, "on") && !value.empty()) {
      jsASTResult f = analyzeJSAST(value);
      Signal s{"event_handler", 0.86, 2.1};
      if (f.hasDangerousCall && f.hasSink) {
        s = {"event_handler_sink_and_call", 0.97, 3.3};
      } else if (f.hasDangerousCall) {
        s = {"event_handler_dangerous_js", 0.95, 2.9};
      } else if (f.hasSink) {
        s = {"event_handler_sink_assignment", 0.9, 2.6};
      }
      out.push_back(newXSSEvidence(s.name, location, name, s.confidence, s.weight));
    }
    if (name == "style") {
      std::string_view sig = cssSemanticDetail(value);
      if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, name, 0.95, 2.9));
    }
    if (xssIsURIAttribute(name)) {
      std::string_view sig = xssDangerousURISignal(value);
      if (!sig.empty()) out.push_back(newXSSEvidence(sig, location, name, 0.95, 3.1));
    }
    if (name == "srcdoc" && value.find('<') != std::string_view::npos && srcdocDepth < kXSSSrcdocDepthMax) {
      auto inner = collectXSSDOMEvidenceAt(value, location, srcdocDepth + 1);
      for (auto& e : inner) out.push_back(std::move(e));
    }
  }
  return true;
}

}  // namespace

void walkXSSDOMNode(const GumboNode* node, std::string_view location, int depth,
                    std::vector<XSSSemanticEvidence>& out, int srcdocDepth) {
  if (!node || depth > kXSSWalkDepthMax || out.size() >= kXSSEvidenceCap) return;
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
  auto fragment = html::Fragment::Parse(markup);
  if (!fragment) return out;
  for (const GumboNode* node : fragment->TopLevel()) {
    walkXSSDOMNode(node, location, 0, out, srcdocDepth);
    if (out.size() >= kXSSEvidenceCap) break;
  }
  return out;
}

std::vector<XSSSemanticEvidence> collectXSSDOMEvidence(std::string_view markup, std::string_view location) {
  return collectXSSDOMEvidenceAt(markup, location, 0);
}

}  // namespace quarn::analyzers
