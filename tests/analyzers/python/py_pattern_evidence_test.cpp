/*
 * Runs four pattern collectors over short texts and compares the signals they report. Each table
 * row carries its own collector as a function pointer, so a single test body serves all of them.
 * Signals are compared as whole ordered lists, which makes an extra, missing, repeated or
 * reordered signal fail the row. Further tests cover the record fields, invalid UTF-8 and the two
 * helpers that judge template expressions and join string pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/python/py_pattern_evidence.h"

namespace quarn::analyzers {
namespace {

using Collector = std::vector<PySemanticEvidence> (*)(std::string_view, std::string_view, std::string_view);

// An empty want list is a real expectation: the collector must report nothing for that text.
struct PatCase {
  const char* name;
  Collector collector;
  std::string text;
  std::vector<std::string> want;
};

// Keeps order and duplicates, so a row such as several_once can prove that three matches of one
// pattern yield one record.
std::vector<std::string> patternSignals(const std::vector<PySemanticEvidence>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.Signal);
  return out;
}

class PyPatternEvidence : public ::testing::TestWithParam<PatCase> {};

// The text also goes in as the raw payload, which only feeds the record's context; PyPatternRecord
// checks that the two are kept apart.
TEST_P(PyPatternEvidence, Signals) {
  const auto& c = GetParam();
  EXPECT_EQ(patternSignals(c.collector(c.text, "payload", c.text)), c.want) << c.text;
}

// Short aliases keep the table rows narrow. Each must keep the three string_view parameters of
// Collector, or the rows no longer compile.
const auto P = collectPyPickleEvidence;
const auto T = collectPySSTIEvidence;
const auto S = collectPySandboxEvidence;
const auto F = collectPyRegexFallback;

// The pickle header is matched as the character U+0080, bytes C2 80, at the very start, so a raw
// 0x80 byte finds nothing; protocol 5 is accepted and 6 is not. Template expressions are graded
// over all matches, so a harmless "{{ a }}" does not hide a later popen, whereas for "${...}" the
// first match alone decides. The comprehension pattern wants the call still open when "for"
// arrives, so "[eval(c) for c in codes]" is not reported. At most four string concatenations are
// tested, which is why 'ev'+'al' counts in fourth place but not in fifth.
const PatCase kPatCases[] = {
    {"header_u0080", P, std::string("\xc2\x80\x02]q\x00."), {"pickle_protocol_header"}},
    {"header_u0080_proto5", P, std::string("\xc2\x80\x05x"), {"pickle_protocol_header"}},
    {"header_raw_byte", P, std::string("\x80\x02]q\x00."), {}},
    {"header_proto6", P, std::string("\xc2\x80\x06x"), {}},
    {"header_not_first", P, std::string("x\xc2\x80\x02"), {}},
    {"v0_os_newline", P, "cos\nsystem\n", {"pickle_v0_import"}},
    {"v0_posix_backslash_n", P, "cposix\\nsystem", {"pickle_v0_import"}},
    {"v0_builtin", P, "c__builtin__\neval", {"pickle_v0_import"}},
    {"reduce", P, "def __REDUCE_EX__(self)", {"pickle_reduce"}},
    {"yaml", P, "!!python/object/apply:os.system", {"yaml_unsafe_deserialize"}},
    {"yaml_safe_tag", P, "!!str hello", {}},
    {"marshal", P, "Marshal.loads(x)", {"marshal_deserialize"}},
    {"several_once", P, "__reduce__ __reduce__ __reduce__", {"pickle_reduce"}},

    {"ssti_arith", T, "{{7*7}}", {"ssti_payload"}},
    {"ssti_config", T, "{{ config.items() }}", {"ssti_payload"}},
    {"ssti_dunder", T, "{{ ''.__class__ }}", {"ssti_payload"}},
    {"ssti_plain", T, "{{ name }}", {"template_expression"}},
    {"filter_only_prints", T, "{{ x|safe }}", {"template_expression"}},
    {"underscore_only_prints", T, "{{ user_name }} {{ url_for('static', filename='a.css') }}", {"template_expression"}},
    {"ssti_reaches_globals", T, "{{ x['__globals__'] }}", {"ssti_active"}},
    {"ssti_attr_filter", T, "{{ x|attr('\\x5f\\x5fclass') }}", {"ssti_active"}},
    {"ssti_crosses_lines", T, "{{ name\n}}", {}},
    {"ssti_word_class", T, "{{ Class }}", {"ssti_active"}},
    {"ssti_later_expression_dangerous", T, "{{ a }} {{ b.popen('id') }}", {"ssti_active"}},
    {"jinja_control_only", T, "{% for x in y %}{% if x %}", {}},
    {"jinja_block", T, "{% for c in x.__class__.__base__.__subclasses__() %}", {"jinja_block_tag"}},
    {"mako_expr", T, "${7*7}", {"mako_expression"}},
    {"mako_import", T, "${__import__('os')}", {"mako_injection", "format_field_dunder"}},
    {"mako_first_match_only", T, "${a} ${self.module}", {"mako_expression"}},
    {"mako_script_call_prints", T, "Report at ${format(d)}", {"mako_expression"}},
    {"mako_self_module", T, "${self.module.cache.util.os.system('id')}", {"mako_injection"}},
    {"format_field", T, "{0.__class__}", {"format_field_dunder"}},

    {"subclass_chain",
     S,
     "().__class__.__bases__[0].__subclasses__()[40]",
     {"subclass_chain", "subclass_index", "literal_dunder_access"}},
    {"builtins_import", S, "__builtins__['__import__']", {"builtins_import"}},
    {"getattr_chain", S, "getattr( getattr(x, 'a'), 'b')", {"getattr_chain"}},
    {"mro_chain", S, "x.__mro__[1].__subclasses__", {"subclass_chain", "mro_chain"}},
    {"comprehension", S, "[eval(c for c in codes)]", {"exec_in_comprehension"}},
    {"comprehension_closed", S, "[eval(c) for c in codes]", {}},
    {"lambda", S, "lambda: os.system('id')", {"lambda_exec_body"}},
    {"lambda_plain", S, "lambda x: x + 1", {}},

    {"concat", F, "'ev'+'al'", {"concat_evasion_function"}},
    {"concat_upper", F, "\"SYS\" + \"TEM\"", {"concat_evasion_function"}},
    {"concat_benign", F, "'he'+'llo'", {}},
    {"concat_fifth_untested", F, "'a'+'b' 'c'+'d' 'e'+'f' 'g'+'h' 'ev'+'al'", {}},
    {"concat_fourth_tested", F, "'a'+'b' 'c'+'d' 'e'+'f' 'ev'+'al'", {"concat_evasion_function"}},
    {"reversed_join", F, "''.join(reversed(s))", {"reversed_join_obfuscation"}},
    {"exec_chr", F, "exec(chr(105))", {"exec_chr_chain"}},
    {"compile_exec", F, "exec(compile(c,'f','exec'))", {"compile_exec"}},
    {"import_call", F, "__import__('os')", {"import_call_chain"}},
    {"env", F, "os.environ", {"env_access"}},
    {"walrus", F, "x := __import__('os')", {"import_call_chain", "walrus_import"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PyPatternEvidence, ::testing::ValuesIn(kPatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Location comes from the second argument and Context from the third, not from the matched text,
// with the tab made a space. The size is asserted first because ev[0] would be out of bounds on an
// empty list. The exact comparison with 2.7 needs Weight to stay a double: the value has no exact
// binary form, so a float would not compare equal.
TEST(PyPatternRecord, Fields) {
  auto ev = collectPySandboxEvidence("lambda: eval(x)", "q", "raw\tpayload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Confidence, 5);
  EXPECT_EQ(ev[0].Weight, 2.7);
  EXPECT_EQ(ev[0].Location, "q");
  EXPECT_EQ(ev[0].Context, "raw payload");
}

// The result must equal that of the ssti_plain row, so the bad byte neither hides the expression
// nor raises its grade.
TEST(PyPatternInvalidUTF8, DotStepsOverBadBytes) {
  // A stray byte inside a template expression must not hide it.
  EXPECT_EQ(patternSignals(collectPySSTIEvidence("{{ a\xff }}", "payload", "")), std::vector<std::string>{"template_expression"});
}

// This helper looks past a line feed inside the braces, unlike the collector, which reports
// nothing for "{{ name\n}}". Letter case is ignored, so CONFIG counts as config.
TEST(PySSTIExprHasDangerous, Scan) {
  EXPECT_TRUE(pySSTIExprHasDangerous("{{ a\n.__init__ }}"));  // crosses lines
  EXPECT_FALSE(pySSTIExprHasDangerous("{{ a }}"));
  EXPECT_FALSE(pySSTIExprHasDangerous("{{ a.b"));
  EXPECT_TRUE(pySSTIExprHasDangerous("{{ CONFIG }}"));
}

// Only the quote that opened a piece closes it; the other kind is content, so "a'b" and 'c"d' join
// to a'bc"d. A piece without a closing quote keeps the rest of the text.
TEST(PyAssembleConcatString, Parts) {
  EXPECT_EQ(pyAssembleConcatString("'ev' + 'al'"), "eval");
  EXPECT_EQ(pyAssembleConcatString("\"a'b\" + 'c\"d'"), "a'bc\"d");
  EXPECT_EQ(pyAssembleConcatString("'open"), "open");
}

}  // namespace
}  // namespace quarn::analyzers
