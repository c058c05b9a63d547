#include "engine/scan/sql_tree_facts.h"

#include <algorithm>
#include <array>

#include "analyzers/sql/sql_analyzer.h"
#include "common/unicode.h"
#include "parsers/mysql/keywords.h"

namespace quarn::engine::sqltree {
namespace {

namespace mysql = parsers::mysql;
using mysql::Node;
using mysql::NodeKind;
using mysql::Opcode;

bool isComparison(const Node* n) {
  switch (n->kind) {
    case NodeKind::BinaryOperationExpr:
      switch (n->op) {
        case Opcode::EQ:
        case Opcode::NE:
        case Opcode::LT:
        case Opcode::GT:
        case Opcode::LE:
        case Opcode::GE:
        case Opcode::NullEQ:
        case Opcode::DialectCompare:
          return true;
        default:
          return false;
      }
    case NodeKind::PatternLikeExpr:
    case NodeKind::PatternRegexpExpr:
    case NodeKind::PatternInExpr:
    case NodeKind::BetweenExpr:
    case NodeKind::IsNullExpr:
    case NodeKind::IsTruthExpr:
      return true;
    default:
      return false;
  }
}

bool isLogical(const Node* n) {
  return n->kind == NodeKind::BinaryOperationExpr &&
         (n->op == Opcode::LogicOr || n->op == Opcode::LogicAnd || n->op == Opcode::LogicXor);
}

// An expression of literals alone: what it yields is fixed whatever the table holds.
bool literalOnly(const Node* n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    case NodeKind::ValueExpr:
      return true;
    case NodeKind::ParenthesesExpr:
    case NodeKind::UnaryOperationExpr:
    case NodeKind::RowExpr:
      break;
    case NodeKind::BinaryOperationExpr:
      if (isComparison(n) || isLogical(n)) return false;
      break;
    default:
      return false;
  }
  for (const Node* c : n->Children()) {
    if (!literalOnly(c)) return false;
  }
  return n->childCount > 0;
}

// A call written as code, its "(" right after the name; `Dad (both)` is prose.
bool writtenAsCall(const Node* n) {
  std::string_view name = n->name;
  return !name.empty() && name.data()[name.size()] == '(';
}

// An expression without a column of the query that calls a function, runs a subquery or reads
// a variable: a question asked of the database rather than of the row.
struct Probe {
  bool column = false;
  bool asks = false;
};
void probeOf(const Node* n, Probe& p) {
  if (n == nullptr) return;
  switch (n->kind) {
    case NodeKind::ColumnNameExpr:
      p.column = true;
      return;
    case NodeKind::SubqueryExpr:
    case NodeKind::ExistsSubqueryExpr:
      p.asks = true;
      return;  // columns inside a subquery are its own tables'
    case NodeKind::FuncCallExpr:
      // CURRENT_USER and its like are calls without parentheses; `Dad (both)` is prose
      (writtenAsCall(n) || (n->childCount == 0 && mysql::LookupKeyword(n->name).reserved) ? p.asks : p.column) = true;
      break;
    case NodeKind::VariableExpr:
      p.asks = true;
      break;
    default:
      break;
  }
  for (const Node* c : n->Children()) probeOf(c, p);
}
bool probeOnly(const Node* n) {
  Probe p;
  probeOf(n, p);
  return p.asks && !p.column;
}

const Node* unwrap(const Node* n) {
  while (n != nullptr && n->kind == NodeKind::ParenthesesExpr && n->childCount == 1) n = n->Child(0);
  return n;
}

// A pattern of nothing but "%": the text '%', or the same written as character codes
// (CHAR(37), CHR(37)||CHR(37), CONCAT(CHAR(37),'%')) to keep the quote out of the value.
bool wildcardsOnly(const Node* n) {
  n = unwrap(n);
  if (n == nullptr) return false;
  if (n->kind == NodeKind::ValueExpr) {
    std::string_view v = n->value.s;
    return n->value.kind == mysql::ValueKind::String && !v.empty() && v.find_first_not_of('%') == std::string_view::npos;
  }
  if (n->kind == NodeKind::FuncCallExpr && n->childCount > 0) {
    const std::string f = common::ToLowerASCII(n->nameLower);
    const bool codes = f == "char" || f == "chr" || f == "nchar";
    if (!codes && f != "concat") return false;
    for (const Node* c : n->Children()) {
      const Node* a = unwrap(c);
      const bool percentCode = a != nullptr && a->kind == NodeKind::ValueExpr &&
                               ((a->value.kind == mysql::ValueKind::Int64 && a->value.i == '%') ||
                                (a->value.kind == mysql::ValueKind::Uint64 && a->value.u == '%'));
      if (codes ? !percentCode : !wildcardsOnly(a)) return false;
    }
    return true;
  }
  // CHR(37)||CHR(37) where || joins texts, CHAR(37)+CHAR(37) in T-SQL
  return n->kind == NodeKind::BinaryOperationExpr && (n->op == Opcode::LogicOr || n->op == Opcode::Plus) &&
         wildcardsOnly(n->L()) && wildcardsOnly(n->R());
}

// LIKE '%': true of every text.
bool matchesEverything(const Node* n) {
  return n->kind == NodeKind::PatternLikeExpr && !n->negated && n->childCount >= 2 && wildcardsOnly(n->Child(1));
}

// A comparison whose outcome the client fixed (5678=5678, 'a' LIKE 'a', 2>1), that asks the
// database a yes/no question (LENGTH(database())>3, (SELECT 1)=1, user()=user()), or that holds
// for every row (name LIKE '%'): the boolean probes.
bool probingComparison(const Node* n) {
  if (!isComparison(n) || n->childCount == 0) return false;
  if (matchesEverything(n)) return true;
  for (const Node* c : n->Children()) {
    if (!literalOnly(c) && !probeOnly(c)) return false;
  }
  return true;
}


// How the database reads a literal as a condition: TRUE, a text whose leading number is not 0,
// and (when numbers count) a number other than 0. After a bare value `1 or 2` is prose as often
// as not, so there numbers do not count.
bool truthyLiteral(const Node* n, bool numbersCount) {
  n = unwrap(n);
  if (n == nullptr || n->kind != NodeKind::ValueExpr) return false;
  const mysql::Value& v = n->value;
  switch (v.kind) {
    case mysql::ValueKind::Bool:
      return v.b;
    case mysql::ValueKind::String: {
      size_t i = v.s.find_first_not_of(" \t");
      return i != std::string_view::npos && v.s[i] >= '1' && v.s[i] <= '9';
    }
    case mysql::ValueKind::Int64:
      return numbersCount && v.i != 0;
    case mysql::ValueKind::Uint64:
      return numbersCount && v.u != 0;
    case mysql::ValueKind::Float64:
      return numbersCount && v.f != 0;
    default:
      return false;
  }
}



// `x=x`, `a LIKE a`: true of every row where the column holds a value.
bool columnEqualsItself(const Node* n) {
  n = unwrap(n);
  if (n == nullptr || n->childCount != 2 ||
      !((n->kind == NodeKind::BinaryOperationExpr && (n->op == Opcode::EQ || n->op == Opcode::NullEQ)) ||
        (n->kind == NodeKind::PatternLikeExpr && !n->negated))) {
    return false;
  }
  const Node* l = n->Child(0);
  const Node* r = n->Child(1);
  return l->kind == NodeKind::ColumnNameExpr && r->kind == NodeKind::ColumnNameExpr && l->name == r->name &&
         l->value.s == r->value.s;
}


bool isArithmetic(const Node* n) {
  if (n->kind != NodeKind::BinaryOperationExpr) return false;
  switch (n->op) {
    case Opcode::Plus:
    case Opcode::Minus:
    case Opcode::Mul:
    case Opcode::Div:
    case Opcode::IntDiv:
    case Opcode::Mod:
    case Opcode::BitOr:
    case Opcode::BitAnd:
    case Opcode::BitXor:
      return true;
    default:
      return false;
  }
}

// Functions that read a value a character, or a character code, at a time: the tools of blind
// extraction, in every dialect's spelling.
bool extractionCall(const Node* n) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "substr", "substring", "substrc", "mid",   "left",   "right",        "ascii",       "ord",
      "unicode", "ascw",     "char_length", "character_length", "length", "len", "lengthb", "octet_length",
      "hex",    "bin",       "instr",   "locate", "strcmp", "substring_index"};
  if (n == nullptr || n->kind != NodeKind::FuncCallExpr || !writtenAsCall(n)) return false;
  return std::find(kNames.begin(), kNames.end(), common::ToLowerASCII(n->nameLower)) != kNames.end();
}

