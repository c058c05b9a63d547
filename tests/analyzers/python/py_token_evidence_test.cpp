/*
 * Checks the evidence drawn from Python tokens instead of raw text. Code is tokenized, split names
 * are merged, and the collector turns the token list into records whose signals are compared in
 * order with each table row. The remaining tests call the argument and string helpers on their
 * own, passing the token index at which a scan begins. Those helpers decide signals such as
 * dynamic_class_creation, so their stopping rules show up in the table as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/python/py_token_evidence.h"
#include "analyzers/python/py_tokenizer.h"

namespace quarn::analyzers {
namespace {

// Merging has to come between the other two steps: without it "ev al(x)" would reach the collector
// as two harmless names. The code is passed once more as the payload, from which the record
// context is cut.
std::vector<PySemanticEvidence> collect(const std::string& code) {
  return collectPyTokenEvidence(mergeAdjacentPyIdents(tokenizePython(code)), "payload", code);
}

std::vector<std::string> tokenSignals(const std::vector<PySemanticEvidence>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.Signal);
  return out;
}

// The wanted list counts repeats: os.system('id') must give command_execution twice, once more
// than a plain popen call.
struct EvCase {
  const char* name;
  std::string code;
  std::vector<std::string> want;
};

class CollectPyTokenEvidence : public ::testing::TestWithParam<EvCase> {};

TEST_P(CollectPyTokenEvidence, Signals) {
  const auto& c = GetParam();
  EXPECT_EQ(tokenSignals(collect(c.code)), c.want) << c.code;
}

const EvCase kEvCases[] = {
    {"eval", "eval(x)", {"code_execution"}},
    {"eval_upper_spaced", "EVAL (x)", {"code_execution"}},
    {"prose", "eval() is dangerous", {}},
    {"word_glued_to_empty_call", "close()d and open()ed", {}},
    {"empty_call_then_new_line", "eval()\nx", {"code_execution"}},
    {"prose_needs_empty_args", "eval(x) is", {"code_execution"}},
    {"bare_word_then_word", "The eval (evaluation) of my work", {}},
    {"bare_word_then_keyword", "eval(x) if y else z", {"code_execution"}},
    {"manual_section", "see systemd.exec(1) for details", {}},
    {"placeholder_arguments", "Popen(...): A class for executing", {}},
    {"method_named_like_builtin", "_m = re.compile(r'x').match; d = json.loads(s)", {}},
    {"builtin_still_counts", "compile(s, 'f', 'exec')", {"code_compilation"}},
    {"method_popen_counts", "x.popen('id')", {"command_execution"}},
    {"obfuscated", "eval(chr(101)+chr(118))", {"code_execution", "eval_obfuscated"}},
    {"obfuscation_scan_stops", "eval(foo(1), chr(2))", {"code_execution"}},
    {"exec_compile",
     "exec(compile(s, 'f', 'exec'))",
     {"code_execution", "eval_obfuscated", "exec_compile", "code_compilation"}},
    {"type_three_args", "type('X', (object,), {})", {"type_manipulation", "dynamic_class_creation"}},
    {"type_one_arg", "type(x)", {"type_manipulation"}},
    {"getattr_dunder", "getattr(x, '__globals__')", {"attribute_access", "getattr_dunder"}},
    {"os_system", "os.system('id')", {"command_execution", "command_execution"}},
    {"os_system_no_call", "os.system", {}},
    {"three_part", "os.path.exists(p)", {"file_probe"}},
    {"three_part_no_call", "os.path.exists[p]", {}},
    {"ctypes_loadlibrary", "ctypes.CDLL.LoadLibrary('x')", {"ffi_load"}},
    {"dunder_attr", "x.__class__", {"class_introspection"}},
    {"dunder_unknown", "x.__foo__", {}},
    {"import_os", "import os", {"os_import"}},
    {"import_chained", "x = 1\nimport os; os.getcwd()", {"os_import", "info_disclosure"}},
    {"import_heads_module", "import os\nimport sys\n\ndef f():\n    return 1\n", {}},
    {"import_after_lines", "def f():\n    pass\nimport socket", {}},
    {"import_cpickle", "import cPickle", {"pickle_import"}},
    {"import_dotted", "import os.path", {"os_import"}},
    {"from_import", "from subprocess import run", {"subprocess_import"}},
    {"from_import_cut", "from os import", {}},
    {"format_injection", "'{0.__class__}'.format(x)", {"format_string_injection"}},
    {"format_bracket", "\"{0['__x']}\".FORMAT(x)", {"format_string_injection"}},
    {"percent_s", "'%s' % x", {"string_format_percent"}},
    {"percent_d", "'%d' % x", {}},
    {"fstring_dunder", "f'{x.__class__}'", {"fstring_injection"}},
    {"fstring_call", "f'{open(p)}'", {"fstring_injection"}},
    {"fstring_import", "F'{IMPORT}'", {"fstring_injection"}},
    {"fstring_plain", "f'hello'", {}},
    {"decorator_eval", "@eval", {"decorator_code_execution"}},
    {"decorator_dotted", "@os.system", {"decorator_command_execution"}},
    {"split_name_merged", "ev al(x)", {"code_execution"}},
    {"dunder_call", "__import__('os')", {"dynamic_import", "dynamic_import"}},
    {"dunder_prose", "__import__() is", {"dynamic_import"}},
    {"empty", "", {}},
};

// The name field becomes part of the test name, so it must be unique in this table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CollectPyTokenEvidence, ::testing::ValuesIn(kEvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The input is 210 bytes long, 10 before the run of z, so the context must be cut to 120. The z
// letters sit in a Python comment, which yields no tokens, and that leaves eval as the one record.
// The decorator part shows that "@os.system" brings a confidence and weight of its own.
TEST(CollectPyTokenEvidenceRecord, FieldsFromRowAndCall) {
  std::string code = "eval(x)\t# " + std::string(200, 'z');
  auto ev = collectPyTokenEvidence(tokenizePython(code), "body", code);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Confidence, 5);
  EXPECT_EQ(ev[0].Weight, 3.5);
  EXPECT_EQ(ev[0].Location, "body");
  EXPECT_EQ(ev[0].Context.size(), 120u);
  EXPECT_EQ(ev[0].Context.substr(0, 10), "eval(x) # ");

  auto deco = collect("@os.system");
  ASSERT_EQ(deco.size(), 1u);
  EXPECT_EQ(deco[0].Confidence, 5);
  EXPECT_EQ(deco[0].Weight, 3.0);
}

// The index must point at the opening parenthesis; if another token is there, or the list ends
// before it, the count is 0. Otherwise it is the number of top-level commas plus one, or 0 for
// empty parentheses: in "type(a, (b, c), {d: e, f: g})" two of the four commas are top level,
// giving 3. An unclosed call is counted up to the end of the tokens.
TEST(PyArgCount, Counts) {
  struct {
    std::string code;
    int want;
  } cases[] = {
      {"type()", 0}, {"type(a)", 1}, {"type(a, b)", 2}, {"type(a, (b, c), {d: e, f: g})", 3},
      {"type(a, b", 2}, {"type(a, [1, 2], x)", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(pyArgCount(tokenizePython(c.code), 1), c.want) << c.code;
  EXPECT_EQ(pyArgCount(tokenizePython("type x"), 1), 0);
  EXPECT_EQ(pyArgCount(tokenizePython("type"), 1), 0);
}

// Index 2 is the first token after the opening parenthesis. The scans do not track depth: the
// first ")" ends them, so "(b)" hides a later compile, while compile under several open calls is
// still found because nothing has closed yet. A string argument needs two underscores in a row,
// and names match in any case.
TEST(PyArgScans, StopAtFirstClosingGroup) {
  auto t = tokenizePython("f(a, (b), compile)");
  EXPECT_FALSE(pyHasCompileArg(t, 2));
  t = tokenizePython("f(g(h(compile)))");
  EXPECT_TRUE(pyHasCompileArg(t, 2));
  t = tokenizePython("f(x, f'{__y}')");
  EXPECT_TRUE(pyHasDunderStringArg(t, 2));
  t = tokenizePython("f(x, '_y')");
  EXPECT_FALSE(pyHasDunderStringArg(t, 2));
  t = tokenizePython("f(x, Bytearray)");
  EXPECT_TRUE(pyHasObfuscationArg(t, 2));
}

// Both helpers take the content of a literal, without prefix or quotes. Plain attribute access
// such as "{0.name}" or "{x.y}" must not count; it takes a double underscore or, in an f-string, a
// listed name, in any case.
TEST(PyStringChecks, FieldAccessAndFString) {
  EXPECT_TRUE(pyStringHasFieldAccess("{0.__class__}"));
  EXPECT_TRUE(pyStringHasFieldAccess("{0['__x']}"));
  EXPECT_TRUE(pyStringHasFieldAccess("{0[\"__x\"]}"));
  EXPECT_FALSE(pyStringHasFieldAccess("{0.name}"));
  EXPECT_TRUE(pyFStringHasDunderOrCall("{Import}"));
  EXPECT_FALSE(pyFStringHasDunderOrCall("{x.y}"));
}

}  // namespace
}  // namespace quarn::analyzers
