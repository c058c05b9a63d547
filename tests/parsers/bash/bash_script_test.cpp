/*
 * Tests the bash adapter by turning its results into short strings: shape prints the pre-order
 * node list, plain prints the parts of a word, and the tables hold the expected text. ParseScript
 * is also run from several threads, and its verdict is compared with a plain full parse over fixed
 * and seeded random texts. A rejected script must hold no nodes, so the node checks come after
 * Parsed.
 */
#include "parsers/bash/bash_script.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn::parsers::bash {
namespace {

std::string kindName(NodeKind k) {
  switch (k) {
    case NodeKind::Subshell: return "subshell";
    case NodeKind::Redirect: return "redirect";
    case NodeKind::SimpleCommand: return "command";
    case NodeKind::CommandSubstitution: return "cmdsubst";
    case NodeKind::ProcessSubstitution: return "procsubst";
    case NodeKind::BinaryCommand: return "binary";
    case NodeKind::ArithmeticExpansion: return "arith";
    case NodeKind::ParameterExpansion: return "expansion";
    case NodeKind::TestCommand: return "test";
    case NodeKind::Conditional: return "cond";
  }
  // Reached by a kind with no case above; the "?" then lands in the shape string and fails the
  // comparison.
  return "?";
}

// "kind[end]" per node, binary commands with their operator: a compact picture of the tree.
std::string shape(const Script& s) {
  // The end number is the index one past the node's last descendant, so the flat list alone gives
  // the nesting. In "(a; b)" the subshell at 0 has end 3 and covers nodes 1 and 2; the command at
  // 1 has end 2 and covers only itself.
  std::string out;
  const auto& nodes = s.Nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += kindName(nodes[i].kind);
    if (nodes[i].kind == NodeKind::BinaryCommand) out += std::string(nodes[i].op);
    out += "[" + std::to_string(nodes[i].end) + "]";
  }
  return out;
}

struct ShapeCase {
  std::string text;
  bool parsed;
  size_t statements;
  std::string shape;
};

class BashScriptShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BashScriptShape, NodesInPreOrder) {
  const auto& c = GetParam();
  auto s = ParseScript(c.text);
  EXPECT_EQ(s.Parsed(), c.parsed);
  if (!c.parsed) {
    EXPECT_TRUE(s.Nodes().empty());
    return;
  }
  EXPECT_EQ(s.StatementCount(), c.statements);
  EXPECT_EQ(shape(s), c.shape) << c.text;
}

// In the "a | b |& c" row the outer |& at index 0 ends at 5, the inner pipe at 1 ends at 4, and
// the three commands follow. Redirects are siblings after their command, whose end stops before
// them, while a substitution lies inside its command and is counted in the command's end.
INSTANTIATE_TEST_SUITE_P(
    Table, BashScriptShape,
    ::testing::Values(
        ShapeCase{"ls -la", true, 1, "command[1]"},
        ShapeCase{"a; b\nc", true, 3, "command[1] command[2] command[3]"},
        ShapeCase{"# only a comment", true, 0, ""},
        ShapeCase{"", true, 0, ""},
        // pipelines group from the left: (a | b) |& c, the outer command first
        ShapeCase{"a | b |& c", true, 1, "binary|&[5] binary|[4] command[3] command[4] command[5]"},
        ShapeCase{"a && b || c", true, 1, "binary||[5] binary&&[4] command[3] command[4] command[5]"},
        ShapeCase{"a | b && c", true, 1, "binary&&[5] binary|[4] command[3] command[4] command[5]"},
        ShapeCase{"(a; b)", true, 1, "subshell[3] command[2] command[3]"},
        ShapeCase{"x $(a) `b`", true, 1, "command[5] cmdsubst[3] command[3] cmdsubst[5] command[5]"},
        ShapeCase{"diff <(a) >(b)", true, 1, "command[5] procsubst[3] command[3] procsubst[5] command[5]"},
        ShapeCase{"cat < /etc/passwd > /tmp/x", true, 1, "command[1] redirect[2] redirect[3]"},
        ShapeCase{"export A=1", true, 1, "command[1]"},
        ShapeCase{"if a; then b | c; fi", true, 1, "cond[5] command[2] binary|[5] command[4] command[5]"},
        // expansions that compute, tests and conditionals, for the structure of a probe
        ShapeCase{"echo A$((1+2))${#s}", true, 1, "command[3] arith[2] expansion[3]"},
        ShapeCase{"if [ 5 -ne ${#s} ]; then sleep 1; fi", true, 1, "cond[4] test[3] expansion[3] command[4]"},
        ShapeCase{"while [[ $x ]]; do :; done", true, 1, "cond[3] test[2] command[3]"},
        ShapeCase{"echo $(", false, 0, ""},
        ShapeCase{";id", false, 0, ""},
        ShapeCase{"a &&", false, 0, ""},
        ShapeCase{"echo 'unterminated", false, 0, ""}));

// Writes L for a literal part, S for single quoted, D for double quoted with its inner parts in
// brackets, and O for the rest. Texts appear as the parser returns them, so escapes stay
// undecoded: $'\x41' gives S(\x41), not S(A).
std::string plain(const Script& s, TSNode word) {
  std::string out;
  for (const auto& p : s.Parts(word)) {
    switch (p.kind) {
      case PartKind::Literal: out += "L(" + std::string(p.text) + ")"; break;
      case PartKind::SingleQuoted: out += "S(" + std::string(p.text) + ")"; break;
      case PartKind::DoubleQuoted: {
        out += "D(";
        for (const auto& in : s.InnerParts(p))
          out += in.kind == PartKind::Literal ? "L(" + std::string(in.text) + ")" : std::string("O");
        out += ")";
        break;
      }
      case PartKind::Other: out += "O"; break;
    }
  }
  return out;
}

