/*
 * Tests how script text is judged. analyzeJSAST is checked flag by flag over a table of scripts,
 * then at its size limit and on very deep input; analyzeJSProgram is called repeatedly with the
 * same scripts to show that remembered answers do not mix. Small helpers and the lookup tables are
 * checked directly. The last tests hold xssLiteralCannotContinue against the JavaScript parser,
 * since a literal it rules out must be one the parser rejects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "parsers/javascript/javascript.h"
#include "support/test_support.h"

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

// GoogleTest prints a failing parameter through this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ScriptCase& c) { return os << c.name; }

class AnalyzeJSAST : public ::testing::TestWithParam<ScriptCase> {};

// The flags are compared one at a time so that a failure names the flag that differs.
TEST_P(AnalyzeJSAST, Flags) {
  const auto& c = GetParam();
  jsASTResult got = analyzeJSAST(c.script);
  EXPECT_EQ(got.hasDangerousCall, c.want.hasDangerousCall) << c.script;
  EXPECT_EQ(got.hasSink, c.want.hasSink) << c.script;
  EXPECT_EQ(got.hasConstructor, c.want.hasConstructor) << c.script;
  EXPECT_EQ(got.hasDynamicImport, c.want.hasDynamicImport) << c.script;
  EXPECT_EQ(got.hasTemplateLiteral, c.want.hasTemplateLiteral) << c.script;
}

// A script that parses is judged by its structure, one that does not by its text, and the two can
// differ: "el.innerText = x" gives nothing, while the unfinished "el.innerText = (" counts as a
// sink. A dangerous name need not be called: passing it on, assigning it to a handler or using it
// as a property name sets the call flag, but "var fn = alert" does not. A computed index counts on
// a global object such as self, not on a local one such as handlers.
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

// Scripts met again are answered from memory: each must still get its own flags, also when
// many alternate and share a place in it, and whether or not they parse.
TEST(AnalyzeJSProgramMemo, RepeatedScriptsKeepTheirOwnFlags) {
  std::vector<std::string> scripts;
  // Each turn adds a script with a call, a harmless one and one that does not parse, so script i
  // starts at index 3 * i.
  for (int i = 0; i < 100; ++i) {
    scripts.push_back("alert(" + std::to_string(i) + ")");
    scripts.push_back("x" + std::to_string(i) + " = 1");
    scripts.push_back("el.innerHTML = (" + std::to_string(i));
  }
  // These two sit at indexes 300 and 301 and differ only in the blanks around them.
  scripts.push_back("new Function('x')");
  scripts.push_back(" new Function('x') ");
  scripts.push_back("import('./m.js')");
  // Several hundred blanks before the call give a long text whose meaningful part is short.
  scripts.push_back(std::string(600, ' ') + "alert(1)");
  std::vector<std::optional<jsASTResult>> first;
  // The first answers serve as the reference for the repeated calls below.
  for (const auto& s : scripts) first.push_back(analyzeJSProgram(s));
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < scripts.size(); ++k) {
      // Round 0 goes backwards. Round 1 moves in steps of 7, which shares no factor with the 304
      // scripts, so each index is still visited exactly once but in a mixed order.
      size_t i = round == 0 ? scripts.size() - 1 - k : (k * 7) % scripts.size();
      EXPECT_EQ(analyzeJSProgram(scripts[i]), first[i]) << scripts[i];
    }
  }
  // The rounds above only prove that answers stay the same; these lines fix what they must be for
  // "alert(0)", "x0 = 1" and "el.innerHTML = (0".
  EXPECT_EQ(first[0], (jsASTResult{true, false, false, false, false}));
  EXPECT_EQ(first[1], jsASTResult{});
  // A script that does not parse gives no value at all, which differs from a parsed script with no
  // flags set.
  EXPECT_EQ(first[2], std::nullopt);
  EXPECT_EQ(first[300], first[301]);
}

TEST(AnalyzeJSASTLimits, OverLongScriptGivesNoFlags) {
  std::string body = "alert(1);" + std::string(kXSSScriptMax - 9, ' ');
  // The text must end in a character that trimming keeps. Otherwise the padding would be cut off
  // before the size check and the body would be far below the limit.
  body.replace(body.size() - 1, 1, ";");
  ASSERT_EQ(body.size(), kXSSScriptMax);
  EXPECT_TRUE(analyzeJSAST(body).hasDangerousCall);
  std::string over = body + ";";
  // One byte over the limit gives no flags even though the script starts with a call to alert.
  EXPECT_EQ(analyzeJSAST(over), kNone);
  // trimming happens before the size check
  EXPECT_TRUE(analyzeJSAST("  \n" + body + "\n ").hasDangerousCall);
}

TEST(AnalyzeJSASTLimits, DeepNestingAndLongChainsStayOnTheHeap) {
  // Code that used one stack frame per nesting level would risk overflowing on 100000 of them. The
  // text must also stay within kXSSScriptMax, or the result would be empty for that reason
  // instead.
  std::string parens = std::string(100000, '(') + "alert(1)" + std::string(100000, ')');
  EXPECT_TRUE(analyzeJSAST(parens).hasDangerousCall);
  std::string chain = "a";
  for (int i = 0; i < 40000; ++i) chain += ".b";
  // The sink is the last link of a chain of 40000 members, so it is missed if the chain is given
  // up part of the way.
  EXPECT_TRUE(analyzeJSAST(chain + ".innerHTML = 1").hasSink);
  std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  // Pure nesting has no name to report, so the answer is empty; what counts is that the call
  // returns.
  EXPECT_EQ(analyzeJSAST(arrays), kNone);
}

TEST(ScriptHelpers, StripParensAndAssignOps) {
  EXPECT_EQ(stripParens("((function))"), "function");
  EXPECT_EQ(stripParens("( (a) )"), "a");
  // Only the first and last characters are looked at, not whether they belong together, so two
  // separate groups lose their outer parentheses.
  EXPECT_EQ(stripParens("(a)(b)"), "a)(b");
  // A single character cannot be both the opening and the closing parenthesis, so it is kept.
  EXPECT_EQ(stripParens("("), "(");
  for (const char* op : {"=", "+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "^=", "|=", "&&=",
                         "||=", "?\?="})
    EXPECT_TRUE(isAssignOp(op)) << op;
  // These contain or resemble an assignment but store nothing, so looking for a '=' would not be
  // enough.
  for (const char* op : {"==", "===", "!=", "<=", ">=", "=>", "+"}) EXPECT_FALSE(isAssignOp(op)) << op;
}

TEST(ScriptTables, CountsAndFlags) {
  // An entry added to or removed from a table changes its size and fails here, so the counts must
  // be updated along with the tables.
  EXPECT_EQ(xss_tables::jsDangerousCalls.size(), 31u);
  EXPECT_EQ(xss_tables::jsDangerousCalls.front().Name, "eval");
  EXPECT_EQ(xss_tables::jsSinks.size(), 22u);
  EXPECT_EQ(xss_tables::jsSinks.front().Name, "innerhtml");
  int falses = 0;
  // innertext is the one sink whose flag is off, and the one the cases above report in a fragment
  // but not in a script that parses.
  for (const auto& s : xss_tables::jsSinks)
    if (!s.Flag) {
      ++falses;
      EXPECT_EQ(s.Name, "innertext");
    }
  EXPECT_EQ(falses, 1);
  EXPECT_EQ(xss_tables::jsFunctionConstructors.size(), 3u);
  EXPECT_EQ(xss_tables::cssDangerousPatterns.size(), 14u);
  // The trailing blank is part of the pattern.
  EXPECT_EQ(xss_tables::cssDangerousPatterns[13], "@import ");
  EXPECT_EQ(xss_tables::cssDangerousPatterns[6], "url(\"javascript:");
}

// A value printed into a script string literal is parsed only when the literal it closes can
// go on as code; a line break inside it, or a word, number or literal right after it, cannot.
TEST(ScriptLiteral, CannotContinue) {
  struct Case {
    std::string text;
    char quote;
    bool want;
  };
  // Each text is taken to stand right after an opening quote. In the first case the literal then
  // ends at the quote before customer, leaving a word directly after a closed string, which no
  // program allows. The words in and instanceof are the exceptions, because they are operators.
  const Case cases[] = {
      // a word, a number or another literal after the closed literal
      {R"({"customer":{"name":"Ada"}})", '"', true},
      {R"(He said "x = 5" and 'y = 6')", '"', true},
      {"It's style=\"casual\" day", '\'', true},
      {"a\" 5 + alert(1)", '"', true},
      {"a\"'b'+alert(1)", '"', true},
      {"a\"\t  $x(1)", '"', true},
      // the page's closing quote right after the value's
      {"a=(b)\"", '"', true},
      // escaped quotes stay inside the literal
      {R"(a\"b" c)", '"', true},
      {R"(a\"b"+alert(1)//)", '"', false},
      // a line break the literal cannot hold
      {"/api/orders\n{\"q\":\"v\"}", '"', true},
      {"/api/orders\r\n  x", '"', true},
      // code that may follow
      {"\";alert(document.cookie)//", '"', false},
      {"'-alert(1)-'", '\'', false},
      {"a\" in window && alert(1)//", '"', false},
      {"a\" instanceof Object || alert(1)//", '"', false},
      {"a\"`x`", '"', false},
      {"a\".length", '"', false},
      {"a\"(1)", '"', false},
      // what a parse must decide: blanks, a comment or the quote after a line break, escapes
      // of line breaks and of bytes past ASCII, words that go on past ASCII
      {"a\n\"+alert(1)//", '"', false},
      {"a\n/*x*/\"", '"', false},
      {"a\\\nb\" c", '"', false},
      {"a\\\xc3\xa9\" c", '"', false},
      {"a\" b\xc3\xa9", '"', false},
      {"a\" in\\u0061", '"', false},
      // no closing quote of its own
      {"plain words", '"', false},
      {R"(a\")", '"', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xssLiteralCannotContinue(c.text, c.quote), c.want) << c.text;
    std::string program = std::string("x=") + c.quote + c.text + c.quote;
    // Only true is a claim about the parser. False means that a parse has to decide, and the
    // program may go either way: "plain words" simply forms a complete string.
    if (c.want) {
      EXPECT_FALSE(parsers::javascript::Parse(program).Ok()) << program;
    }
  }
}

