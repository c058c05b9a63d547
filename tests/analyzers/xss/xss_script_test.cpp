#include <gtest/gtest.h>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_tables.h"

namespace quarn::analyzers {
namespace {

// Flags in order: dangerous call, sink, constructor, dynamic import, template substitution.
struct ScriptCase {
  const char* name;
  std::string script;
  jsASTResult want;
};

constexpr jsASTResult kNone{};
constexpr jsASTResult kCall{true, false, false, false, false};
constexpr jsASTResult kSink{false, true, false, false, false};
constexpr jsASTResult kCtor{false, false, true, false, false};
constexpr jsASTResult kImport{false, false, false, true, false};
constexpr jsASTResult kTemplate{false, false, false, false, true};

std::ostream& operator<<(std::ostream& os, const ScriptCase& c) { return os << c.name; }

class AnalyzeJSAST : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(AnalyzeJSAST, Flags) {
  const auto& c = GetParam();
  jsASTResult got = analyzeJSAST(c.script);
  EXPECT_EQ(got.hasDangerousCall, c.want.hasDangerousCall) << c.script;
  EXPECT_EQ(got.hasSink, c.want.hasSink) << c.script;
  EXPECT_EQ(got.hasConstructor, c.want.hasConstructor) << c.script;
  EXPECT_EQ(got.hasDynamicImport, c.want.hasDynamicImport) << c.script;
  EXPECT_EQ(got.hasTemplateLiteral, c.want.hasTemplateLiteral) << c.script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeJSAST,
    ::testing::Values(
        ScriptCase{"alert", "alert(1)", kCall}, ScriptCase{"spaced_set_timeout", "setTimeout (f, 1)", kCall},
        ScriptCase{"bare_eval", "eval", kNone}, ScriptCase{"member_call", "document.write('<b>')", kCall},
        ScriptCase{"grouped_callee", "(alert)(1)", kCall}, ScriptCase{"window_eval", "window.eval('1')", kCall},
        ScriptCase{"inner_html_sink", "document.body.innerHTML = location.hash", kSink},
        ScriptCase{"cookie_whole_name", "document.cookie = x", kSink},
        // a bare location assignment navigates the page as window.location does
        ScriptCase{"bare_location", "location = x", kSink}, ScriptCase{"window_location", "window.location = x", kSink},
        ScriptCase{"bare_src_is_a_variable", "src = x", kNone},
        // callees as the engine resolves them
        ScriptCase{"global_object_member", "top.alert(1)", kCall},
        ScriptCase{"string_index", "window['eval']('x')", kCall},
        ScriptCase{"computed_global_index", "self[atob('YWxlcnQ=')](1)", kCall},
        ScriptCase{"computed_local_index", "handlers[name](1)", kNone},
        ScriptCase{"borrowed", "alert.apply(null, [1])", kCall},
        ScriptCase{"comma_grouping", "(0, eval)('x')", kCall},
        ScriptCase{"escaped_identifier", "\\u0061lert(1)", kCall},
        ScriptCase{"braced_escape", "\\u{65}val('x')", kCall},
        ScriptCase{"passed_uncalled", "[1].map(alert)", kCall},
        ScriptCase{"assigned_uncalled", "onerror = alert", kCall},
        ScriptCase{"named_but_unused", "var fn = alert", kNone},
        ScriptCase{"function_without_new", "Function('x')()", kCtor},
        ScriptCase{"constructor_chain", "[].constructor.constructor('x')()", kCtor},
        ScriptCase{"method_named_like_a_global", "dialog.alert('saved')", kCall},
        ScriptCase{"ordinary_method", "list.push(1)", kNone},
        ScriptCase{"compound_assignment", "el.innerHTML += x", kSink},
        ScriptCase{"logical_assignment", "el.src ?\?= x", kSink},
        ScriptCase{"inner_text_parses", "el.innerText = x", kNone},
        ScriptCase{"inner_text_fragment", "el.innerText = (", kSink},
        ScriptCase{"property_name", "x = {innerHTML: 1}", kCall},
        ScriptCase{"quoted_property_name", "x = {'eval': 1}", kCall},
        ScriptCase{"computed_property_name", "x = {['eval']: 1}", kNone},
        ScriptCase{"method_name", "class A { alert() {} }", kCall},
        ScriptCase{"new_function", "new Function('return 1')", kCtor},
        ScriptCase{"new_grouped_function", "new (Function)('return 1')", kCtor},
        ScriptCase{"new_function_any_case", "new FUNCTION('x')", kCtor},
        ScriptCase{"dynamic_import", "import('./m.js')", kImport},
        ScriptCase{"template_substitution", "let a = `x${y}`", kTemplate},
        ScriptCase{"template_plain", "let a = `xy`", kNone},
        ScriptCase{"sink_method_call", "el.insertAdjacentHTML('beforeend', s)", kSink},
        ScriptCase{"fragment_call", "alert(1", kCall},
        ScriptCase{"fragment_constructor", "x = new function(", kCtor},
        ScriptCase{"fragment_import", "import (x", kImport},
        ScriptCase{"fragment_bracket_sink", "x[\"innerhtml\"] = (", kSink},
        ScriptCase{"fragment_template_never", "`${alert(1)", kCall},
        ScriptCase{"empty", "   ", kNone}, ScriptCase{"plain_text", "hello world", kNone},
        ScriptCase{"everything",
                   "alert(1); a.innerHTML = 1; new Function('x'); import('y'); `${z}`",
                   jsASTResult{true, true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzeJSASTLimits, OverLongScriptGivesNoFlags) {
  std::string body = "alert(1);" + std::string(kXSSScriptMax - 9, ' ');
  body.replace(body.size() - 1, 1, ";");
  ASSERT_EQ(body.size(), kXSSScriptMax);
  EXPECT_TRUE(analyzeJSAST(body).hasDangerousCall);
  std::string over = body + ";";
  EXPECT_EQ(analyzeJSAST(over), kNone);
  // trimming happens before the size check
  EXPECT_TRUE(analyzeJSAST("  \n" + body + "\n ").hasDangerousCall);
}

TEST(AnalyzeJSASTLimits, DeepNestingAndLongChainsStayOnTheHeap) {
  std::string parens = std::string(100000, '(') + "alert(1)" + std::string(100000, ')');
  EXPECT_TRUE(analyzeJSAST(parens).hasDangerousCall);
  std::string chain = "a";
  for (int i = 0; i < 40000; ++i) chain += ".b";
  EXPECT_TRUE(analyzeJSAST(chain + ".innerHTML = 1").hasSink);
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(analyzeJSAST(arrays), kNone);
}

TEST(ScriptHelpers, StripParensAndAssignOps) {
  EXPECT_EQ(stripParens("((function))"), "function");
  EXPECT_EQ(stripParens("( (a) )"), "a");
  EXPECT_EQ(stripParens("(a)(b)"), "a)(b");
  EXPECT_EQ(stripParens("("), "(");
  for (const char* op : {"=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "^=", "|=", "&&=",
                         "||=", "?\?="})
    EXPECT_TRUE(isAssignOp(op)) << op;
  for (const char* op : {"==", "===", "!=", "<=", ">=", "=>", "+"}) EXPECT_FALSE(isAssignOp(op)) << op;
}

TEST(ScriptTables, CountsAndFlags) {
  EXPECT_EQ(xss_tables::jsDangerousCalls.size(), 31u);
  EXPECT_EQ(xss_tables::jsDangerousCalls.front().Name, "eval");
  EXPECT_EQ(xss_tables::jsSinks.size(), 22u);
  EXPECT_EQ(xss_tables::jsSinks.front().Name, "innerhtml");
  int falses = 0;
  for (const auto& s : xss_tables::jsSinks)
    if (!s.Flag) {
      ++falses;
      EXPECT_EQ(s.Name, "innertext");
    }
  EXPECT_EQ(falses, 1);
  EXPECT_EQ(xss_tables::jsFunctionConstructors.size(), 3u);
  EXPECT_EQ(xss_tables::cssDangerousPatterns.size(), 14u);
  EXPECT_EQ(xss_tables::cssDangerousPatterns[13], "@import ");
  EXPECT_EQ(xss_tables::cssDangerousPatterns[6], "url(\"javascript:");
}

}  // namespace
}  // namespace quarn::analyzers
