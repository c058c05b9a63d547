/*
 * Checks the three collectors that work on plain text without a token list: serialized data,
 * template syntax and the regex fallback. A row names its collector, collect() calls it, and
 * Signals() reduces the records to names. The whole list is compared, so an extra, missing or
 * reordered signal fails the row. The remaining tests read the fields of a record and call two
 * helpers directly, one judging template expressions and one joining quoted strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/php/php_evidence.h"
#include "php_test_util.h"

namespace quarn::analyzers {
namespace {

using testutil::Signals;

enum class Collector { Serialization, Template, Fallback };

struct PatternCase {
  const char* name;
  Collector collector;
  std::string input;
  std::vector<std::string> want;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PHPPatternEvidence : public ::testing::TestWithParam<PatternCase> {};

// The same string goes in as scanned text and as third argument, so the table can't show which of
// the two a collector read.
std::vector<PHPSemanticEvidence> collect(Collector c, const std::string& text) {
  switch (c) {
    // No default label, so compilers that check enum switches can point here when a collector is
    // added.
    case Collector::Serialization: return collectPHPSerializationEvidence(text, "payload", text);
    case Collector::Template: return collectPHPTemplateEvidence(text, "payload", text);
    case Collector::Fallback: return collectPHPRegexFallback(text, "payload", text);
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return {};
}

TEST_P(PHPPatternEvidence, Signals) {
  const auto& c = GetParam();
  // Some signals replace others instead of adding to them. An object inside an array reports
  // serialized_object without serialized_array, and an active template expression reports
  // template_injection_active without template_expression.
  EXPECT_EQ(Signals(collect(c.collector, c.input)), c.want);
}

constexpr auto S = Collector::Serialization;
constexpr auto T = Collector::Template;
constexpr auto F = Collector::Fallback;

const PatternCase kPatternCases[] = {
    {"object", S, R"(O:8:"stdClass":0:{})", {"serialized_object"}},
    {"array", S, R"(a:1:{i:0;s:1:"x";})", {"serialized_array"}},
    {"object_and_array", S, R"(a:1:{i:0;O:8:"stdClass":0:{}})", {"serialized_object"}},
    {"magic_method", S, R"(O:1:"A":1:{s:10:"__destruct";})", {"serialized_object", "magic_method_in_serialized"}},
    {"magic_method_without_object", S, "__destruct a:1:{", {"serialized_array"}},
    {"pop_chain_one_line", S, R"(O:1:"A":1:{s:1:"x";O:1:"B":0:{}})", {"serialized_object", "pop_chain"}},
    {"two_objects_two_lines", S, "O:1:\"A\":0:{}\nO:1:\"B\":0:{}", {"serialized_object"}},
    {"gadget", S, R"(O:40:"Monolog\Handler\SyslogUdpHandler":1:{})", {"serialized_object", "gadget_chain_class"}},
    {"gadget_case_sensitive", S, R"(O:9:"monolog\x":0:{})", {"serialized_object"}},
    {"gadget_second_object", S, R"(O:1:"A":0:{} O:16:"SplObjectStorage":0:{})",
     {"serialized_object", "pop_chain", "gadget_chain_class"}},
    {"plain_text", S, "hello", {}},
    {"ssti_arith", T, "{{7*7}}", {"ssti_payload"}},
    {"ssti_class", T, "{{ ''.__class__ }}", {"ssti_payload"}},
    {"expression", T, "{{ name }}", {"template_expression"}},
    {"attribute_only_prints", T, "{{ user.name }}", {"template_expression"}},
    {"filters_only_print", T, "{{ a }} {{ b|upper }} {{ items[0] }} {{ path('home') }}", {"template_expression"}},
    {"active_second_pair", T, "{{ a }} {{ _self.env.getFilter('id') }}", {"template_injection_active"}},
    {"active_callable_filter", T, "{{ ['id']|filter('system') }}", {"template_injection_active"}},
    {"active_dunder", T, "{{ x.__init__ }}", {"template_injection_active"}},
    {"control_block_tag", T, "{% if x %}{% for p in posts %}", {}},
    {"block_tag", T, "{% set c = _self.env %}", {"twig_block_tag"}},
    {"blade", T, "@PHP echo 1; @endphp", {"blade_php_directive"}},
    {"blade_raw", T, "{!! $x !!}", {"blade_raw_output"}},
    {"smarty_php", T, "{php}echo 1;{/php}", {"smarty_php_tag"}},
    {"smarty_literal", T, "{LITERAL}", {"smarty_literal"}},
    {"no_braces", T, "hello @ world", {}},
    {"script_tag", F, "<script language=\"php\">echo 1;</script>", {"php_script_tag"}},
    {"preg_eval", F, "preg_replace('/.*/e', $_GET['c'], '')", {"preg_replace_eval"}},
    {"concat", F, "'sys'.'tem'", {"concat_evasion_function"}},
    {"concat_underscore", F, "'shell_'.'exec'", {}},
    {"concat_fourth_match", F, "'a'.'b' 'c'.'d' 'e'.'f' 'ev'.'al'", {"concat_evasion_function"}},
    {"concat_fifth_match_ignored", F, "'a'.'b' 'c'.'d' 'e'.'f' 'g'.'h' 'ev'.'al'", {}},
    {"interpolation_call", F, "${system('id')}", {"complex_variable_interpolation"}},
    {"interpolation_after_plain_ones", F, "${a} ${b} {${phpinfo()}}", {"complex_variable_interpolation"}},
    {"interpolation_plain_variable", F, "${x} ${name}_SRCS ${var:-string}", {}},
    {"filter_chain", F, "php://filter/convert.base64-encode/resource=index", {"php_filter_chain"}},
    {"input", F, "php://input", {"php_input_wrapper"}},
    {"phar", F, "PHAR://x", {"phar_wrapper"}},
    {"data", F, "data://text/plain;base64,PD9w", {"data_wrapper_php"}},
    {"expect", F, "expect://id", {"expect_wrapper"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PHPPatternEvidence, ::testing::ValuesIn(kPatternCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The name has 32 characters while the text declares 40, so the match does not depend on the
// declared length.
TEST(PHPSerializationEvidence, GadgetContextIsClassName) {
  const std::string text = R"(O:40:"Monolog\Handler\SyslogUdpHandler":1:{})";
  auto ev = collectPHPSerializationEvidence(text, "payload", text);
  // Stops the test before ev[1] is read if a record is missing.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Context, R"(Monolog\Handler\SyslogUdpHandler)");
  EXPECT_EQ(ev[1].Confidence, 5);
  EXPECT_EQ(ev[1].Weight, 3.5);
  // The object record quotes the payload, while the gadget record narrows its context to the class
  // name.
  EXPECT_EQ(ev[0].Context, text);
}

// Attributes, subscripts, simple filters and calls such as url('x') count as printing. Text
// outside the braces is ignored, and a pair that isn't closed gives false.
TEST(PHPTemplateDangerousExpr, OnlyExpressionsThatReachFurther) {
  EXPECT_FALSE(phpTemplateHasDangerousExpr("{{ a }}"));
  EXPECT_FALSE(phpTemplateHasDangerousExpr("{{ a[0] }} {{ a.b|upper }} {{ url('x') }}"));
  EXPECT_FALSE(phpTemplateHasDangerousExpr("{{ self"));
  EXPECT_FALSE(phpTemplateHasDangerousExpr("system {{ a }} ."));
  // The second pair decides here, so the search has to go on after a harmless first one. Case is
  // ignored, both for SELF and for a function name passed to a filter.
  EXPECT_TRUE(phpTemplateHasDangerousExpr("{{a}}{{ SELF }}"));
  EXPECT_TRUE(phpTemplateHasDangerousExpr("{{ x|map('PassThru') }}"));
}

TEST(PHPAssembleConcat, JoinsQuotedParts) {
  EXPECT_EQ(phpAssembleConcatString(R"('sys' . "tem")"), "system");
  // Only the enclosing quotes are dropped; a double quote inside a single-quoted part is kept as
  // text.
  EXPECT_EQ(phpAssembleConcatString(R"('a"b'.'c')"), "a\"bc");
}

}  // namespace
}  // namespace quarn::analyzers
