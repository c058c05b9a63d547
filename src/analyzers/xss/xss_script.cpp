// Script analysis: a tree-sitter parse and walk, with a text stage for scripts that do not parse.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_tables.h"
#include "common/unicode.h"
#include "parsers/javascript/javascript.h"

namespace quarn::analyzers {

namespace js = parsers::javascript;

namespace {

using NameTable = std::unordered_map<std::string_view, bool>;

template <size_t N>
NameTable buildTable(const std::array<xss_tables::NameFlag, N>& rows) {
  NameTable t;
  for (const auto& r : rows) t.emplace(r.Name, r.Flag);
  return t;
}

const NameTable& dangerousCalls() {
  static const NameTable t = buildTable(xss_tables::jsDangerousCalls);
  return t;
}
const NameTable& sinks() {
  static const NameTable t = buildTable(xss_tables::jsSinks);
  return t;
}
const NameTable& constructors() {
  static const NameTable t = buildTable(xss_tables::jsFunctionConstructors);
  return t;
}

bool stored(const NameTable& t, std::string_view name) {
  auto it = t.find(name);
  return it != t.end() && it->second;
}

std::string lowerTrim(std::string_view s) { return common::ToLowerUnicode(common::TrimSpace(s)); }

// The first named child that is not a comment (the inner expression of a grouping).
TSNode innerExpression(TSNode paren) {
  uint32_t n = ts_node_named_child_count(paren);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode c = ts_node_named_child(paren, i);
    if (parsers::treesitter::NodeType(c) != "comment") return c;
  }
  return TSNode{};
}

// Callee text: dotted member chains and groupings rebuilt, literals and names as written,
// anything else in its source form. Iterative, so long member chains cost no stack.
std::string exprCalleeString(const js::Program& prog, TSNode node) {
  std::vector<std::string_view> properties;
  std::string base;
  while (true) {
    if (ts_node_is_null(node)) break;
    std::string_view type = parsers::treesitter::NodeType(node);
    if (type == "member_expression") {
      properties.push_back(prog.Text(js::Field(node, "property")));
      node = js::Field(node, "object");
      continue;
    }
    if (type == "parenthesized_expression") {
      node = innerExpression(node);
      continue;
    }
    base = std::string(prog.Text(node));
    break;
  }
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    base.push_back('.');
    base.append(*it);
  }
  return base;
}

std::string_view stripQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at "." and answers the last part, or nothing when there are fewer than two parts.
std::optional<std::string_view> lastDottedPart(std::string_view s) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return s.substr(dot + 1);
}

class jsFullVisitor {
 public:
  explicit jsFullVisitor(const js::Program& prog) : prog_(prog) {}
  jsASTResult result;

  // Answers whether the walk enters the node's children.
  bool Enter(TSNode node) {
    if (result.All()) return false;
    std::string_view type = parsers::treesitter::NodeType(node);
    if (type == "pair" || type == "pair_pattern") {
      propertyName(js::Field(node, "key"));
    } else if (type == "method_definition") {
      propertyName(js::Field(node, "name"));
    } else if (type == "field_definition") {
      propertyName(js::Field(node, "property"));
    } else if (type == "new_expression") {
      std::string callee = stripParens(lowerTrim(exprCalleeString(prog_, js::Field(node, "constructor"))));
      if (stored(constructors(), callee)) result.hasConstructor = true;
    } else if (type == "template_substitution") {
      result.hasTemplateLiteral = true;
    } else if (type == "call_expression") {
      std::string callee = stripParens(lowerTrim(exprCalleeString(prog_, js::Field(node, "function"))));
      if (callee == "import") result.hasDynamicImport = true;
      if (stored(dangerousCalls(), callee)) result.hasDangerousCall = true;
      if (auto last = lastDottedPart(callee); last && stored(sinks(), *last)) result.hasSink = true;
    } else if (type == "assignment_expression" || type == "augmented_assignment_expression") {
      TSNode op = js::Field(node, "operator");
      std::string_view opText = ts_node_is_null(op) ? std::string_view("=") : prog_.Text(op);
      if (isAssignOp(opText)) {
        std::string left = lowerTrim(exprCalleeString(prog_, js::Field(node, "left")));
        if (auto last = lastDottedPart(left); last && (stored(sinks(), *last) || stored(sinks(), left)))
          result.hasSink = true;
      }
    }
    return true;
  }

  void Exit(TSNode) {}

 private:
  void propertyName(TSNode key) {
    if (ts_node_is_null(key) || parsers::treesitter::NodeType(key) == "computed_property_name") return;
    std::string name = common::ToLowerUnicode(stripQuotes(common::TrimSpace(prog_.Text(key))));
    if (stored(dangerousCalls(), name) || stored(sinks(), name)) result.hasDangerousCall = true;
  }

  const js::Program& prog_;
};

// Depth-first walk with Enter before and Exit after the children, on a cursor (no recursion).
void walk(jsFullVisitor& v, TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool descend = v.Enter(root);
  while (true) {
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      descend = v.Enter(ts_tree_cursor_current_node(&cursor));
      continue;
    }
    // leaving the current node
    v.Exit(ts_tree_cursor_current_node(&cursor));
    bool moved = false;
    while (true) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        descend = v.Enter(ts_tree_cursor_current_node(&cursor));
        moved = true;
        break;
      }
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
      v.Exit(ts_tree_cursor_current_node(&cursor));
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

}  // namespace

std::string stripParens(std::string_view text) {
  std::string_view s = text;
  while (s.size() > 1 && s.front() == '(' && s.back() == ')') s = common::TrimSpace(s.substr(1, s.size() - 2));
  return std::string(s);
}

bool isAssignOp(std::string_view op) {
  static constexpr std::string_view ops[] = {"=",  "+=",  "-=",  "*=",   "/=", "%=",  "**=", "<<=",
                                             ">>=", ">>>=", "&=", "^=", "|=", "&&=", "||=", "?\?="};
  return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

jsASTResult analyzeJSFragment(std::string_view script) {
  jsASTResult r;
  std::string text = common::ToLowerUnicode(script);
  std::string needle;
  for (const auto& row : xss_tables::jsDangerousCalls) {
    if (containsAny(text, {std::string(row.Name) + "(", std::string(row.Name) + " ("})) {
      r.hasDangerousCall = true;
      break;
    }
  }
  for (const auto& row : xss_tables::jsSinks) {
    std::string n(row.Name);
    if (containsAny(text, {"." + n, "[\"" + n + "\"]", "['" + n + "']"})) {
      r.hasSink = true;
      break;
    }
  }
  r.hasConstructor = containsAny(text, {"new function", "new asyncfunction"});
  r.hasDynamicImport = containsAny(text, {"import(", "import ("});
  return r;
}

jsASTResult analyzeJSAST(std::string_view script) {
  std::string_view text = common::TrimSpace(script);
  if (text.empty() || text.size() > kXSSScriptMax) return {};
  js::Program prog = js::Parse(text);
  if (!prog.Ok()) return analyzeJSFragment(text);
  jsFullVisitor v(prog);
  walk(v, prog.Root());
  return v.result;
}

}  // namespace quarn::analyzers
