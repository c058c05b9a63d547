/*
 * Scores a text for cross-site scripting. The payload is first normalized, and traces of hiding
 * met on the way (repeated encoding, character references, NUL bytes, a spaced-out scheme) become
 * evidence themselves. The normalized text then goes to the markup walk and to collectors for
 * other places a page may print it. All of them append to one list, which is scored last against
 * the policy, method and route. The thin wrappers apply the shared scoring helpers to loose
 * settings, and a final mapping groups detailed signals under broader names.
 */
#include "analyzers/xss/xss_analyzer.h"

#include <array>

#include "analyzers/scheme/patterns.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::analyzers {

namespace {

// The closing semicolon is required, which is why normalizeXSS may skip the search in a text that
// has none.
const StartupPattern xssEntityPattern("xss character reference", R"((?i)&(#x?[0-9a-f]+|[a-z]{2,10});)");
// A scheme starts a word: without the boundary "numdata\t: int" in a code listing would count
// as a spaced "data:".
const StartupPattern xssSplitSchemePattern(
    "xss spaced scheme",
    R"((?i)\b(j\s*a\s*v\s*a\s*s\s*c\s*r\s*i\s*p\s*t\s*:|vb\s*s\s*c\s*r\s*i\s*p\s*t\s*:|d\s*a\s*t\s*a\s*:))");

constexpr SchemeDefaults kXSSDefaults{kXSSDefaultBlock, kXSSDefaultSoft, /*ClampSoftFirst=*/true};

XSSSemanticPolicy makeDefaultPolicy() {
  XSSSemanticPolicy p;
  p.BlockThreshold = kXSSDefaultBlock;
  p.SoftThreshold = kXSSDefaultSoft;
  p.MethodRisk = {{"GET", 1.0}, {"POST", 1.12}, {"PUT", 1.08}, {"PATCH", 1.08}, {"DELETE", 1.05}};
  return p;
}

// One left-to-right pass of the reference table; the scan goes on after each replacement.
std::string replaceEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp;
    // Most '&' in a value separate query parameters; only a few letters after it can begin a
    // reference of the table (or "&lt"/"&gt").
    static const std::array<bool, 256> canFollow = [] {
      // Indexing by unsigned char keeps bytes above 0x7F from becoming negative indexes. Each
      // table reference must hold at least two characters, since its second one is read here.
      std::array<bool, 256> f{};
      for (const auto& e : xss_tables::xssEntityReplacements) f[static_cast<unsigned char>(e.Reference[1])] = true;
      f['l'] = f['g'] = true;
      return f;
    }();
    if (i + 1 >= text.size() || !canFollow[static_cast<unsigned char>(text[i + 1])]) {
      out.push_back(text[i++]);
      continue;
    }
    bool replaced = false;
    // Rows are compared exactly, case included, and the first match wins, so a reference that is a
    // prefix of another has to stand after it to let the longer one match.
    for (const auto& e : xss_tables::xssEntityReplacements) {
      if (text.substr(i, e.Reference.size()) == e.Reference) {
        out.append(e.Replacement);
        i += e.Reference.size();
        replaced = true;
        break;
      }
    }
    // "&lt" and "&gt" without their semicolon still read as "<" and ">" in page text
    if (!replaced && (text.substr(i, 3) == "&lt" || text.substr(i, 3) == "&gt")) {
      // The letter after "&" decides, and only three bytes are consumed: "&ltb" becomes "<b".
      out.push_back(text[i + 1] == 'l' ? '<' : '>');
      i += 3;
      replaced = true;
    }
    // A lone "&" is copied by itself, so the scan moves on by at least one byte and looks at the
    // very next one.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

const XSSSemanticPolicy defaultXSSSemanticPolicy = makeDefaultPolicy();

namespace {

// The order of steps matters: percent decoding uncovers references, the flags are read while those
// references still stand, and only then are they replaced and the result folded. With plusIsSpace
// a "+" is decoded to a blank; without it the "+" survives. An empty payload gives empty text and
// no flags.
XSSNormalization normalizeXSS(std::string_view payload, bool plusIsSpace) {
  XSSNormalization n;
  if (payload.empty()) return n;
  // Each step below changes or finds something only where its marks are ("%" or "+", "&" and
  // ";", ":"): a text without them is spared the pass and its copy.
  auto has = [](std::string_view text, char c) { return text.find(c) != std::string_view::npos; };
  auto mayHoldEntity = [&](std::string_view text) { return has(text, '&') && has(text, ';'); };
  std::string decoded(payload);
  // "%253Cb%253E" becomes "%3Cb%3E", then "<b>", and the loop stops with Passes at 2 because no
  // "%" is left. A failed decoding or an unchanged text also ends it, keeping the last good text
  // and leaving the count alone.
  for (int pass = 0; pass < 3; ++pass) {
    if (!has(decoded, '%') && (!plusIsSpace || !has(decoded, '+'))) break;
    auto next = plusIsSpace ? common::QueryUnescape(decoded) : common::PathUnescape(decoded);
    if (!next || *next == decoded) break;
    decoded = std::move(*next);
    ++n.Passes;
  }
  n.EntitySeen = mayHoldEntity(decoded) && RE2::PartialMatch(decoded, *xssEntityPattern);
  // The escaped form is looked for as well, since "%00" can remain when the loop ends before
  // undoing it.
  n.NullByteSeen = decoded.find('\0') != std::string::npos || decoded.find("%00") != std::string::npos;
  re2::StringPiece match;
  if (has(decoded, ':') && xssSplitSchemePattern->Match(decoded, 0, decoded.size(), RE2::UNANCHORED, &match, 1)) {
    // The pattern also matches an unbroken "javascript:", so the flag depends on a blank inside
    // the match: "java\tscript:" sets it. The match points into decoded and must be read before
    // decoded is moved from below.
    n.SplitSchemeSeen = std::string_view(match.data(), match.size()).find_first_of(" \t\n\f\r") != std::string_view::npos;
  }
  std::string replaced = has(decoded, '&') ? replaceEntities(decoded) : std::move(decoded);
  // Replacing one reference can complete another: if "&amp;" is replaced in "&amp;lt;", "&lt;"
  // appears. One further pass handles that, and there is no third.
  if (mayHoldEntity(replaced) && RE2::PartialMatch(replaced, *xssEntityPattern)) replaced = replaceEntities(replaced);
  // Compatibility folding turns look-alikes such as the fullwidth "<" (U+FF1C) into ASCII, so the
  // later stages need to know one form only. It runs after the replacements so that their output
  // is folded too.
  std::string folded = common::NFKC(replaced);
  std::string_view trimmed = common::TrimSpace(folded);
  // The trimmed view points into folded, so folded is moved only when nothing was cut off;
  // otherwise the view is copied out.
  n.Text = trimmed.size() == folded.size() ? std::move(folded) : std::string(trimmed);
  return n;
}

}  // namespace

XSSNormalization normalizeXSSForSemantic(std::string_view payload) { return normalizeXSS(payload, true); }

// NewEvidence takes its arguments in another order. Location and context are both string views, so
// swapping them would compile unnoticed.
XSSSemanticEvidence newXSSEvidence(std::string_view signal, std::string_view location, std::string_view context,
                                   double confidence, double weight) {
  return NewEvidence(signal, confidence, weight, location, context);
}

std::vector<XSSSemanticEvidence> collapseXSSEvidence(std::vector<XSSSemanticEvidence> evidence) {
  return CollapseEvidence(std::move(evidence));
}

// Wraps loose settings in a temporary policy, copying both maps, so that they are resolved with
// the same defaults the analyzer passes when scoring.
ResolvedThresholds resolveXSSThresholds(const std::map<std::string, XSSSemanticThresholds>& methodThreshold,
                                        const std::map<std::string, XSSSemanticThresholds>& routeThreshold,
                                        std::string_view method, std::string_view route, double block, double soft) {
  XSSSemanticPolicy p;
  p.BlockThreshold = block;
  p.SoftThreshold = soft;
  p.MethodThreshold = methodThreshold;
  p.RouteThreshold = routeThreshold;
  return ResolveThresholds(p, method, route, kXSSDefaults);
}

double resolveXSSRiskMultiplier(const std::map<std::string, double>& methodRisk, std::string_view method) {
  XSSSemanticPolicy p;
  p.MethodRisk = methodRisk;
  return ResolveRiskMultiplier(p, method);
}

std::string_view xssSeverityFromScore(double score, double blockThreshold) {
  return SeverityFromScore(score, blockThreshold, kXSSDefaultBlock);
}

XSSSemanticResult AnalyzeXSSSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const XSSSemanticPolicy* policy) {
  XSSSemanticResult result;
  result.Payload = std::string(payload);
  XSSNormalization norm = normalizeXSSForSemantic(payload);
  result.Normalized = std::move(norm.Text);
  // A payload that normalizes to nothing, such as "%20", returns here with Payload set and no
  // evidence, whatever flags were raised.
  if (result.Normalized.empty()) return result;

  const XSSSemanticPolicy& pol = policy ? *policy : defaultXSSSemanticPolicy;
  std::string_view loc = location.empty() ? std::string_view("payload") : location;

  std::vector<XSSSemanticEvidence> evidence;
  // A single decoding pass is ordinary transport encoding; only a second one that changed the text
  // counts as hiding.
  if (norm.Passes >= 2) evidence.push_back(newXSSEvidence("multi_decode_evasion", loc, payload, 0.75, 1.7));
  if (norm.EntitySeen) evidence.push_back(newXSSEvidence("entity_obfuscation", loc, payload, 0.72, 1.6));
  if (norm.NullByteSeen) evidence.push_back(newXSSEvidence("nullbyte_evasion", loc, payload, 0.86, 2.0));
  if (norm.SplitSchemeSeen) evidence.push_back(newXSSEvidence("protocol_obfuscation", loc, payload, 0.83, 2.1));
  auto dom = collectXSSDOMEvidence(result.Normalized, loc);
  for (auto& e : dom) evidence.push_back(std::move(e));
  // A value reaches the analyzer decoded once already, so a "+" in it was sent as "%2B": in
  // script ('al'+'ert', 'java'+'script:') it is an operator, which form decoding turns into a
  // blank. Markup that holds one is walked again with it kept.
  if (payload.find('+') != std::string_view::npos && result.Normalized.find('<') != std::string::npos) {
    XSSNormalization kept = normalizeXSS(payload, false);
    // Equal texts would only repeat evidence already collected. Just the text of this second
    // reading is used; the flags come from the first, and result.Normalized stays as it was.
    if (kept.Text != result.Normalized)
      for (auto& e : collectXSSDOMEvidence(kept.Text, loc)) evidence.push_back(std::move(e));
  }
  // The raw payload goes along because form decoding would destroy the "+" that opens a UTF-7 run.
  // It stands before the location here but after it in the calls below, and the compiler would not
  // notice a swap.
  addOtherReadingsEvidence(result.Normalized, payload, loc, evidence);
  addBareURIEvidence(result.Normalized, loc, payload, evidence);
  addBreakOutEvidence(result.Normalized, loc, evidence);
  addScriptContextEvidence(result.Normalized, loc, evidence);
  addScriptStringEvidence(result.Normalized, loc, payload, evidence);

  // The evidence is moved away here, so any new collector has to run before this call.
  ScoreResult(result, std::move(evidence), pol, method, route, kXSSDefaults);
  return result;
}

