#pragma once
// Statement trees of the MySQL-dialect parser. Every node has one shape: a kind, an operator
// code where it applies, names, a literal value, and an ordered list of children. Nodes live in
// the arena of the StatementList that owns them.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "parsers/mysql/arena.h"

namespace quarn::parsers::mysql {

enum class NodeKind : uint8_t {
  // statements
  SelectStmt,
  SetOprStmt,  // UNION / EXCEPT / INTERSECT; children are the operands in order
  InsertStmt,
  UpdateStmt,
  DeleteStmt,
  DropStmt,
  SetStmt,
  ShowStmt,
  ExplainStmt,
  UseStmt,
  TruncateStmt,
  CallStmt,
  DoStmt,
  PrepareStmt,
  ExecuteStmt,
  DeallocateStmt,
  CreateStmt,
  AlterStmt,
  OtherStmt,  // statements kept only as a keyword (transactions, grants, flush ...)
  ExprStmt,   // an expression run as a statement: a procedure called by name (other dialects)
  // clauses
  WithClause,
  CommonTableExpr,
  SelectField,
  TableSource,
  Join,
  OnCondition,
  ByItem,  // one ORDER BY / GROUP BY item
  Limit,
  Assignment,
  IntoClause,
  WindowSpec,
  // expressions
  BinaryOperationExpr,
  UnaryOperationExpr,
  ParenthesesExpr,
  ValueExpr,
  ColumnNameExpr,
  TableName,
  FuncCallExpr,
  SubqueryExpr,
  ExistsSubqueryExpr,
  CompareSubqueryExpr,  // a = ANY (SELECT ...)
  PatternInExpr,
  PatternLikeExpr,
  PatternRegexpExpr,
  BetweenExpr,
  IsNullExpr,
  IsTruthExpr,
  CaseExpr,
  WhenClause,
  RowExpr,
  VariableExpr,
  DefaultExpr,
  ParamMarkerExpr,
  IntervalExpr,
  TypeExpr,  // the target type of CAST / CONVERT
  MatchAgainstExpr,
  WildcardExpr,  // * or t.*
  IdentExpr,     // a bare name in a special position (interval unit, charset, window name)
};

std::string_view NodeKindName(NodeKind kind);

enum class Opcode : uint8_t {
  None,
  LogicOr,
  LogicAnd,
  LogicXor,
  GE,
  LE,
  EQ,
  NE,
  LT,
  GT,
  NullEQ,  // <=>
  BitOr,
  BitAnd,
  BitXor,
  LeftShift,
  RightShift,
  Plus,
  Minus,
  Mul,
  Div,
  IntDiv,
  Mod,
  Not,     // NOT / !
  BitNeg,  // ~
  UnaryMinus,
  UnaryPlus,
  Binary,   // BINARY x
  Collate,  // x COLLATE name
  Assign,   // :=
  JSONExtract,         // ->
  JSONExtractUnquote,  // ->>
  // other dialects (Grammar::AnyDialect)
  Cast,           // x::type; the node's name is the type
  DialectCompare  // @> <@ ? ?| ?& #> #>> ~ ~* !~ !~*; the node's name is the operator
};

std::string_view OpcodeName(Opcode op);

enum class ValueKind : uint8_t { Null, Int64, Uint64, Float64, String, Bytes, Bool, Decimal, Temporal };

struct Value {
  ValueKind kind = ValueKind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;  // text, bytes, or the digits of a decimal / temporal literal
};

struct Node {
  NodeKind kind;
  Opcode op = Opcode::None;
  bool negated = false;  // NOT IN, NOT LIKE, IS NOT ..., NOT BETWEEN, NOT EXISTS
  std::string_view name;       // function / column / table / variable name as written, or a keyword
  std::string_view nameLower;  // function name in lower case
  std::string_view schema;     // table or function qualifier as written
  std::string_view schemaLower;
  Value value;
  Node** children = nullptr;
  uint32_t childCount = 0;

  explicit Node(NodeKind k) : kind(k) {}

  std::span<Node* const> Children() const { return {children, childCount}; }
  Node* Child(size_t i) const { return i < childCount ? children[i] : nullptr; }
  // Binary operation operands.
  Node* L() const { return Child(0); }
  Node* R() const { return Child(1); }
};

// The statements of one parse, owning the memory of their trees.
class StatementList {
 public:
  StatementList() = default;
  StatementList(std::unique_ptr<Arena> arena, std::vector<Node*> stmts)
      : arena_(std::move(arena)), stmts_(std::move(stmts)) {}

  std::span<Node* const> Statements() const { return stmts_; }
  size_t size() const { return stmts_.size(); }
  bool empty() const { return stmts_.empty(); }
  Node* operator[](size_t i) const { return stmts_[i]; }
  auto begin() const { return stmts_.begin(); }
  auto end() const { return stmts_.end(); }

 private:
  std::unique_ptr<Arena> arena_;
  std::vector<Node*> stmts_;
};

}  // namespace quarn::parsers::mysql
