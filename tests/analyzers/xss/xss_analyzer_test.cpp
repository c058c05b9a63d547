#include <gtest/gtest.h>

#include <set>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_tables.h"

namespace quarn::analyzers {
namespace {

std::set<std::string> signalsOf(const XSSSemanticResult& r) {
  std::set<std::string> s;
  for (const auto& e : r.Evidence) s.insert(e.Signal);
  return s;
}

struct AnalysisCase {
  const char* name;
  std::string payload;
  const char* method;
  std::set<std::string> signals;  // the collapsed evidence, exactly
  double score;                   // < 0: not checked
  bool block;
  bool soft;
  const char* top;
  const char* severity;
};

class AnalyzeXSSSemanticCases : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalyzeXSSSemanticCases, Verdict) {
  const auto& c = GetParam();
  auto r = AnalyzeXSSSemantic(c.payload, c.method, "/", "", nullptr);
  EXPECT_EQ(signalsOf(r), c.signals);
  if (c.score >= 0) {
    EXPECT_NEAR(r.Score, c.score, 1e-9);
  }
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  EXPECT_EQ(r.TopSignal, c.top);
  EXPECT_EQ(r.Severity, c.severity);
  EXPECT_EQ(r.Payload, c.payload);
  for (const auto& e : r.Evidence) EXPECT_EQ(e.Location, "payload");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeXSSSemanticCases,
    ::testing::Values(
        // a whole value that is a script URL is judged as a URL attribute would be
        AnalysisCase{"bare_javascript_uri",
                     "javascript:alert(1)",
                     "GET",
                     {"javascript_uri"},
                     0.95 * 3.1,
                     false,
                     true,
                     "javascript_uri",
                     "medium"},
        AnalysisCase{"bare_scheme_before_prose", "JavaScript: the good parts", "GET", {}, 0, false, false, "", "low"},
        AnalysisCase{"spaced_scheme_without_markup",
                     "java script:alert(1)",
                     "GET",
                     {"javascript_uri", "protocol_obfuscation"},
                     0.95 * 3.1 + 0.83 * 2.1,
                     true,
                     true,
                     "javascript_uri",
                     "critical"},
        AnalysisCase{"spaced_scheme_before_prose",
                     "java script: the good parts",
                     "GET",
                     {"protocol_obfuscation"},
                     0.83 * 2.1,
                     false,
                     false,
                     "protocol_obfuscation",
                     "low"},
        AnalysisCase{"double_encoded_script",
                     "%253Cscript%253Ealert(1)%253C/script%253E",
                     "GET",
                     {"multi_decode_evasion", "dangerous_tag", "script_dangerous_js"},
                     0.75 * 1.7 + 0.92 * 2.3 + 0.97 * 3.1,
                     true,
                     true,
                     "script_dangerous_js",
                     "critical"},
        AnalysisCase{"img_onerror_get",
                     "<img src=x onerror=alert(1)>",
                     "GET",
                     {"event_handler_dangerous_js"},
                     2.755,
                     false,
                     true,
                     "event_handler_dangerous_js",
                     "medium"},
        AnalysisCase{"img_onerror_post",
                     "<img src=x onerror=alert(1)>",
                     "POST",
                     {"event_handler_dangerous_js"},
                     2.755 * 1.12,
                     false,
                     true,
                     "event_handler_dangerous_js",
                     "medium"},
        AnalysisCase{"entity_hidden_scheme",
                     "<a href=\"java&#x73;cript:alert(1)\">x</a>",
                     "GET",
                     {"javascript_uri", "entity_obfuscation"},
                     0.95 * 3.1 + 0.72 * 1.6,
                     true,
                     true,
                     "javascript_uri",
                     "critical"},
        AnalysisCase{"undecodable_percent_keeps_text",
                     "100%<script>",
                     "GET",
                     {"dangerous_tag", "script_tag"},
                     0.92 * 2.3 + 2.25,
                     true,
                     true,
                     "script_tag",
                     "critical"},
        AnalysisCase{"svg_animate_href",
                     "<svg><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></svg>",
                     "GET",
                     {"dangerous_tag", "svg_animate_event_injection"},
                     0.92 * 2.3 + 0.92 * 3.0,
                     true,
                     true,
                     "svg_animate_event_injection",
                     "critical"},
        AnalysisCase{"xlink_href_script_uri",
                     "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
                     "GET",
                     {"dangerous_tag", "dangerous_attribute", "javascript_uri"},
                     -1,
                     true,
                     true,
                     "javascript_uri",
                     "critical"},
        AnalysisCase{"nul_byte", "a%00<b>", "GET", {"nullbyte_evasion"}, 1.72, false, false, "nullbyte_evasion",
                     "low"},
        // the structural patterns still fire, and the tag's attributes are judged as any element's
        AnalysisCase{"structural_body_handler",
                     "<body onload=alert(1)>",
                     "GET",
                     {"event_handler", "event_handler_dangerous_js"},
                     0.9 * 2.4 + 0.95 * 2.9,
                     true,
                     true,
                     "event_handler_dangerous_js",
                     "critical"},
        AnalysisCase{"structural_body_plain_handler",
                     "<body onload=init()>",
                     "GET",
                     {"event_handler"},
                     0.9 * 2.4,
                     false,
                     true,
                     "event_handler",
                     "medium"},
        AnalysisCase{"structural_background",
                     "<body background=\"javascript:alert(1)\">",
                     "GET",
                     {"javascript_uri"},
                     0.95 * 3.1,
                     false,
                     true,
                     "javascript_uri",
                     "medium"},
        AnalysisCase{"conditional_tag_with_handler",
                     "<details open ontoggle=x>",
                     "GET",
                     {"dangerous_tag", "event_handler"},
                     // a handler whose code is one bare name is a probe: it scores as an attempt
                     0.82 * 1.8 + 0.92 * 3.5,
                     true,
                     true,
                     "event_handler",
                     "critical"},
        AnalysisCase{"style_attribute",
                     "<div style=\"width: expression(alert(1))\">",
                     "GET",
                     {"css_expression"},
                     0.95 * 2.9,
                     false,
                     true,
                     "css_expression",
                     "medium"},
        AnalysisCase{"data_html_base64",
                     "<iframe src=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"></iframe>",
                     "GET",
                     {"dangerous_tag", "data_html_base64_xss"},
                     0.92 * 2.3 + 0.95 * 3.1,
                     true,
                     true,
                     "data_html_base64_xss",
                     "critical"},
        AnalysisCase{"benign_markup", "<p>Hello <b>world</b> <a href=\"/x?y=1\">link</a></p>", "GET", {}, 0, false,
                     false, "", "low"},
        AnalysisCase{"benign_text", "just a search term & more", "GET", {}, 0, false, false, "", "low"},
        AnalysisCase{"blank", "   \t ", "GET", {}, 0, false, false, "", "low"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzeXSSSemantic, EmptyPayloadResolvesNoThresholds) {
  for (const char* p : {"", "  ", "%20%20"}) {
    auto r = AnalyzeXSSSemantic(p, "GET", "/", "", nullptr);
    EXPECT_TRUE(r.Evidence.empty());
    EXPECT_EQ(r.Score, 0);
    EXPECT_EQ(r.Severity, "low");
    EXPECT_EQ(r.BlockThreshold, 0);
    EXPECT_EQ(r.SoftThreshold, 0);
    EXPECT_EQ(r.Normalized, "");
  }
  auto r = AnalyzeXSSSemantic("plain", "GET", "/", "", nullptr);
  EXPECT_EQ(r.BlockThreshold, 3.2);
  EXPECT_EQ(r.SoftThreshold, 1.8);
}

TEST(AnalyzeXSSSemantic, LocationAndContexts) {
  auto r = AnalyzeXSSSemantic("%253Cscript%253Ealert(1)%253C/script%253E", "GET", "/", "query", nullptr);
  for (const auto& e : r.Evidence) {
    EXPECT_EQ(e.Location, "query");
    if (e.Signal == "multi_decode_evasion") {
      EXPECT_EQ(e.Context, "%253Cscript%253Ealert(1)%253C/script%253E");
    } else if (e.Signal == "dangerous_tag") {
      EXPECT_EQ(e.Context, "script");
    } else if (e.Signal == "script_dangerous_js") {
      EXPECT_EQ(e.Context, "alert(1)");
    }
  }
  auto plain = AnalyzeXSSSemantic("<script>var a = 1;</script>", "GET", "/", "", nullptr);
  ASSERT_EQ(plain.Evidence.size(), 2u);
  EXPECT_EQ(plain.Evidence[0].Signal, "script_tag");
  EXPECT_EQ(plain.Evidence[0].Context, "script");
}

TEST(AnalyzeXSSSemantic, PolicyReplacesDefaultsWhole) {
  XSSSemanticPolicy p;  // no risk entries: every method counts 1
  auto r = AnalyzeXSSSemantic("<img src=x onerror=alert(1)>", "POST", "/", "", &p);
  EXPECT_NEAR(r.Score, 2.755, 1e-9);
  EXPECT_EQ(r.BlockThreshold, 3.2);
  EXPECT_EQ(r.SoftThreshold, 1.8);
  p.MethodRisk["POST"] = 2;
  p.MethodRisk["GET"] = 0;
  r = AnalyzeXSSSemantic("<img src=x onerror=alert(1)>", " post ", "/", "", &p);
  EXPECT_NEAR(r.Score, 5.51, 1e-9);
  EXPECT_TRUE(r.Block);
  r = AnalyzeXSSSemantic("<img src=x onerror=alert(1)>", "GET", "/", "", &p);
  EXPECT_NEAR(r.Score, 2.755, 1e-9);  // a factor of 0 counts as 1
}

TEST(ResolveXSSThresholds, EarlyClampAndOverrides) {
  struct {
    const char* name;
    double block, soft;
    std::map<std::string, XSSSemanticThresholds> methods, routes;
    const char* method;
    const char* route;
    double wantBlock, wantSoft;
  } cases[] = {
      {"defaults", 0, 0, {}, {}, "GET", "/", 3.2, 1.8},
      {"soft_above_block", 2.0, 3.0, {}, {}, "GET", "/", 2.0, 2.0},
      {"early_clamp_survives_method_block", 2.0, 3.0, {{"GET", {4.0, 0}}}, {}, "GET", "/", 4.0, 2.0},
      {"method_soft_only", 0, 0, {{"POST", {0, 1.0}}}, {}, " post ", "/", 3.2, 1.0},
      {"lower_case_key_never_found", 0, 0, {{"post", {5, 5}}}, {}, "POST", "/", 3.2, 1.8},
      {"route_prefix_any_case", 0, 0, {}, {{"/API", {6, 2.5}}}, "GET", "/api/v1", 6, 2.5},
      {"empty_route_key", 0, 0, {}, {{"", {6, 2.5}}}, "GET", "/api", 3.2, 1.8},
      {"override_soft_above_block", 0, 0, {{"GET", {0, 9}}}, {}, "GET", "/", 3.2, 3.2},
  };
  for (const auto& c : cases) {
    auto th = resolveXSSThresholds(c.methods, c.routes, c.method, c.route, c.block, c.soft);
    EXPECT_EQ(th.Block, c.wantBlock) << c.name;
    EXPECT_EQ(th.Soft, c.wantSoft) << c.name;
  }
}

TEST(ResolveXSSRiskMultiplier, DefaultsAndFallbacks) {
  const auto& risk = defaultXSSSemanticPolicy.MethodRisk;
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, "GET"), 1);
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, " post"), 1.12);
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, "PUT"), 1.08);
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, "patch"), 1.08);
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, "DELETE"), 1.05);
  EXPECT_EQ(resolveXSSRiskMultiplier(risk, "OPTIONS"), 1);
  EXPECT_EQ(resolveXSSRiskMultiplier({{"GET", -1}}, "GET"), 1);
  EXPECT_EQ(defaultXSSSemanticPolicy.BlockThreshold, 3.2);
  EXPECT_EQ(defaultXSSSemanticPolicy.SoftThreshold, 1.8);
  EXPECT_TRUE(defaultXSSSemanticPolicy.MethodThreshold.empty());
  EXPECT_TRUE(defaultXSSSemanticPolicy.RouteThreshold.empty());
}

