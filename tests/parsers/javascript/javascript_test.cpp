/*
 * Tests the JavaScript parser: which texts it accepts, which node kinds and fields its trees
 * offer, how it limits large or slow input, and how it behaves across threads. The last test sends
 * a list of programs to acorn through node and compares the verdicts one by one, with the known
 * differences marked in the list.
 */
#include "parsers/javascript/javascript.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace quarn::parsers::javascript {
namespace {

TEST(JavaScriptParse, OkAndNodeKinds) {
  auto p = Parse("import('./m.js'); el.innerHTML = `a${b}`; new (Function)('x'); x ?\?= {innerHTML: 1}");
  ASSERT_TRUE(p.Ok());
  std::vector<std::string> kinds;
  TSTreeCursor c = ts_tree_cursor_new(p.Root());
  bool more = true;
  // Walks the tree in pre-order without recursion: down to the first child, else to the next
  // sibling, else up until an ancestor has one. Failing to go up means the root is reached and the
  // walk ends.
  while (more) {
    kinds.emplace_back(treesitter::NodeType(ts_tree_cursor_current_node(&c)));
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        more = false;
        break;
      }
    }
  }
  // The cursor owns memory of its own and must be freed by hand.
  ts_tree_cursor_delete(&c);
  for (const char* k : {"call_expression", "import", "assignment_expression", "member_expression",
                        "template_substitution", "new_expression", "parenthesized_expression",
                        "augmented_assignment_expression", "pair", "property_identifier"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
  }
  EXPECT_FALSE(Parse("alert(1").Ok());
  EXPECT_FALSE(Parse("x = {").Ok());
  EXPECT_TRUE(Parse("").Ok());
}

// The first named child of the program is the statement, and its first named child is the
// assignment. An unknown field name gives a null node, which callers can test for.
TEST(JavaScriptParse, FieldsAndTexts) {
  std::string_view src = "document.body.innerHTML = x";
  auto p = Parse(src);
  TSNode stmt = ts_node_named_child(p.Root(), 0);
  TSNode assign = ts_node_named_child(stmt, 0);
  EXPECT_EQ(treesitter::NodeType(assign), "assignment_expression");
  EXPECT_EQ(p.Text(Field(assign, "left")), "document.body.innerHTML");
  EXPECT_EQ(p.Text(Field(Field(assign, "left"), "property")), "innerHTML");
  EXPECT_TRUE(ts_node_is_null(Field(assign, "nothing")));
}

TEST(JavaScriptParse, HostileInputIsBounded) {
  std::string big;
  while (big.size() <= kMaxSourceBytes) big += "f(1);";
  EXPECT_FALSE(Parse(big).Ok());  // valid, but past what the runtime can free safely
  // 8000 is a multiple of the 5 bytes of "f(1);", so the cut leaves 1600 whole statements and the
  // text stays valid.
  big.resize(8000);
  EXPECT_TRUE(Parse(big).Ok());
  // error trees of this size used to corrupt the heap when freed
  EXPECT_FALSE(Parse(std::string(kMaxSourceBytes, '(')).Ok());
  // slow error recovery ends at the budget
  std::string slow;
  while (slow.size() < 30000) slow += "!!,";
  EXPECT_FALSE(Parse(slow).Ok());
  // the parser is usable again afterwards
  EXPECT_TRUE(Parse("alert(1)").Ok());
}

// Each round parses a valid and a broken text, so a failed parse must not affect the next one on
// that thread. The counter is shared and therefore atomic; 4 threads with 200 rounds each give
// 800.
TEST(JavaScriptParse, ParsersArePerThread) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (Parse("alert(" + std::to_string(i) + ")").Ok() && !Parse("alert(").Ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 800);
}

// Whether a text parses as a program agrees with acorn's answer, apart from listed cases
// where the tree-sitter grammar is more lenient than the language (it has no early errors).
TEST(JavaScriptCrossCheck, ParseDecisionAgreesWithAcorn) {
  // The environment variable takes precedence over the copy expected in the source tree.
  const char* acornEnv = std::getenv("QUARN_ACORN_JS");
  std::string acorn = acornEnv ? acornEnv : std::string(QUARN_SOURCE_DIR) + "/.local/acorn/package/dist/acorn.js";
  QUARN_REQUIRE_PEER(std::filesystem::exists(acorn) && std::system("node --version >/dev/null 2>&1") == 0,
                     "acorn (npm pack acorn@8.14.0 under .local/acorn, scripts/test-env.d/xss.sh) or node is missing");
  struct Sample {
    std::string text;
    bool lenient = false;  // tree-sitter accepts what the language forbids
  };
  std::vector<Sample> sample = {
      {"alert(1)"},
      {"alert(1"},
      {"alert`1`"},
      {"return false"},
      {"this.src='x';this.onerror=null"},
      {"document.body.innerHTML = location.hash"},
      {"el.innerText = ("},
      {"new Function('return 1')()"},
      {"new (Function)('return 1')"},
      {"import('./m.js')"},
      {"import x from 'y'"},
      {"export default 1"},
      {"let a = `x${y}`"},
      {"x = {innerHTML: 1}"},
      {"class A { #p = 1; static { this.x = 2 } m() { return this.#p } }"},
      {"async function f() { for await (const x of y) {} }"},
      {"a?.b?.(c) ?? d"},
      {"x ||= 1; y &&= 2; z ?\?= 3"},
      {"/[a-z]+/gi.test(s)"},
      {"<!-- html comment\nalert(1)"},
      {"javascript:alert(1)"},
      {"\";alert(1);//"},
      {"'-alert(1)-'"},
      {"}alert(1);{"},
      {")"},
      {"function(){}", true},
      {"var 1a = 2"},
      {"x = 08"},
      {"label: { break label; }"},
      {"if (a) function f(){}"},
      {"with (a) {}"},
      {"(a, b) => a + b"},
      {"a => { yield 1 }", true},
      {"for (let i = 0; i < 3; i++) {}"},
      {"try {} catch {} finally {}"},
      {"x = 1n + 0x1Fn"},
      {"let let = 1", true},
      {"a++ = 1"},
      {"1 = 2"},
      {"const a;", true},
      {"break;", true},
      {"new.target", true},
      {"let a; let a;", true},
      {"/(/.test(x)", true},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& s : sample) input.push_back(s.text);
  std::string inPath = ::testing::TempDir() + "acorn_in.json";
  std::string outPath = ::testing::TempDir() + "acorn_out.json";
  std::ofstream(inPath) << input.dump();
  // The path to acorn reaches the script as an environment variable, while the programs travel as
  // JSON on standard input, so their quotes and newlines need no shell escaping.
  std::string cmd = "QUARN_ACORN_JS='" + acorn + "' node " + QUARN_SOURCE_DIR +
                    "/tests/parsers/javascript/acorn_parses.js < " + inPath + " > " + outPath;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(outPath);
  auto want = nlohmann::json::parse(in);
  ASSERT_EQ(want.size(), sample.size());
  for (size_t i = 0; i < sample.size(); ++i) {
    bool ours = Parse(sample[i].text).Ok();
    bool theirs = want[i].get<bool>();
    // A listed leniency is checked on both sides. For "const a;" the parser must accept and acorn
    // must reject; if either changes its answer the test fails, which keeps the marks in the list
    // up to date.
    if (sample[i].lenient) {
      EXPECT_TRUE(ours && !theirs) << "expected a known leniency: " << sample[i].text;
    } else {
      EXPECT_EQ(ours, theirs) << sample[i].text;
    }
  }
}

}  // namespace
}  // namespace quarn::parsers::javascript
