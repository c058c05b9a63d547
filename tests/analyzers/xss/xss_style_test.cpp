/*
 * Checks which signal name the CSS analysis returns for a style text, where an empty string means
 * no signal. One parameterized test runs the parser stage alone and then the complete answer on
 * the same input, so a row with an empty parser answer and a non-empty whole answer shows the text
 * stage at work. Separate tests cover the length limit, deeply nested parentheses and the
 * classification of single URL tokens.
 */
#include <gtest/gtest.h>

#include "analyzers/xss/xss_analyzer.h"

namespace quarn::analyzers {
namespace {

struct StyleCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::string style;
  std::string_view byParser;  // the parser stage's answer
  std::string_view whole;     // cssSemanticDetail's answer
};

class CSSSemanticDetail : public ::testing::TestWithParam<StyleCase> {};

TEST_P(CSSSemanticDetail, Signal) {
  const auto& c = GetParam();
  // Checked on its own because the text stage could supply the whole answer and hide a parser
  // stage that no longer finds the signal.
  EXPECT_EQ(cssSemanticDetailByParser(c.style), c.byParser) << c.style;
  EXPECT_EQ(cssSemanticDetail(c.style), c.whole) << c.style;
}

// In "color red; width: expression(1)" the first declaration lacks its colon, and the parser stage
// then gives no answer for the valid one after it either. The quoted URL reaches the analyzer as
// java\script:x, where the CSS escape \s reads as a plain s.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSSSemanticDetail,
    ::testing::Values(
        StyleCase{"expression", "width: expression(alert(1))", "css_expression", "css_expression"},
        StyleCase{"behavior_name", "behavior: url(x.htc)", "css_behavior", "css_behavior"},
        StyleCase{"moz_binding", "-MOZ-BINDING : url(x.xml#y)", "css_behavior", "css_behavior"},
        // the unquoted url holds "(" and so is a bad url for the tokenizer; the text stage finds it
        StyleCase{"javascript_url_call", "background:url(javascript:alert(1))", "", "css_javascript_url"},
        StyleCase{"javascript_url", "background:url(javascript:alert`1`)", "css_javascript_url", "css_javascript_url"},
        StyleCase{"quoted_javascript_url", "background:url('java\\script:x')", "css_javascript_url",
                  "css_javascript_url"},
        StyleCase{"vbscript_string", "background-image: \"vbscript:x\"", "css_vbscript_url", "css_vbscript_url"},
        StyleCase{"data_html_url", "background:url(data:text/html,xyz)", "css_data_html_url", "css_data_html_url"},
        StyleCase{"data_js_url", "background:url( data:application/javascript,x )", "css_data_js_url",
                  "css_data_js_url"},
        StyleCase{"custom_property", "--x: url(javascript:void0)", "css_javascript_url", "css_javascript_url"},
        StyleCase{"plain", "color: red", "", ""},
        StyleCase{"plain_many", "color: red; margin: 0 auto; font: 12px/1.5 sans-serif", "", ""},
        StyleCase{"import_http", "@import url(http://evil.example/x.css);", "css_import_dangerous",
                  "css_import_dangerous"},
        StyleCase{"import_https_string", "@import \"https://evil.example/x.css\";", "css_import_dangerous",
                  "css_import_dangerous"},
        StyleCase{"import_protocol_relative", "@IMPORT '//evil.example/x.css'", "css_import_dangerous",
                  "css_import_dangerous"},
        StyleCase{"import_javascript", "@import url(\"javascript:x\");", "css_import_dangerous",
                  "css_import_dangerous"},
        StyleCase{"import_relative", "@import 'local.css';", "", "css_import_dangerous"},
        StyleCase{"selector_sheet", "a { background: url(javascript:x) }", "", "css_javascript_url"},
        StyleCase{"error_then_signal", "color red; width: expression(1)", "", "css_expression"},
        StyleCase{"blank", "  \n ", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CSSSemanticDetailLimits, OverLongStyleGivesNoSignal) {
  // The declaration is 21 characters long, so the padding brings the text to exactly kXSSStyleMax,
  // a length that must still give a signal.
  std::string style = "width: expression(1);" + std::string(kXSSStyleMax - 21, ' ');
  // Ending in a semicolon keeps the text at the full limit even after trimming.
  style.back() = ';';
  ASSERT_EQ(style.size(), kXSSStyleMax);
  EXPECT_EQ(cssSemanticDetail(style), "css_expression");
  EXPECT_EQ(cssSemanticDetail(style + "x"), "");
  // Outer blanks do not count toward the limit: these four extra characters keep the signal, while
  // the single x above loses it.
  EXPECT_EQ(cssSemanticDetail("  " + style + "  "), "css_expression");
}

TEST(CSSSemanticDetailLimits, DeepNestingParsesWithoutRecursion) {
  // The parentheses are never closed, so the url sits 60000 levels deep; a parser that called
  // itself per level would need as many stack frames.
  std::string style = "x: " + std::string(60000, '(') + " url(javascript:a)";
  EXPECT_EQ(cssSemanticDetailByParser(style), "css_javascript_url");
}

TEST(CSSDangerousURLDetail, Classifies) {
  struct {
    const char* token;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"url(javascript:x)", "css_javascript_url"},
      {"  URL( \" j a v a s c r i p t : x \" )", "css_javascript_url"},
      {"'vbscript:x'", "css_vbscript_url"},
      {"data:text/html;base64,xx", "css_data_html_url"},
      {"data:text/javascript,x", "css_data_js_url"},
      {"data:application/javascript,x", "css_data_js_url"},
      {"data:image/png;base64,xx", ""},
      {"url(x.png)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cssDangerousURLDetail(c.token), c.want) << c.token;
  // Blanks and backslashes are dropped, while a byte that is not valid UTF-8 becomes U+FFFD, three
  // bytes long, instead of vanishing.
  EXPECT_EQ(compactCSSURL("a \t\n\f\r\\b"), "ab");
  EXPECT_EQ(compactCSSURL("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace quarn::analyzers