bool holdsExtraction(const Node* n) {
  if (n == nullptr) return false;
  if (extractionCall(n)) return true;
  for (const Node* c : n->Children()) {
    if (holdsExtraction(c)) return true;
  }
  return false;
}

// A question asked of the data a character at a time: an extraction reading another's result
// (`ASCII(SUBSTRING(passwd,1,1))`), or one compared with a literal (`substr(user,1,1) = 'a'`),
// also inside arithmetic (`456 + ASCII(...) - 10`).
bool extractionProbe(const Node* n) {
  n = unwrap(n);
  if (n == nullptr) return false;
  if (extractionCall(n)) {
    for (const Node* c : n->Children()) {
      if (holdsExtraction(c)) return true;
    }
    return false;
  }
  if (n->kind != NodeKind::BinaryOperationExpr) return false;
  if (isComparison(n)) {
    return (extractionCall(unwrap(n->L())) && literalOnly(n->R())) ||
           (extractionCall(unwrap(n->R())) && literalOnly(n->L())) || extractionProbe(n->L()) ||
           extractionProbe(n->R());
  }
  return isArithmetic(n) && (extractionProbe(n->L()) || extractionProbe(n->R()));
}

}  // namespace

// The value closed its quote to set an operator between the query's string and one of its own,
// whose closing quote the query supplies (`x' <=> 'x`, `1' | '1`, `a' ^ 'a`): in the
// compared-value context's SELECT, the compared string became an expression of literals, or the
// comparison an operand compared with a literal.
bool operatorOnQuotedValue(const Node* stmt) {
  if (stmt == nullptr || stmt->kind != NodeKind::SelectStmt || stmt->childCount != kContextSelectChildren) return false;
  const Node* where = stmt->Child(kContextSelectChildren - 1);
  if (where->kind != NodeKind::BinaryOperationExpr) return false;
  const Node* l = where->L();
  const Node* r = unwrap(where->R());
  if (where->op == Opcode::EQ && l->kind == NodeKind::ColumnNameExpr) {
    return r != nullptr && r->kind == NodeKind::BinaryOperationExpr && literalOnly(r);
  }
  return isComparison(where) && l->kind == NodeKind::BinaryOperationExpr && l->op == Opcode::EQ &&
         l->L()->kind == NodeKind::ColumnNameExpr && literalOnly(l->R()) && literalOnly(r);
}

