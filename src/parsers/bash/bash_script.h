#pragma once
// A bash script as the command analyzer sees it, over the tree-sitter bash grammar: the
// constructs that matter (simple commands, redirections, substitutions, subshells, binary
// commands, expansions, tests and conditionals) in depth-first order, and words as lists of literal, single-quoted and
// double-quoted parts. Everything else in the syntax tree is passed over.
#include <cstdint>
#include <string_view>
#include <vector>

#include "parsers/treesitter/tree_sitter.h"

namespace quarn::parsers::bash {

enum class NodeKind : uint8_t {
  Subshell,             // ( list )
  Redirect,             // >x, <x, >>x, &>x, <<EOF, <<<x ...
  SimpleCommand,        // words, the first naming the command (declaration builtins included)
  CommandSubstitution,  // $( ... ) and ` ... `
  ProcessSubstitution,  // <( ... ) and >( ... )
  BinaryCommand,        // x && y, x || y, x | y, x |& y
  ArithmeticExpansion,  // $(( ... ))
  ParameterExpansion,   // ${ ... }
  TestCommand,          // [ ... ], [[ ... ]], (( ... ))
  Conditional,          // if, while and until statements
};

struct ShellNode {
  NodeKind kind;
  // One past the last node of this node's subtree in Script::Nodes(): the subtree of node i
  // is the range [i, end).
  uint32_t end = 0;
  TSNode node{};
  // BinaryCommand: the operator. A pipeline or list of n commands counts as n-1 binary
  // commands grouped from the left, so "a | b |& c" is (a | b) |& c.
  std::string_view op;
};

enum class PartKind : uint8_t { Literal, SingleQuoted, DoubleQuoted, Other };

struct WordPart {
  PartKind kind;
  std::string_view text;  // Literal: as written; SingleQuoted: between the quotes
  TSNode node{};          // DoubleQuoted: the quoted node, for InnerParts
  bool ansiC = false;     // SingleQuoted written as $'...', whose escapes bash decodes
};

class Script {
 public:
  Script(treesitter::Tree tree, std::string_view source);

  // Parsed without any syntax error.
  bool Parsed() const { return parsed_; }
  // Top-level statements (comments do not count).
  size_t StatementCount() const { return statements_; }
  // The constructs above in depth-first pre-order; empty when the text did not parse.
  const std::vector<ShellNode>& Nodes() const { return nodes_; }
  std::string_view Source() const { return source_; }

  // A simple command's words, the command word first; empty when it has no command word.
  std::vector<TSNode> Words(const ShellNode& command) const;
  // A redirection's target word, or a null node.
  TSNode RedirectTarget(const ShellNode& redirect) const;
  // The parts of a word, in order.
  std::vector<WordPart> Parts(TSNode word) const;
  // The parts inside a double-quoted part: literal text and everything else as Other.
  std::vector<WordPart> InnerParts(const WordPart& doubleQuoted) const;

 private:
  void flatten();
  void appendParts(TSNode word, std::vector<WordPart>& out) const;

  treesitter::Tree tree_;
  std::string_view source_;
  bool parsed_ = false;
  size_t statements_ = 0;
  std::vector<ShellNode> nodes_;
};

// Parses a text as bash with this thread's parser. The text must outlive the script. A text
// with a syntax error may come back without its tree (only Parsed() is then meaningful).
Script ParseScript(std::string_view source);

// Whether a text parses without error, found by stopping at the first error recovery: the
// slow path of ParseScript, open to tests.
bool ParsesStoppingAtFirstError(std::string_view source);

}  // namespace quarn::parsers::bash