TEST(XSSSeverityFromScore, Boundaries) {
  EXPECT_EQ(xssSeverityFromScore(4.0, 3.2), "critical");  // exactly 1.25
  EXPECT_EQ(xssSeverityFromScore(3.2, 3.2), "high");
  EXPECT_EQ(xssSeverityFromScore(1.92, 3.2), "medium");  // exactly 0.6
  EXPECT_EQ(xssSeverityFromScore(1.9, 3.2), "low");
  EXPECT_EQ(xssSeverityFromScore(4.0, 0), "critical");  // unset block: 3.2
}

TEST(XSSSignalToMatchDetail, Mapping) {
  struct {
    const char* signal;
    const char* detail;
  } cases[] = {
      {"script_tag", "script_tag"},
      {"dangerous_tag", "script_tag"},
      {"event_handler", "event_handler"},
      {"dangerous_attribute", "event_handler"},
      {"javascript_uri", "javascript_uri"},
      {"vbscript_uri", "vbscript_uri"},
      {"data_html", "data_html"},
      {"data_html_base64_xss", "data_html"},
      {"data_svg_xss", "data_html"},
      {"data_javascript", "data_javascript"},
      {"script_dangerous_js", "script_dangerous_js"},
      {"script_sink_and_call", "script_dangerous_js"},
      {"script_sink_assignment", "script_dangerous_js"},
      {"script_dangerous_constructor", "script_dangerous_js"},
      {"script_dynamic_import", "script_dangerous_js"},
      {"script_template_injection", "script_dangerous_js"},
      {"event_handler_dangerous_js", "event_handler_dangerous_js"},
      {"event_handler_sink_and_call", "event_handler_dangerous_js"},
      {"event_handler_sink_assignment", "event_handler_dangerous_js"},
      {"style_dangerous_css", "style_dangerous_css"},
      {"css_expression", "style_dangerous_css"},
      {"css_behavior", "style_dangerous_css"},
      {"css_javascript_url", "style_dangerous_css"},
      {"css_vbscript_url", "style_dangerous_css"},
      {"css_data_html_url", "style_dangerous_css"},
      {"css_data_js_url", "style_dangerous_css"},
      {"css_import_dangerous", "style_dangerous_css"},
      {"css_dangerous_pattern", "style_dangerous_css"},
      {" Multi_Decode_Evasion ", "multi_decode_evasion"},
      {"svg_animate_event_injection", "svg_animate_event_injection"},
      {"  ", ""},
      {" SCRIPT_TAG", "script_tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(xssSignalToMatchDetail(c.signal), c.detail) << c.signal;
}

TEST(XSSTables, Counts) {
  EXPECT_EQ(xss_tables::xssDangerousTags.size(), 15u);
  EXPECT_EQ(xss_tables::xssDangerousTags.front(), "script");
  EXPECT_EQ(xss_tables::xssConditionalTags.size(), 11u);
  EXPECT_EQ(xss_tables::xssConditionalTags.front(), "form");
  EXPECT_EQ(xss_tables::xssURIAttributes.size(), 14u);
  EXPECT_EQ(xss_tables::xssURIAttributes.front(), "href");
  EXPECT_EQ(xss_tables::xssDangerousAttributes.size(), 7u);
  EXPECT_EQ(xss_tables::xssDangerousAttributes.front(), "srcdoc");
  EXPECT_EQ(xss_tables::xssEntityReplacements.size(), 48u);
}

}  // namespace
}  // namespace quarn::analyzers