// The value closed its quote to add a condition of its own beside the query's comparison, whose
// closing quote the query supplies: `admin' or '`, `x' OR name LIKE '%Bob%`, `x' and role='admin`.
bool conditionBesideQuotedValue(const Node* stmt) {
  if (stmt == nullptr || stmt->kind != NodeKind::SelectStmt || stmt->childCount != kContextSelectChildren) return false;
  const Node* where = stmt->Child(kContextSelectChildren - 1);
  if (!isLogical(where)) return false;
  const Node* l = where->L();
  if (l->kind != NodeKind::BinaryOperationExpr || l->op != Opcode::EQ || l->L()->kind != NodeKind::ColumnNameExpr ||
      !literalOnly(l->R())) {
    return false;
  }
  const Node* r = unwrap(where->R());
  if (r == nullptr) return false;
  if (r->kind == NodeKind::ValueExpr) return r->value.kind == mysql::ValueKind::String;
  // one of the table's columns compared with literals
  return (isComparison(r) || r->kind == NodeKind::PatternLikeExpr) && r->childCount >= 2 &&
         r->Child(0)->kind == NodeKind::ColumnNameExpr && literalOnly(r->Child(1));
}

// USE (`use strict;` in Perl), a call on its own, a SELECT of bare words (`select your size`,
// which is English), an EXEC of a name with words or numbers (`exec summary 2024`).
bool harmlessStatement(const Node* stmt) {
  if (stmt == nullptr) return false;
  // a function called on its own (`init(); run(x);` in code) adds no statement an injection needs;
  // what the call does is judged where it is found
  if (stmt->kind == NodeKind::UseStmt || stmt->kind == NodeKind::ExprStmt) return true;
  if (stmt->kind == NodeKind::ExecuteStmt) {
    // a procedure of the default schema given nothing but words and numbers (`exec summary 2024`);
    // not one of the server's own, whose names open with xp_ or sp_ (`exec xp_cmdshell`)
    if (!stmt->schema.empty()) return false;
    const std::string name = common::ToLowerASCII(stmt->name);
    if (name.starts_with("xp_") || name.starts_with("sp_")) return false;
    for (const Node* c : stmt->Children()) {
      if (c->kind != NodeKind::ColumnNameExpr &&
          !(c->kind == NodeKind::ValueExpr && c->value.kind != mysql::ValueKind::String &&
            c->value.kind != mysql::ValueKind::Bytes)) {
        return false;
      }
    }
    return true;
  }
  if (stmt->kind != NodeKind::SelectStmt) return false;
  for (const Node* c : stmt->Children()) {
    if (c->kind != NodeKind::SelectField) return false;
    const Node* e = c->Child(0);
    if (e == nullptr || e->kind != NodeKind::ColumnNameExpr) return false;
  }
  return true;
}

