/*
 * Turns a tree-sitter bash tree into a flat list of the constructs that matter, and splits words
 * into parts by their quoting. ParseScript parses with a per-thread parser and hands the tree to
 * the Script constructor, which calls flatten to fill nodes_ if the tree has no error. Callers
 * then pass a ShellNode to Words or RedirectTarget for syntax nodes, pass those to Parts, and open
 * double-quoted parts with InnerParts. Part texts are slices of the source, not copies.
 */
#include "parsers/bash/bash_script.h"

#include <algorithm>

extern "C" const TSLanguage* tree_sitter_bash();

namespace quarn::parsers::bash {
namespace {

using treesitter::NodeText;
using treesitter::NodeType;

struct FieldIDs {
  TSFieldId name, argument, destination, value;
};

FieldIDs lookupFields() {
  const TSLanguage* lang = tree_sitter_bash();
  auto id = [lang](std::string_view f) {
    return ts_language_field_id_for_name(lang, f.data(), static_cast<uint32_t>(f.size()));
  };
  return {id("name"), id("argument"), id("destination"), id("value")};
}

// Resolved once, at static initialization. A name the grammar lacks gives 0, which is also what a
// cursor reports for a child without a field, so a renamed "argument" would make Words pick up the
// wrong children.
const FieldIDs kFields = lookupFields();

bool isChain(std::string_view type) { return type == "pipeline" || type == "list"; }

bool isChainOperator(std::string_view type) { return type == "|" || type == "|&" || type == "&&" || type == "||"; }

// Operators are unnamed nodes, but comments are named, so they need their own test or they would
// count as commands of a chain.
bool isStatementChild(TSNode n) { return ts_node_is_named(n) && NodeType(n) != "comment"; }

// Writes kind only when it returns true; callers leave it uninitialized and must not read it after
// false.
bool kindOf(std::string_view type, NodeKind& kind) {
  if (type == "command" || type == "declaration_command" || type == "unset_command") {
    kind = NodeKind::SimpleCommand;
  } else if (type == "file_redirect" || type == "heredoc_redirect" || type == "herestring_redirect") {
    kind = NodeKind::Redirect;
  } else if (type == "command_substitution") {
    kind = NodeKind::CommandSubstitution;
  } else if (type == "process_substitution") {
    kind = NodeKind::ProcessSubstitution;
  } else if (type == "subshell") {
    kind = NodeKind::Subshell;
  } else if (type == "arithmetic_expansion") {
    kind = NodeKind::ArithmeticExpansion;
  } else if (type == "expansion") {
    kind = NodeKind::ParameterExpansion;
  } else if (type == "test_command") {
    kind = NodeKind::TestCommand;
  } else if (type == "if_statement" || type == "while_statement") {
    kind = NodeKind::Conditional;
  } else {
    return false;
  }
  return true;
}

// One open syntax node during the walk.
struct Frame {
  int64_t emitted = -1;  // index in nodes_, or -1
  bool chain = false;
  // Index in nodes_ of the outermost binary, B_k. They are stored outermost first, so B_i sits at
  // firstBinary + (binaryCount - i).
  uint32_t firstBinary = 0;
  uint32_t binaryCount = 0;
  // Commands of this chain whose subtrees are already closed.
  uint32_t statementsDone = 0;
};

TSNode nullNode() { return TSNode{}; }

}  // namespace

Script::Script(treesitter::Tree tree, std::string_view source) : tree_(std::move(tree)), source_(source) {
  // Without a usable tree parsed_ stays false, nodes_ stays empty and the statement count stays 0.
  if (!tree_ || treesitter::HasError(tree_)) return;
  parsed_ = true;
  TSNode root = ts_tree_root_node(tree_.get());
  // Separators such as ";" are unnamed, so this count leaves them out.
  uint32_t n = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < n; ++i)
    if (NodeType(ts_node_named_child(root, i)) != "comment") ++statements_;
  flatten();
}