// Empty lines are dropped. A path that cannot be opened gives an empty list, not an error.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Over attacks of every class, honest texts and the documents built from them, every literal
// judged unable to continue is one the parser rejects: skipping its parse changes no verdict.
TEST(ScriptLiteral, SkippedParsesAllFail) {
  std::vector<std::string> texts;
  for (const char* list : {"attacks_xss.txt", "attacks_sql.txt", "attacks_cmd.txt", "attacks_php.txt",
                           "attacks_java.txt", "attacks_python.txt", "honest_adversarial.txt", "honest_sql_like.txt",
                           "search_queries.txt"})
    for (auto& l : linesOf(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/quality/" + list)) texts.push_back(l);
  for (auto& l : linesOf(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/cmd/benign_sentences.txt")) texts.push_back(l);
  const std::filesystem::path wfuzz = "/usr/share/wfuzz/wordlist/Injections";
  // Must come before the directory is listed, because the iterator's constructor throws if the
  // directory cannot be opened.
  QUARN_REQUIRE_PEER(access(wfuzz.c_str(), R_OK) == 0, "Debian wfuzz word lists missing");
  for (const auto& f : std::filesystem::directory_iterator(wfuzz))
    for (auto& l : linesOf(f.path())) texts.push_back(l);
  // The count is taken before the loop because the loop appends to the same vector; testing
  // against texts.size() would never end. Afterwards the vector holds three entries for each
  // original text.
  const size_t n = texts.size();
  for (size_t i = 0; i < n; ++i) {
    // as JSON bodies and whole inputs carry them: a path line, then the document
    texts.push_back(R"({"q":")" + texts[i] + R"(","page":2})");
    texts.push_back("/api/orders\n" + texts[i]);
  }
  for (const auto& t : texts) {
    // Each text is tried inside both kinds of literal, since a quote that closes one is an
    // ordinary character in the other.
    for (char quote : {'"', '\''}) {
      // Literals that may continue are passed over: for them the parser has the say, and nothing
      // is claimed about its answer.
      if (!xssLiteralCannotContinue(t, quote)) continue;
      std::string program = std::string("x=") + quote + t + quote;
      EXPECT_FALSE(parsers::javascript::Parse(program).Ok()) << program;
    }
  }
}

}  // namespace
}  // namespace quarn::analyzers