std::string xssSignalToMatchDetail(std::string_view signal) {
  std::string s = common::ToLowerUnicode(common::TrimSpace(signal));
  if (s.empty()) return s;
  struct Row {
    std::initializer_list<std::string_view> signals;
    std::string_view detail;
  };
  // An initializer_list does not own its elements. They live as long as this static table because
  // the rows are brace-initialized in place; a list copied in from a temporary would dangle.
  static const Row rows[] = {
      {{"script_tag", "dangerous_tag"}, "script_tag"},
      {{"event_handler", "dangerous_attribute"}, "event_handler"},
      {{"javascript_uri"}, "javascript_uri"},
      {{"vbscript_uri"}, "vbscript_uri"},
      {{"data_html", "data_html_base64_xss", "data_svg_xss"}, "data_html"},
      {{"data_javascript"}, "data_javascript"},
      {{"script_dangerous_js", "script_sink_and_call", "script_sink_assignment", "script_dangerous_constructor",
        "script_dynamic_import", "script_template_injection"},
       "script_dangerous_js"},
      {{"event_handler_dangerous_js", "event_handler_sink_and_call", "event_handler_sink_assignment"},
       "event_handler_dangerous_js"},
      {{"style_dangerous_css", "css_expression", "css_behavior", "css_javascript_url", "css_vbscript_url",
        "css_data_html_url", "css_data_js_url", "css_import_dangerous", "css_dangerous_pattern"},
       "style_dangerous_css"},
  };
  for (const auto& row : rows)
    for (auto name : row.signals)
      if (s == name) return std::string(row.detail);
  return s;
}

}  // namespace quarn::analyzers