struct WordsCase {
  std::string text;
  std::vector<std::string> words;
};

// An assignment before the command name is not among the words, but after export it is one, split
// into A= and 1. A here-string is left out too; its operand is read as a redirect target.
TEST(BashScriptWords, CommandWordsAndParts) {
  const WordsCase cases[] = {
      {"cat /etc/passwd", {"L(cat)", "L(/etc/passwd)"}},
      {"FOO=1 /bin/sh -c 'id'", {"L(/bin/sh)", "L(-c)", "S(id)"}},
      {"c\"a\"t x", {"L(c)D(L(a))L(t)", "L(x)"}},
      {"\"a\\\"b$x\" $'\\x41'", {"D(L(a\\\"b)O)", "S(\\x41)"}},
      {"$cmd arg", {"O", "L(arg)"}},
      {"a$ b", {"L(a)L($)", "L(b)"}},
      {"export A=1 B", {"L(export)", "L(A=)L(1)", "L(B)"}},
      {"base64 -d <<< abc", {"L(base64)", "L(-d)"}},
      {"echo {1..3}", {"L(echo)", "L({1..3})"}},
  };
  for (const auto& c : cases) {
    auto s = ParseScript(c.text);
    ASSERT_TRUE(s.Parsed()) << c.text;
    ASSERT_FALSE(s.Nodes().empty());
    ASSERT_EQ(s.Nodes()[0].kind, NodeKind::SimpleCommand) << c.text;
    std::vector<std::string> got;
    for (TSNode w : s.Words(s.Nodes()[0])) got.push_back(plain(s, w));
    EXPECT_EQ(got, c.words) << c.text;
  }
}

TEST(BashScriptWords, RedirectTargets) {
  const std::pair<std::string, std::string> cases[] = {
      {"x > /tmp/a", "L(/tmp/a)"},
      {"x < \"/etc/\"passwd", "D(L(/etc/))L(passwd)"},
      {"x &> /dev/null", "L(/dev/null)"},
      {"x 2>&1", "L(1)"},
      {"x <<< '/etc/shadow'", "S(/etc/shadow)"},
      {"cat <<EOF\nhi\nEOF", "L(EOF)"},
  };
  for (const auto& [text, want] : cases) {
    auto s = ParseScript(text);
    ASSERT_TRUE(s.Parsed()) << text;
    const ShellNode* redirect = nullptr;
    // Keeps the last redirect found; each text has just one. For a here-document the target is the
    // delimiter word, not the body.
    for (const auto& n : s.Nodes())
      if (n.kind == NodeKind::Redirect) redirect = &n;
    ASSERT_NE(redirect, nullptr) << text;
    EXPECT_EQ(plain(s, s.RedirectTarget(*redirect)), want) << text;
  }
}

TEST(BashScriptThreads, OneParserPerThread) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so the counters need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 200; ++i) {
        // Seven nodes: the && and the pipe, the commands cat and nc, the command holding $(id),
        // the substitution, and the id inside it.
        auto s = ParseScript("cat /etc/passwd | nc x 1 && $(id)");
        if (s.Parsed() && s.Nodes().size() == 7) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

}  // namespace
}  // namespace quarn::parsers::bash

#include <random>

namespace quarn::parsers::bash {
namespace {

extern "C" const TSLanguage* tree_sitter_bash();

// Fifteen fixed texts plus 750 random ones, 150 for each of five lengths. The fixed seed and the
// plain % give the same texts on each run; a standard distribution could differ between libraries.
std::vector<std::string> junkAndScripts() {
  std::vector<std::string> out = {"ls -la", "a | b && c", "echo $(", ";id", "x)", "{a,b}", "f() { id; }",
                                  "cat <<EOF\nx\nEOF", "case x in a) b;; esac", "\"unterminated", "((1+2))",
                                  "for i in 1 2; do echo $i; done", "[[ -f x ]] && id", "a=(1 2 3)", "!"};
  std::mt19937 rng(7);
  static constexpr char kAlphabet[] = "abc ;|&$()`'\"<>{}[]#\\\n=-/.\0\xff";
  // The explicit length keeps the zero byte inside the alphabet, where a plain C string would end;
  // the minus 1 drops the literal's own terminator.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (size_t n : {3, 8, 20, 60, 200}) {
    for (int k = 0; k < 150; ++k) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
      out.push_back(s);
    }
  }
  return out;
}

// Stopping at the first error recovery answers exactly as a full parse does.
TEST(BashParseBudget, EarlyStopAgreesWithFullParse) {
  treesitter::Parser full(tree_sitter_bash());
  size_t rejected = 0;
  for (const auto& text : junkAndScripts()) {
    bool want = !treesitter::HasError(full.Parse(text));
    EXPECT_EQ(ParsesStoppingAtFirstError(text), want) << text;
    EXPECT_EQ(ParseScript(text).Parsed(), want) << text;
    if (!want) ++rejected;
  }
  // Guards the sample: if nearly all texts parsed, the agreement above would say little about
  // stopping early.
  EXPECT_GT(rejected, 100u);
}

// 64 KiB of separators and words: error recovery alone would take seconds here.
TEST(BashParseBudget, LongJunkIsRejected) {
  std::mt19937 rng(1);
  const std::string alphabet = "abcdef ;|&\n";
  std::string s;
  for (size_t i = 0; i < 65536; ++i) s += alphabet[rng() % alphabet.size()];
  auto script = ParseScript(s);
  EXPECT_FALSE(script.Parsed());
  EXPECT_TRUE(script.Nodes().empty());
}

}  // namespace
}  // namespace quarn::parsers::bash