// Depth-first walk with an explicit stack: scripts nest as deep as an attacker likes.
void Script::flatten() {
  TSNode root = ts_tree_root_node(tree_.get());
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<Frame> stack;
  stack.reserve(32);

  // Pushes a frame for each node, listed or not, because exit pops one for each node it closes.
  auto enter = [&](TSNode node) {
    Frame f;
    std::string_view type = NodeType(node);
    NodeKind kind;
    if (kindOf(type, kind)) {
      // Kept as an index, since later push_backs may reallocate nodes_ and a pointer would dangle.
      f.emitted = static_cast<int64_t>(nodes_.size());
      nodes_.push_back(ShellNode{kind, 0, node, {}});
    } else if (isChain(type)) {
      std::vector<std::string_view> ops;
      uint32_t statements = 0;
      uint32_t count = ts_node_child_count(node);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode c = ts_node_child(node, i);
        if (isStatementChild(c)) {
          ++statements;
        } else if (!ts_node_is_named(c) && isChainOperator(NodeType(c))) {
          ops.push_back(NodeType(c));
        }
      }
      // n commands leave room for at most n - 1 binaries, so a surplus operator is dropped. The
      // zero test keeps statements - 1 from wrapping around.
      uint32_t k = statements > 0 ? std::min<uint32_t>(static_cast<uint32_t>(ops.size()), statements - 1) : 0;
      f.chain = k > 0;
      f.firstBinary = static_cast<uint32_t>(nodes_.size());
      f.binaryCount = k;
      // outermost first: B_k .. B_1, where B_i joins the first i+1 commands with operator i
      for (uint32_t i = k; i >= 1; --i) nodes_.push_back(ShellNode{NodeKind::BinaryCommand, 0, node, ops[i - 1]});
    }
    stack.push_back(f);
  };

  auto exit = [&](TSNode node) {
    Frame f = stack.back();
    stack.pop_back();
    auto size = static_cast<uint32_t>(nodes_.size());
    // All that was appended since this node was entered lies inside it, so the current size is one
    // past its subtree.
    if (f.emitted >= 0) nodes_[static_cast<size_t>(f.emitted)].end = size;
    for (uint32_t i = 0; i < f.binaryCount; ++i) {
      // binaries still open (a malformed chain) close with their node
      auto& b = nodes_[f.firstBinary + i];
      // 0 can mark an open binary because a real end is at least 1: the range includes the node
      // itself.
      if (b.end == 0) b.end = size;
    }
    if (stack.empty()) return;
    Frame& parent = stack.back();
    if (parent.chain && isStatementChild(node)) {
      ++parent.statementsDone;
      uint32_t i = parent.statementsDone - 1;  // B_i is complete after command i+1
      // Take one pipeline node holding "a | b |& c", with nodes_ empty before it: B_2 is stored at
      // 0, B_1 at 1, and a, b, c at 2, 3, 4. Closing a gives i = 0 and ends nothing. Closing b
      // gives i = 1 and sets the end of node 1 to 4. Closing c gives i = 2 and sets the end of
      // node 0 to 5.
      if (i >= 1 && i <= parent.binaryCount) nodes_[parent.firstBinary + (parent.binaryCount - i)].end = size;
    }
  };

  enter(ts_tree_cursor_current_node(&cursor));
  // Goes down while there is a child, then closes the leaf and climbs until some node has a next
  // sibling, closing each parent it leaves. Each exit comes before the next enter, so that the
  // recorded end does not take in the sibling. Failing to reach a parent means the root has been
  // closed.
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      enter(ts_tree_cursor_current_node(&cursor));
      continue;
    }
    exit(ts_tree_cursor_current_node(&cursor));
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
      exit(ts_tree_cursor_current_node(&cursor));
    }
    if (done) break;
    enter(ts_tree_cursor_current_node(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

std::vector<TSNode> Script::Words(const ShellNode& command) const {
  std::vector<TSNode> words;
  if (command.kind != NodeKind::SimpleCommand) return words;
  TSNode node = command.node;
  std::string_view type = NodeType(node);
  if (type == "command") {
    TSNode name = ts_node_child_by_field_id(node, kFields.name);
    if (ts_node_is_null(name)) return words;
    // command_name wraps the word
    if (NodeType(name) == "command_name" && ts_node_named_child_count(name) > 0) name = ts_node_named_child(name, 0);
    words.push_back(name);
    // Arguments repeat under one field and ts_node_child_by_field_id returns only the first, so
    // the children are walked with a cursor.
    TSTreeCursor c = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        if (ts_tree_cursor_current_field_id(&c) == kFields.argument) words.push_back(ts_tree_cursor_current_node(&c));
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return words;
  }
  // declaration and unset builtins: the keyword, then the operands
  uint32_t count = ts_node_child_count(node);
  if (count == 0) return words;
  // The keyword, such as "export", is an unnamed node; appendParts turns it into a literal.
  words.push_back(ts_node_child(node, 0));
  for (uint32_t i = 1; i < count; ++i) {
    TSNode c = ts_node_child(node, i);
    if (!ts_node_is_named(c)) continue;
    NodeKind kind;
    std::string_view ct = NodeType(c);
    // Redirections are listed as nodes of their own and are not operands. The kind has to be
    // compared because a substitution such as $(cmd) also passes kindOf, yet is an operand.
    if (ct == "comment" || (kindOf(ct, kind) && kind == NodeKind::Redirect)) continue;
    words.push_back(c);
  }
  return words;
}

TSNode Script::RedirectTarget(const ShellNode& redirect) const {
  if (redirect.kind != NodeKind::Redirect) return nullNode();
  TSNode node = redirect.node;
  std::string_view type = NodeType(node);
  if (type == "file_redirect") return ts_node_child_by_field_id(node, kFields.destination);
  uint32_t count = ts_node_named_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_named_child(node, i);
    std::string_view ct = NodeType(c);
    if (type == "heredoc_redirect" && ct == "heredoc_start") return c;  // the delimiter word
    // In 3<<<x the descriptor 3 is a named child ahead of the word and has to be passed over.
    if (type == "herestring_redirect" && ct != "file_descriptor") return c;
  }
  return nullNode();
}

std::vector<WordPart> Script::Parts(TSNode word) const {
  std::vector<WordPart> out;
  if (!ts_node_is_null(word)) appendParts(word, out);
  return out;
}

// Appends to out instead of returning a list, so that concatenations and assignment values add
// their parts to the same word in source order.
void Script::appendParts(TSNode word, std::vector<WordPart>& out) const {
  std::string_view text = NodeText(word, source_);
  if (!ts_node_is_named(word)) {  // a keyword or a bare "$"
    out.push_back({PartKind::Literal, text, word});
    return;
  }
  std::string_view type = NodeType(word);
  // A number with named children contains an expansion, so its text is not literal and it ends up
  // as Other.
  if (type == "word" || type == "variable_name" || type == "special_variable_name" || type == "heredoc_start" ||
      type == "brace_expression" || (type == "number" && ts_node_named_child_count(word) == 0)) {
    out.push_back({PartKind::Literal, text, word});
  } else if (type == "raw_string") {
    out.push_back({PartKind::SingleQuoted, text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view(), word});
  } else if (type == "ansi_c_string") {
    // Drops the leading $' and the closing quote: $'ab' has 5 characters, so 2 are taken from
    // offset 2. Escapes stay undecoded, which the true flag tells the caller.
    out.push_back(
        {PartKind::SingleQuoted, text.size() >= 3 ? text.substr(2, text.size() - 3) : std::string_view(), word, true});
  } else if (type == "string") {
    out.push_back({PartKind::DoubleQuoted, text, word});
  } else if (type == "translated_string") {
    // The text keeps the leading "$", while the node is the string inside, whose children
    // InnerParts can walk.
    TSNode inner = ts_node_named_child_count(word) > 0 ? ts_node_named_child(word, 0) : word;
    out.push_back({PartKind::DoubleQuoted, text, inner});
  } else if (type == "concatenation") {
    uint32_t count = ts_node_child_count(word);
    // Takes unnamed children too; a bare "$" is one, and skipping it would lose a character of the
    // word.
    for (uint32_t i = 0; i < count; ++i) appendParts(ts_node_child(word, i), out);
  } else if (type == "variable_assignment") {
    // NAME=value as one word: the "NAME=" text, then the value's parts
    TSNode value = ts_node_child_by_field_id(word, kFields.value);
    if (ts_node_is_null(value)) {
      out.push_back({PartKind::Literal, text, word});
    } else {
      uint32_t start = ts_node_start_byte(word), vstart = ts_node_start_byte(value);
      // Cut by byte offsets so that the operator stays with the name: for X+=1 the value starts 3
      // bytes in and the literal is "X+=".
      out.push_back({PartKind::Literal, source_.substr(start, vstart - start), word});
      appendParts(value, out);
    }
  } else {
    out.push_back({PartKind::Other, text, word});
  }
}

std::vector<WordPart> Script::InnerParts(const WordPart& doubleQuoted) const {
  std::vector<WordPart> out;
  if (doubleQuoted.kind != PartKind::DoubleQuoted || ts_node_is_null(doubleQuoted.node)) return out;
  TSNode node = doubleQuoted.node;
  uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(node, i);
    std::string_view ct = NodeType(c);
    if (!ts_node_is_named(c)) {
      if (ct == "\"") continue;  // the quotes themselves
      out.push_back({PartKind::Literal, NodeText(c, source_), c});
    } else if (ct == "string_content") {
      out.push_back({PartKind::Literal, NodeText(c, source_), c});
    } else {
      // The text is the construct as written, such as $x, not its value.
      out.push_back({PartKind::Other, NodeText(c, source_), c});
    }
  }
  return out;
}

namespace {

// A valid script of this size parses well within the budget; junk runs out of it and is
// parsed again, stopping at its first error.
constexpr uint64_t kBudgetMicros = 250;
// Added to the fixed part, so a text of 2000 bytes gets 250 + 2000 = 2250.
constexpr uint64_t kBudgetMicrosPerByte = 1;

// Built on a thread's first call and reused by it afterwards. A tree-sitter parser holds mutable
// state and must not be used by two threads at once, hence thread_local.
treesitter::Parser& threadParser() {
  thread_local treesitter::Parser parser(tree_sitter_bash());
  return parser;
}

}  // namespace

Script ParseScript(std::string_view source) {
  return Script(threadParser().ParseValid(source, kBudgetMicros + source.size() * kBudgetMicrosPerByte), source);
}

bool ParsesStoppingAtFirstError(std::string_view source) {
  auto tree = threadParser().ParseStoppingAtFirstError(source);
  // Both tests are needed: a parse that was cut short may give no tree, and a finished one may
  // still contain error nodes.
  return tree && !treesitter::HasError(tree);
}

}  // namespace quarn::parsers::bash