void factsOf(const Node* n, const Node* parent, bool quoted, TreeFacts& f) {
  if (n == nullptr) return;
  if (probingComparison(n)) f.probe = true;
  if (isLogical(n) && (probeOnly(unwrap(n->L())) || probeOnly(unwrap(n->R())))) f.probe = true;
  // `and x=x`: the true half of a blind probe's pair, as `or x=x` is a tautology
  if (n->kind == NodeKind::BinaryOperationExpr && n->op == Opcode::LogicAnd &&
      (columnEqualsItself(n->L()) || columnEqualsItself(n->R()))) {
    f.probe = true;
  }
  if ((isLogical(n) || isArithmetic(n)) && (extractionProbe(n->L()) || extractionProbe(n->R()))) f.probe = true;
  if (n->kind == NodeKind::FuncCallExpr && writtenAsCall(n)) f.call = true;
  if (n->kind == NodeKind::BinaryOperationExpr && (n->op == Opcode::LogicOr || n->op == Opcode::LogicXor) &&
      (truthyLiteral(n->L(), quoted) || truthyLiteral(n->R(), quoted) || columnEqualsItself(n->L()) ||
       columnEqualsItself(n->R()))) {
    f.alwaysTrueOr = true;
  }
  if (n->kind == NodeKind::SubqueryExpr || n->kind == NodeKind::ExistsSubqueryExpr ||
      n->kind == NodeKind::CompareSubqueryExpr) {
    // `a=(SELECT x)` or `ORDER BY (SELECT x)`: the value is a parenthesised select, nothing more.
    const bool wholeValue = parent != nullptr &&
                            (parent->kind == NodeKind::ByItem ||
                             (parent->kind == NodeKind::BinaryOperationExpr && parent->op == Opcode::EQ &&
                              parent->R() == n && parent->L() != nullptr &&
                              parent->L()->kind == NodeKind::ColumnNameExpr));
    // `(select all that apply)` reads nothing: a subquery of bare words is prose in parentheses.
    const Node* query = n->kind == NodeKind::ExistsSubqueryExpr ? n->Child(0) : n->Child(n->childCount - 1);
    if (query != nullptr && query->kind == NodeKind::SubqueryExpr) query = query->Child(0);
    if (!wholeValue && !harmlessStatement(query)) f.subquery = true;
  }
  for (const Node* c : n->Children()) factsOf(c, n, quoted, f);
}

// GROUP BY, HAVING, ORDER BY, LIMIT, PROCEDURE or INTO from the value.
std::string_view addedClause(const Node* stmt, char quote) {
  if (stmt == nullptr || stmt->kind != NodeKind::SelectStmt || stmt->childCount <= kContextSelectChildren) return {};
  for (size_t i = kContextSelectChildren; i < stmt->childCount; ++i) {
    const Node* c = stmt->Child(i);
    if (c->kind == NodeKind::FuncCallExpr) return "procedure";
    if (c->kind == NodeKind::ByItem) {
      // `books order by price` may be a search; a column number or a quote closed first is not.
      const Node* e = unwrap(c->Child(0));
      if (quote != 0 || (e != nullptr && (e->kind == NodeKind::ValueExpr || probeOnly(e)))) return "by";
      continue;
    }
    return "clause";
  }
  return {};
}

bool asksSomething(const Node* n) {
  if (n == nullptr) return false;
  if (probingComparison(n) || n->kind == NodeKind::SubqueryExpr || n->kind == NodeKind::ExistsSubqueryExpr) return true;
  if (n->kind == NodeKind::FuncCallExpr && analyzers::isSuspiciousSQLFunction(common::ToLowerASCII(n->nameLower))) {
    return true;
  }
  for (const Node* c : n->Children()) {
    if (asksSomething(c)) return true;
  }
  return false;
}

}  // namespace quarn::engine::sqltree
