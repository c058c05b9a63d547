// Script analysis: a tree-sitter parse and walk, with a text stage for scripts that do not parse.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_internal.h"
#include "analyzers/xss/xss_tables.h"
#include "common/unicode.h"
#include "parsers/javascript/javascript.h"

namespace quarn::analyzers {

namespace js = parsers::javascript;

namespace {

using NameTable = std::unordered_map<std::string_view, bool>;

// The map's keys are views of the row names, not copies, so the rows must outlive the table built
// from them. If a name occurs twice, emplace keeps the first row.
template <size_t N>
NameTable buildTable(const std::array<xss_tables::NameFlag, N>& rows) {
  NameTable t;
  for (const auto& r : rows) t.emplace(r.Name, r.Flag);
  return t;
}

// Built on the first call and shared afterwards; initialising a function-local static is
// thread-safe, so callers need no lock.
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

// A row whose flag is false counts the same as a missing row. The match is on the exact text, so
// callers lower the name first.
bool stored(const NameTable& t, std::string_view name) {
  auto it = t.find(name);
  return it != t.end() && it->second;
}

// The first named child that is not a comment (the inner expression of a grouping).
TSNode innerExpression(TSNode paren) {
  uint32_t n = ts_node_named_child_count(paren);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode c = ts_node_named_child(paren, i);
    if (parsers::treesitter::NodeType(c) != "comment") return c;
  }
  // A grouping that holds only comments yields a null node, which unwrap and its callers test for.
  return TSNode{};
}

bool isStringLiteral(std::string_view type) { return type == "string" || type == "template_string"; }

// A string literal's text without its quotes, or nothing for any other node (a template with
// substitutions included).
std::optional<std::string_view> literalString(const js::Program& prog, TSNode node) {
  // The result is a view of the source between the quotes: 'alert' is 7 characters, so substr(1,
  // 5) gives alert. Escapes inside the string stay as written.
  if (ts_node_is_null(node)) return std::nullopt;
  std::string_view type = parsers::treesitter::NodeType(node);
  if (!isStringLiteral(type)) return std::nullopt;
  for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    if (parsers::treesitter::NodeType(ts_node_named_child(node, i)) == "template_substitution") return std::nullopt;
  }
  std::string_view text = prog.Text(node);
  if (text.size() < 2) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

// Unwraps groupings, and takes the last expression of a comma sequence: "(0, eval)" calls eval.
TSNode unwrap(TSNode node) {
  // Each pass steps down to a child, so the loop ends at the first node that is neither form, or
  // at a null node. For "((0, eval))" it goes through two groupings, then the sequence, and
  // returns the eval identifier.
  while (!ts_node_is_null(node)) {
    std::string_view type = parsers::treesitter::NodeType(node);
    if (type == "parenthesized_expression") {
      node = innerExpression(node);
    } else if (type == "sequence_expression" && ts_node_named_child_count(node) > 0) {
      node = ts_node_named_child(node, ts_node_named_child_count(node) - 1);
    } else {
      break;
    }
  }
  return node;
}

// Callee text: dotted member chains (a string index counts as a dotted name: window['alert'])
// and groupings rebuilt, literals and names as written, anything else in its source form.
// Iterative, so long member chains cost no stack.
std::string exprCalleeString(const js::Program& prog, TSNode node) {
  // Filled from the outermost property inwards, so it is read backwards at the end: a.b['c']
  // pushes c, then b, leaves a as the base, and gives "a.b.c".
  std::vector<std::string_view> properties;
  std::string base;
  while (true) {
    node = unwrap(node);
    if (ts_node_is_null(node)) break;
    std::string_view type = parsers::treesitter::NodeType(node);
    if (type == "member_expression") {
      properties.push_back(prog.Text(js::Field(node, "property")));
      node = js::Field(node, "object");
      continue;
    }
    if (type == "subscript_expression") {
      // Only an index with fixed text can be turned into a dotted name. For x[y] control falls
      // through, and the whole "x[y]" becomes the base in its source form.
      if (auto name = literalString(prog, unwrap(js::Field(node, "index")))) {
        properties.push_back(*name);
        node = js::Field(node, "object");
        continue;
      }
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

// Identifiers may spell letters as escapes ("\u0061lert", "\u{61}lert"); the engine reads the
// letters.
std::string unescapeIdentifiers(std::string text) {
  if (text.find("\\u") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\\u") != 0) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i + 2, end = start;
    bool braced = start < text.size() && text[start] == '{';
    if (braced) {
      end = text.find('}', start);
      // With no closing brace, end falls behind start once start moves on, so the check below
      // rejects the escape.
      if (end == std::string::npos) end = start;
      ++start;
    } else {
      end = std::min(text.size(), start + 4);
    }
    char32_t code = 0;
    bool ok = end > start && end - start <= 6;
    for (size_t j = start; ok && j < end; ++j) {
      char c = text[j];
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      ok = v >= 0;
      code = code * 16 + static_cast<char32_t>(v < 0 ? 0 : v);
    }
    // A malformed escape is kept as text: only the backslash is copied, and scanning goes on from
    // the next character.
    if (!ok || (!braced && end - start != 4) || code > 0x10FFFF) {
      out.push_back(text[i++]);
      continue;
    }
    common::AppendRune(out, code);
    i = end + (braced ? 1 : 0);
  }
  return common::ToLowerUnicode(out);
}

// Names that reach the page's global object.
bool isGlobalObject(std::string_view name) {
  // Spelled in lower case because callers pass lowered text.
  static constexpr std::string_view names[] = {"window", "self", "top", "parent", "frames", "globalthis",
                                               "this", "content", "opener", "document.defaultview"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Drops every quote character at either end, not one matching pair; an unquoted name comes back
// unchanged. The result is a view of the argument.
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

// Global functions that run or show code whatever object they are reached through.
bool isGlobalOnlyCall(std::string_view name) {
  return name == "alert" || name == "confirm" || name == "prompt" || name == "eval";
}

// A listed dangerous function, also when reached through the global object ("top.alert",
// "window['eval']"), borrowed ("alert.call") or as a method of any object ("x.y.alert").
bool isDangerousCallee(std::string_view callee) {
  // The full text is tried first, so a row that itself contains a dotted path matches before any
  // part is cut off. After that "window.top.alert.call" loses ".call", then "window.", then
  // "top.", and "alert" is looked up.
  if (stored(dangerousCalls(), callee)) return true;
  std::string_view name = callee;
  for (std::string_view borrow : {".call", ".apply", ".bind"}) {
    // The size test keeps a text that is nothing but the suffix from becoming empty. At most one
    // suffix is removed.
    if (name.size() > borrow.size() && name.ends_with(borrow)) {
      name.remove_suffix(borrow.size());
      break;
    }
  }
  while (true) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) break;
    std::string_view head = name.substr(0, dot);
    // This global has a dot of its own, so its first part "document" would not be recognised.
    // Moving dot to 20, the length of "document.defaultview", removes both parts at once.
    if (name.starts_with("document.defaultview.")) {
      dot = std::string_view("document.defaultview").size();
    } else if (!isGlobalObject(head)) {
      break;
    }
    name.remove_prefix(dot + 1);
  }
  // The second lookup serves rows listed with a "window." prefix: "self.x" has been cut to "x" by
  // now and still finds a row "window.x".
  if (stored(dangerousCalls(), name) || stored(dangerousCalls(), "window." + std::string(name))) return true;
  // On an arbitrary object only the four global-only names count; other listed names must match in
  // full or be reached through a global.
  auto last = lastDottedPart(name);
  return isGlobalOnlyCall(last ? *last : name);
}

// The suffix catches a constructor reached through a value: [].at.constructor("code") has the
// callee text "[].at.constructor". What stands before the suffix is not examined.
bool isConstructorCallee(std::string_view callee) {
  return stored(constructors(), callee) || callee.ends_with(".constructor");
}

// Collects the flags of one parsed script during a single walk. Enter only ever sets flags, never
// clears them, so the order of nodes does not affect the result. Use a new visitor for each
// program.
class jsFullVisitor {
 public:
  explicit jsFullVisitor(const js::Program& prog) : prog_(prog) {}
  jsASTResult result;

  // Answers whether the walk enters the node's children.
  bool Enter(TSNode node) {
    // Once All() holds there is nothing left to learn. The walk still passes the remaining
    // siblings, but enters none of their children.
    if (result.All()) return false;
    std::string_view type = parsers::treesitter::NodeType(node);
    if (type == "pair" || type == "pair_pattern") {
      propertyName(js::Field(node, "key"));
    } else if (type == "method_definition") {
      propertyName(js::Field(node, "name"));
    } else if (type == "field_definition") {
      propertyName(js::Field(node, "property"));
    } else if (type == "new_expression") {
      std::string callee = stripParens(xssLowerTrim(exprCalleeString(prog_, js::Field(node, "constructor"))));
      if (stored(constructors(), callee)) result.hasConstructor = true;
    } else if (type == "template_substitution") {
      // Set by a substitution, not by the template itself, so a template of plain text leaves the
      // flag alone.
      result.hasTemplateLiteral = true;
    } else if (type == "call_expression") {
      TSNode function = js::Field(node, "function");
      std::string callee = unescapeIdentifiers(stripParens(xssLowerTrim(exprCalleeString(prog_, function))));
      if (callee == "import") result.hasDynamicImport = true;
      // The callee text settles names that can be read from the source; computedGlobalCall covers
      // an index that cannot.
      if (isDangerousCallee(callee) || computedGlobalCall(function)) result.hasDangerousCall = true;
      // Function('code')() builds code as new Function does
      if (isConstructorCallee(callee)) result.hasConstructor = true;
      // A sink call needs a dotted callee, x.name(...); a bare name(...) is not looked up as a
      // sink.
      if (auto last = lastDottedPart(callee); last && stored(sinks(), *last)) result.hasSink = true;
      TSNode args = js::Field(node, "arguments");
      if (!ts_node_is_null(args) && parsers::treesitter::NodeType(args) == "arguments") {
        for (uint32_t i = 0; i < ts_node_named_child_count(args); ++i) functionReference(ts_node_named_child(args, i));
      } else if (!ts_node_is_null(args) && parsers::treesitter::NodeType(args) == "template_string") {
        // a tagged template hands its substitutions to the tag as arguments: f`${alert}`
        for (uint32_t i = 0; i < ts_node_named_child_count(args); ++i) {
          TSNode part = ts_node_named_child(args, i);
          if (parsers::treesitter::NodeType(part) == "template_substitution" && ts_node_named_child_count(part) > 0)
            functionReference(ts_node_named_child(part, 0));
        }
      }
    } else if (type == "assignment_expression" || type == "augmented_assignment_expression") {
      TSNode op = js::Field(node, "operator");
      // A node without an operator field is read as a plain "=".
      std::string_view opText = ts_node_is_null(op) ? std::string_view("=") : prog_.Text(op);
      if (isAssignOp(opText)) {
        std::string left = unescapeIdentifiers(xssLowerTrim(exprCalleeString(prog_, js::Field(node, "left"))));
        // The last part finds a property sink on any object, while the full left side finds rows
        // that are themselves dotted paths.
        auto last = lastDottedPart(left);
        // a bare "location = ..." navigates the page as window.location does
        if ((last && (stored(sinks(), *last) || stored(sinks(), left))) || left == "location") result.hasSink = true;
        functionReference(js::Field(node, "right"));
      }
    }
    // Children are entered after a match too, since arguments, callees and right-hand sides can
    // hold further calls and assignments.
    return true;
  }

  // Nothing to do, but walk calls Exit on every visitor.
  void Exit(TSNode) {}

 private:
  // Checks a fixed property or method name against both tables; a hit in either sets
  // hasDangerousCall, not hasSink. Computed keys are skipped here, and the walk still visits their
  // expressions.
  void propertyName(TSNode key) {
    if (ts_node_is_null(key) || parsers::treesitter::NodeType(key) == "computed_property_name") return;
    std::string name = common::ToLowerUnicode(stripQuotes(common::TrimSpace(prog_.Text(key))));
    if (stored(dangerousCalls(), name) || stored(sinks(), name)) result.hasDangerousCall = true;
  }

  // A dangerous function handed on uncalled ("onerror=alert", "[1].map(alert)") is called by
  // whoever receives it.
  void functionReference(TSNode value) {
    value = unwrap(value);
    if (ts_node_is_null(value)) return;
    std::string_view type = parsers::treesitter::NodeType(value);
    // Only names and member paths can refer to a function directly. A call or function expression
    // used as a value is covered when the walk enters it.
    if (type != "identifier" && type != "member_expression" && type != "subscript_expression") return;
    if (isDangerousCallee(unescapeIdentifiers(xssLowerTrim(exprCalleeString(prog_, value))))) result.hasDangerousCall = true;
  }

  // window[name](...) with a computed name hides which global it calls.
  bool computedGlobalCall(TSNode function) {
    function = unwrap(function);
    if (ts_node_is_null(function) || parsers::treesitter::NodeType(function) != "subscript_expression") return false;
    if (literalString(prog_, unwrap(js::Field(function, "index")))) return false;
    return isGlobalObject(xssLowerTrim(exprCalleeString(prog_, js::Field(function, "object"))));
  }

  // Held by reference, so the program must outlive the visitor.
  const js::Program& prog_;
};

// Depth-first walk with Enter before and Exit after the children, on a cursor (no recursion).
template <typename Visitor>
void walk(Visitor& v, TSNode root) {
  // Every node reached gets one Enter and one Exit, even when Enter refuses its children. The
  // cursor cannot leave the subtree it was created on, so climbing back to root ends the walk.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool descend = v.Enter(root);
  while (true) {
    // A leaf has no first child, so the move fails and control drops to the Exit below even when
    // descend is true.
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      descend = v.Enter(ts_tree_cursor_current_node(&cursor));
      continue;
    }
    // leaving the current node
    v.Exit(ts_tree_cursor_current_node(&cursor));
    bool moved = false;
    while (true) {
      // Climbs until some ancestor has a next sibling, calling Exit on each parent whose children
      // are done.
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

// Callers pass temporary strings as needles, which live only until the call's full expression
// ends, so the views must not be kept.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

}  // namespace

// Peels nested pairs, trimming at each level: "( (a) )" becomes "a" and "()" becomes empty. A lone
// "(" is left as it is.
std::string stripParens(std::string_view text) {
  std::string_view s = text;
  while (s.size() > 1 && s.front() == '(' && s.back() == ')') s = common::TrimSpace(s.substr(1, s.size() - 2));
  return std::string(s);
}

// The whole token must match, so "==" is not an assignment. The backslash in the last entry keeps
// its two question marks and "=" from being read as a trigraph.
bool isAssignOp(std::string_view op) {
  static constexpr std::string_view ops[] = {"=",  "+=",  "-=",  "*=",   "/=", "%=",  "**=", "<<=",
                                             ">>=", ">>>=", "&=", "^=", "|=", "&&=", "||=", "?\?="};
  return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

// Matches plain substrings of the lowered text, so a name inside a string or comment counts as
// well. hasTemplateLiteral is not determined at this stage.
jsASTResult analyzeJSFragment(std::string_view script) {
  jsASTResult r;
  std::string text = common::ToLowerUnicode(script);
  // optional chaining reaches the same names: "top?.[x]?.(1)" is "top[x](1)" when it runs
  for (size_t at = text.find("?."); at != std::string::npos; at = text.find("?.", at)) {
    // In "top?.[x]?.(1)" the first hit is at 3 and is erased before "[", the second is then at 6
    // and is erased before "(". In "a?.b" the text stays, and its ".b" can still match a sink
    // below.
    if (at + 2 < text.size() && (text[at + 2] == '[' || text[at + 2] == '(')) {
      text.erase(at, 2);
    } else {
      ++at;
    }
  }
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
  // window[...](...) names its function out of sight
  if (!r.hasDangerousCall) {
    for (std::string_view global : {"window[", "self[", "top[", "parent[", "frames[", "globalthis[", "this["}) {
      for (size_t at = text.find(global); at != std::string::npos; at = text.find(global, at + 1)) {
        // The name must stand alone: "mytop[" and "a.top[" are passed over, while the start of the
        // text counts as a space. The cast below matters because isalnum is undefined for negative
        // char values.
        char before = at == 0 ? ' ' : text[at - 1];
        if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '$' || before == '.') continue;
        // Looks for a "(" after the first "]", allowing blanks between: in "top[x] (1)" the
        // bracket closes at 5 and the "(" is found at 7.
        size_t close = text.find(']', at);
        if (close != std::string::npos && text.find_first_not_of(" \t", close + 1) != std::string::npos &&
            text[text.find_first_not_of(" \t", close + 1)] == '(') {
          r.hasDangerousCall = true;
          break;
        }
      }
      if (r.hasDangerousCall) break;
    }
  }
  r.hasConstructor = containsAny(text, {"new function", "new asyncfunction"});
  r.hasDynamicImport = containsAny(text, {"import(", "import ("});
  return r;
}

// Tells whether a script contains a call, a construction or an assignment anywhere, function
// bodies included. "a = 1" does, "a + 1" does not. Empty, oversized and unparsable scripts answer
// false.
bool jsRunsSomething(std::string_view script) {
  std::string_view text = common::TrimSpace(script);
  if (text.empty() || text.size() > kXSSScriptMax) return false;
  js::Program prog = js::Parse(text);
  if (!prog.Ok()) return false;
  struct EffectVisitor {
    bool found = false;
    bool Enter(TSNode node) {
      std::string_view type = parsers::treesitter::NodeType(node);
      found = found || type == "call_expression" || type == "new_expression" || type == "assignment_expression" ||
              type == "augmented_assignment_expression";
      // After the first hit no further children are entered, so the rest of the walk is short.
      return !found;
    }
    void Exit(TSNode) {}
  } v;
  walk(v, prog.Root());
  return v.found;
}

namespace {

// The same handler or script comes again within a request (the whole input and the value that
// carries it hold the same markup) and from request to request; its flags depend on its text
// alone. One small table per thread, so no lock.
class jsFlagsMemo {
 public:
  // Longer scripts bypass the table, so its 64 slots hold at most 32 KB of script text per thread.
  static constexpr size_t kMaxText = 512;

  // Null means the text is not remembered; a pointer to an empty optional means it is remembered
  // as not parsing. The text is compared as well because different texts can share a hash. The
  // pointer refers into the slot, so a later Put may change what it shows.
  const std::optional<jsASTResult>* Find(std::string_view text, size_t hash) const {
    const slot& s = slots_[hash % kSlots];
    return s.used && s.hash == hash && s.text == text ? &s.flags : nullptr;
  }
  // Replaces whatever the slot held: hashes 6 and 70 both land in slot 6, and the later one stays.
  void Put(std::string_view text, size_t hash, const std::optional<jsASTResult>& flags) {
    slot& s = slots_[hash % kSlots];
    s.used = true;
    s.hash = hash;
    s.text.assign(text);
    s.flags = flags;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct slot {
    // Keeps a slot that was never filled from matching an empty text with hash 0.
    bool used = false;
    size_t hash = 0;
    std::string text;
    std::optional<jsASTResult> flags;
  };
  std::array<slot, kSlots> slots_;
};

// The flags are returned by value, so nothing in the result depends on the parse tree, which is
// gone on return.
std::optional<jsASTResult> parseJSFlags(std::string_view text) {
  js::Program prog = js::Parse(text);
  if (!prog.Ok()) return std::nullopt;
  jsFullVisitor v(prog);
  walk(v, prog.Root());
  return v.result;
}

}  // namespace

// An empty answer means the script was blank, too long or did not parse, which differs from a
// result with no flags set. Trimming comes before hashing, so copies that differ only in outer
// whitespace share an entry.
std::optional<jsASTResult> analyzeJSProgram(std::string_view script) {
  std::string_view text = common::TrimSpace(script);
  if (text.empty() || text.size() > kXSSScriptMax) return std::nullopt;
  if (text.size() > jsFlagsMemo::kMaxText) return parseJSFlags(text);
  thread_local jsFlagsMemo memo;
  const size_t hash = std::hash<std::string_view>{}(text);
  if (const auto* known = memo.Find(text, hash)) return *known;
  auto flags = parseJSFlags(text);
  // Failed parses are stored too, so a repeated script that does not parse is not parsed again
  // while its slot lasts.
  memo.Put(text, hash, flags);
  return flags;
}

jsASTResult analyzeJSAST(std::string_view script) {
  std::string_view text = common::TrimSpace(script);
  // Repeated from analyzeJSProgram because its empty answer does not say why. Without this check
  // an oversized script would go on to the text scan.
  if (text.empty() || text.size() > kXSSScriptMax) return {};
  if (auto parsed = analyzeJSProgram(text)) return *parsed;
  return analyzeJSFragment(text);
}

}  // namespace quarn::analyzers
