// Shapes of the statement trees: operator precedence, literal kinds, names, the visitor's
// order, and the nesting bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/mysql/parser.h"
#include "parsers/mysql/walk.h"

namespace quarn::parsers::mysql {
namespace {

// Prints an expression tree compactly: BinaryOperationExpr as (op l r), literals by kind.
std::string show(const Node* n) {
  // A missing child prints as a word, so a wrong tree shows up as a readable mismatch and not as a
  // crash.
  if (n == nullptr) return "null";
  switch (n->kind) {
    case NodeKind::BinaryOperationExpr:
      return "(" + std::string(OpcodeName(n->op)) + " " + show(n->L()) + " " + show(n->R()) + ")";
    case NodeKind::UnaryOperationExpr:
      return "(" + std::string(OpcodeName(n->op)) + " " + show(n->Child(0)) + ")";
    // Parentheses from the source print as square brackets, which sets them apart from the round
    // ones that show adds around every operator. "a = 1 OR (1 = 1)" becomes "(LogicOr (EQ a 1)
    // [(EQ 1 1)])".
    case NodeKind::ParenthesesExpr:
      return "[" + show(n->Child(0)) + "]";
    case NodeKind::ColumnNameExpr:
      return std::string(n->name);
    case NodeKind::ValueExpr:
      // Only integers and strings print their value. NULL, decimals, bytes and the rest all print
      // as v, so a test that cares about those has to look at the value directly.
      switch (n->value.kind) {
        case ValueKind::Int64: return std::to_string(n->value.i);
        case ValueKind::String: return "'" + std::string(n->value.s) + "'";
        default: return "v";
      }
    // Other nodes print as their kind followed by their children in order. Their names are left
    // out, so two calls of different functions with equal arguments print alike.
    default: {
      std::string s = "{" + std::string(NodeKindName(n->kind));
      for (const Node* c : n->Children()) s += " " + show(c);
      return s + "}";
    }
  }
}

// The WHERE expression of "SELECT * FROM t WHERE <expr>".
const Node* whereOf(const ParseOutput& out) {
  const Node* sel = out.statements[0];
  // Relies on WHERE being the last child, after the select fields and the table source. A query
  // with a further clause, such as ORDER BY, must not be passed in here.
  return sel->Child(sel->childCount - 1);
}

struct PrecedenceCase {
  const char* expr;
  const char* tree;
};

// Rows are chosen so that a wrong binding gives a different tree. "NOT a = 1" negates the
// comparison while "!a = 1" negates only a, and "a - 1 - 2" must group to the left, because
// grouping to the right would mean a - (1 - 2). In this grammar || is a logical OR, not a
// concatenation.
const PrecedenceCase kPrecedence[] = {
    {"a OR b AND c", "(LogicOr a (LogicAnd b c))"},
    {"a || b && c", "(LogicOr a (LogicAnd b c))"},
    {"a XOR b OR c", "(LogicOr (LogicXor a b) c)"},
    {"NOT a = 1", "(Not (EQ a 1))"},
    {"!a = 1", "(EQ (Not a) 1)"},
    {"a = 1 + 2 * 3", "(EQ a (Plus 1 (Mul 2 3)))"},
    {"a - 1 - 2 = b", "(EQ (Minus (Minus a 1) 2) b)"},
    {"a <=> NULL OR 1 = 1", "(LogicOr (NullEQ a v) (EQ 1 1))"},
    {"a | b & c", "(BitOr a (BitAnd b c))"},
    {"-a ^ b", "(BitXor (UnaryMinus a) b)"},
    {"a = 1 OR (1 = 1)", "(LogicOr (EQ a 1) [(EQ 1 1)])"},
    {"a = 'x' AND b != 2", "(LogicAnd (EQ a 'x') (NE b 2))"},
    {"a DIV 2 MOD 3 >= 1", "(GE (Mod (IntDiv a 2) 3) 1)"},
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, BuildsTheExpectedTree) {
  Parser p;
  std::string sql = std::string("SELECT * FROM t WHERE ") + GetParam().expr;
  ParseOutput out = p.Parse(sql);
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(show(whereOf(out)), GetParam().tree);
}

INSTANTIATE_TEST_SUITE_P(Cases, Precedence, ::testing::ValuesIn(kPrecedence));

struct LiteralCase {
  const char* literal;
  ValueKind kind;
  // Empty means that the text is not checked, not that an empty value is expected.
  std::string_view text;  // for strings and bytes
};

// The integers sit on the limits of their types: 9223372036854775807 is the largest signed 64-bit
// value, 18446744073709551615 the largest unsigned one, and a number beyond that becomes a
// decimal. An exponent makes a float where a plain fraction stays a decimal. "0x414" has an odd
// number of digits and is padded on the left, giving the bytes 04 and 14.
const LiteralCase kLiterals[] = {
    {"1", ValueKind::Int64, {}},
    {"9223372036854775807", ValueKind::Int64, {}},
    {"18446744073709551615", ValueKind::Uint64, {}},
    {"99999999999999999999", ValueKind::Decimal, {}},
    {"1.5", ValueKind::Decimal, {}},
    {"1e3", ValueKind::Float64, {}},
    {"2.5E-3", ValueKind::Float64, {}},
    {"TRUE", ValueKind::Bool, {}},
    {"false", ValueKind::Bool, {}},
    {"NULL", ValueKind::Null, {}},
    {"'abc'", ValueKind::String, "abc"},
    {"\"a\\\"b\"", ValueKind::String, "a\"b"},
    {"'it''s'", ValueKind::String, "it's"},
    {"'a' 'b' 'c'", ValueKind::String, "abc"},
    {"N'abc'", ValueKind::String, "abc"},
    {"_utf8mb4'abc'", ValueKind::String, "abc"},
    {"_binary'abc'", ValueKind::Bytes, "abc"},
    {"x'4142'", ValueKind::Bytes, "AB"},
    {"0x414", ValueKind::Bytes, "\x04\x14"},
    {"b'01000001'", ValueKind::Bytes, "A"},
    {"0b1", ValueKind::Bytes, "\x01"},
    {"DATE '2020-01-01'", ValueKind::Temporal, "2020-01-01"},
};

class Literals : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(Literals, HaveTheirKind) {
  Parser p;
  ParseOutput out = p.Parse(std::string("SELECT ") + GetParam().literal);
  ASSERT_TRUE(out.ok()) << out.error;
  // Each item of the select list is wrapped in a SelectField, so the literal is the grandchild of
  // the statement.
  const Node* field = out.statements[0]->Child(0);
  ASSERT_EQ(field->kind, NodeKind::SelectField);
  const Node* v = field->Child(0);
  // Also proves that the literal was folded into one node: 'a' 'b' 'c' has to arrive as a single
  // value, not as three.
  ASSERT_EQ(v->kind, NodeKind::ValueExpr);
  EXPECT_EQ(v->value.kind, GetParam().kind);
  if (!GetParam().text.empty()) {
    EXPECT_EQ(v->value.s, GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Literals, ::testing::ValuesIn(kLiterals));

// The value is read from a different member for each kind: i for signed, u for unsigned and f for
// floating point. 1000.0 is exact in binary, so comparing with EQ is sound.
TEST(LiteralValues, IntegersKeepTheirValue) {
  Parser p;
  ParseOutput out = p.Parse("SELECT 42, 18446744073709551615, 1e3");
  ASSERT_TRUE(out.ok());
  const Node* s = out.statements[0];
  EXPECT_EQ(s->Child(0)->Child(0)->value.i, 42);
  EXPECT_EQ(s->Child(1)->Child(0)->value.u, 18446744073709551615ull);
  EXPECT_EQ(s->Child(2)->Child(0)->value.f, 1000.0);
}

// Records a walk without changing the tree: both methods hand back the node they were given. The
// false from Enter lets the walk go down into the children, and the true from Leave lets it carry
// on.
class Collect : public Visitor {
 public:
  std::pair<Node*, bool> Enter(Node* n) override {
    trace.push_back("+" + std::string(NodeKindName(n->kind)));
    // A table without a qualifier adds an empty string, so the list has one entry per TableName
    // node and keeps the order of the walk.
    if (n->kind == NodeKind::TableName) schemas.emplace_back(n->schemaLower);
    if (n->kind == NodeKind::FuncCallExpr) functions.emplace_back(n->nameLower);
    return {n, false};
  }
  std::pair<Node*, bool> Leave(Node* n) override {
    trace.push_back("-" + std::string(NodeKindName(n->kind)));
    return {n, true};
  }
  std::vector<std::string> trace, schemas, functions;
};

TEST(Walk, EntersAndLeavesEveryNodeDepthFirst) {
  Parser p;
  ParseOutput out = p.Parse("SELECT a FROM s.t WHERE a = 1");
  ASSERT_TRUE(out.ok());
  Collect c;
  ASSERT_TRUE(Walk(out.statements[0], c));
  // Each node appears twice, and its children lie between its two entries. The fields come first,
  // then the table, then the condition, which is the order whereOf depends on.
  std::vector<std::string> want = {"+SelectStmt",  "+SelectField",         "+ColumnNameExpr", "-ColumnNameExpr",
                                   "-SelectField", "+TableSource",         "+TableName",      "-TableName",
                                   "-TableSource", "+BinaryOperationExpr", "+ColumnNameExpr", "-ColumnNameExpr",
                                   "+ValueExpr",   "-ValueExpr",           "-BinaryOperationExpr", "-SelectStmt"};
  EXPECT_EQ(c.trace, want);
}

// The lists are compared whole, so an extra or misplaced name fails as well as a missing one. The
// empty strings stand for the unqualified t. In the CREATE TABLE row only the table that is read
// is listed, not the one being created, and in the last row the qualifier db does not count as a
// table's schema.
TEST(Walk, FindsNamesInEveryStatementKind) {
  struct Case {
    const char* sql;
    std::vector<std::string> schemas, functions;
  } cases[] = {
      {"SELECT SLEEP(1) FROM INFORMATION_SCHEMA.tables", {"information_schema"}, {"sleep"}},
      {"SELECT 1 UNION SELECT Benchmark(1, 2) FROM mysql.user", {"mysql"}, {"benchmark"}},
      {"INSERT INTO t SELECT * FROM sys.x WHERE a IN (SELECT load_file('/etc/passwd'))", {"", "sys"}, {"load_file"}},
      {"UPDATE t SET a = (SELECT EXTRACTVALUE(1, 2)) WHERE id = 1", {""}, {"extractvalue"}},
      {"DELETE FROM t WHERE id = (SELECT 1 FROM performance_schema.x)", {"", "performance_schema"}, {}},
      {"CREATE TABLE x AS SELECT updatexml(1, 2, 3) FROM mysql.db", {"mysql"}, {"updatexml"}},
      {"SELECT `db`.`F`(1)", {}, {"f"}},
  };
  for (const auto& c : cases) {
    Parser p;
    ParseOutput out = p.Parse(c.sql);
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error;
    Collect v;
    for (Node* s : out.statements) Walk(s, v);
    EXPECT_EQ(v.schemas, c.schemas) << c.sql;
    EXPECT_EQ(v.functions, c.functions) << c.sql;
  }
}

// The other dialects' forms give the analysis the nodes it looks for: schemas of tables, called
// functions wherever they stand, set operations, and one statement per stacked statement.
TEST(Walk, FindsNamesInTheOtherDialects) {
  // A called function is recorded by the last part of its name, so DBMS_LOCK.SLEEP gives "sleep".
  // CAST with a dialect type is listed as a call named "cast", while the ::text applied to it adds
  // no function.
  struct Case {
    const char* sql;
    std::vector<std::string> schemas, functions;
    std::vector<std::string> statements;  // kinds of the top statements
  } cases[] = {
      {"SELECT TOP 1 name FROM master..sysdatabases", {"master"}, {}, {"SelectStmt"}},
      {"SELECT 1 FROM sysmaster:sysdual", {"sysmaster"}, {}, {"SelectStmt"}},
      {"SELECT 1 FROM (SELECT 9 FROM pg_sleep(5)) x", {}, {"pg_sleep"}, {"SelectStmt"}},
      {"SELECT LIKE('A', UPPER(HEX(RANDOMBLOB(9))))", {}, {"like", "upper", "hex", "randomblob"}, {"SelectStmt"}},
      {"SELECT a FROM t MINUS SELECT b FROM information_schema.tables", {"", "information_schema"}, {},
       {"SetOprStmt"}},
      {"SELECT 1 WAITFOR DELAY '0:0:5'", {}, {}, {"SelectStmt", "OtherStmt"}},
      {"DECLARE @s VARCHAR(99) SET @s = 0x41 EXEC(@s)", {}, {}, {"OtherStmt", "SetStmt", "ExecuteStmt"}},
      {"SELECT 1; BEGIN DBMS_LOCK.SLEEP(5); END;", {}, {"sleep"}, {"SelectStmt", "OtherStmt"}},
      {"SELECT 1; IIF(1=2, SLEEP(5), 0)", {}, {"iif", "sleep"}, {"SelectStmt", "ExprStmt"}},
      {"SELECT CAST(version() AS nvarchar(99))::text", {}, {"cast", "version"}, {"SelectStmt"}},
  };
  for (const auto& c : cases) {
    Parser p(Grammar::AnyDialect);
    ParseOutput out = p.Parse(c.sql);
    ASSERT_TRUE(out.ok()) << c.sql << ": " << out.error;
    Collect v;
    std::vector<std::string> kinds;
    for (Node* s : out.statements) {
      // Kinds are taken from the top statements only, so the SELECT inside a derived table or
      // block does not add an entry.
      kinds.emplace_back(NodeKindName(s->kind));
      Walk(s, v);
    }
    EXPECT_EQ(v.schemas, c.schemas) << c.sql;
    EXPECT_EQ(v.functions, c.functions) << c.sql;
    EXPECT_EQ(kinds, c.statements) << c.sql;
  }
}

// Operators and statements of the other dialects, as the trees show them.
TEST(DialectTrees, OperatorsAndStatementsKeepTheirParts) {
  Parser p(Grammar::AnyDialect);
  ParseOutput cast = p.Parse("SELECT * FROM t WHERE x::int = '{\"a\":1}'::jsonb @> '{}'");
  ASSERT_TRUE(cast.ok()) << cast.error;
  // The equality groups first and becomes the left operand of @>, and both casts bind tighter than
  // either operator.
  EXPECT_EQ(show(whereOf(cast)), "(DialectCompare (EQ (Cast x) (Cast '{\"a\":1}')) '{}')");
  // show prints only the opcode, which does not say which operator was written; the node's name
  // keeps the spelling. For a cast the name holds the target type.
  EXPECT_EQ(whereOf(cast)->name, "@>");
  EXPECT_EQ(whereOf(cast)->L()->L()->name, "int");

  ParseOutput exec = p.Parse("EXEC master..xp_cmdshell 'dir', @v = 1");
  ASSERT_TRUE(exec.ok()) << exec.error;
  const Node* e = exec.statements[0];
  ASSERT_EQ(e->kind, NodeKind::ExecuteStmt);
  // The middle part of "master..xp_cmdshell" is empty: the first part ends up as the schema and
  // the last as the name.
  EXPECT_EQ(e->name, "xp_cmdshell");
  EXPECT_EQ(e->schemaLower, "master");
  ASSERT_EQ(e->childCount, 2u);
  EXPECT_EQ(show(e->Child(0)), "'dir'");

  // MySQL reads a backslash before a quote as an escape, the other dialects as a backslash; the
  // reading that parses is the one kept
  ParseOutput plain = p.Parse("SELECT CONCAT('\\','x')");
  ASSERT_TRUE(plain.ok()) << plain.error;
  // The argument is a single backslash. With MySQL's escapes the first string would run on to the
  // quote before x, and the final quote would open a string that never ends, so only the other
  // reading parses.
  EXPECT_EQ(show(plain.statements[0]->Child(0)->Child(0)->Child(0)), "'\\'");
  ParseOutput escaped = p.Parse("SELECT 'it\\'s'");
  ASSERT_TRUE(escaped.ok()) << escaped.error;
  // Here it is the other way round: without escapes the string would end after the backslash and
  // leave an unterminated quote behind the s.
  EXPECT_EQ(show(escaped.statements[0]->Child(0)->Child(0)), "'it's'");
}

TEST(Walk, SetOperationIsOneNodeWithItsOperands) {
  Parser p;
  ParseOutput out = p.Parse("SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 ORDER BY 1");
  ASSERT_TRUE(out.ok());
  const Node* s = out.statements[0];
  ASSERT_EQ(s->kind, NodeKind::SetOprStmt);
  int selects = 0;
  // The comparison adds 1 for each SELECT and 0 for any other child. A result below 3 would mean
  // that the unions were nested in pairs instead of being siblings under one node.
  for (const Node* c : s->Children()) selects += c->kind == NodeKind::SelectStmt;
  EXPECT_EQ(selects, 3);
}

struct DeepCase {
  const char* name;
  std::string sql;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The counts lie far above what the parser may follow by recursion. A path that missed the depth
// check would overflow the stack and kill the test program rather than fail an expectation. Some
// rows, such as the unclosed parentheses, are wrong at any depth; for them the point is that the
// parser returns at all. The T-SQL rows reach deep nesting only under AnyDialect.
TEST(NestingBound, DeepTextFailsCleanly) {
  const DeepCase cases[] = {
      {"parentheses", "SELECT " + repeat("(", 10000) + "1" + repeat(")", 10000)},
      {"unclosed parentheses", "SELECT " + repeat("(", 10000)},
      {"unary minus", "SELECT " + repeat("-", 10000) + "1"},
      {"NOT", "SELECT * FROM t WHERE " + repeat("NOT ", 10000) + "1"},
      {"subqueries", repeat("SELECT * FROM (", 3000) + "SELECT 1" + repeat(") x", 3000)},
      {"scalar subqueries", "SELECT " + repeat("(SELECT ", 3000) + "1" + repeat(")", 3000)},
      {"IN lists", "SELECT 1 IN " + repeat("(1 IN ", 5000) + "1" + repeat(")", 5000)},
      {"CASE", "SELECT " + repeat("CASE WHEN ", 5000) + "1"},
      // the other dialects' statements nest statements
      {"T-SQL IF", repeat("IF 1 ", 200000) + "SELECT 1"},
      {"BEGIN blocks", repeat("BEGIN ", 200000) + "SELECT 1" + repeat(" END", 200000)},
      {"PL/SQL IF", "BEGIN " + repeat("IF 1 THEN ", 200000) + "NULL;"},
      {"EXEC of parentheses", "EXEC " + repeat("(", 10000) + "1" + repeat(")", 10000)},
      {"casts", "SELECT 1" + repeat("::int", 10000) + " " + repeat("::", 10000)},
  };
  for (const auto& c : cases) {
    for (auto grammar : {Grammar::MySQL, Grammar::AnyDialect}) {
      Parser p(grammar);
      ParseOutput out = p.Parse(c.sql);
      EXPECT_FALSE(out.ok()) << c.name;
    }
  }
}

// The lower side of the bound: tightening it below 100 parentheses or 30 nested scalar subqueries
// would refuse texts that have to parse.
TEST(NestingBound, ModerateNestingStillParses) {
  Parser p;
  EXPECT_TRUE(p.Parse("SELECT " + repeat("(", 100) + "1" + repeat(")", 100)).ok());
  EXPECT_TRUE(p.Parse("SELECT " + repeat("(SELECT ", 30) + "1" + repeat(")", 30)).ok());
}

// "((( SELECT x )+1)+1)" is tried as a subquery and then as an expression at every level; nested
// in itself, retrying every inner query would take longer than the test suite's time-out.
TEST(NestingBound, RetriedSubqueriesParseOnce) {
  // wrap("1", 3) gives "(((SELECT 1)+1)+1)": m opening parentheses, one closing the query and m -
  // 1 closing a sum.
  auto wrap = [](const std::string& inner, int m) {
    return repeat("(", m) + "SELECT " + inner + ")" + repeat("+1)", m - 1);
  };
  std::string e = "1";
  // Eight rounds of eight parentheses. If each parenthesis read its inner query again, the work
  // would grow eightfold per round, up to 8^8 = 16777216 readings of the innermost query.
  for (int d = 0; d < 8; ++d) e = wrap(e, 8);
  Parser p;
  ParseOutput out = p.Parse("SELECT " + e);
  EXPECT_TRUE(out.ok()) << out.error;
  // One closing parenthesis too many makes the whole text fail, and the refusal has to come just
  // as quickly as the success.
  EXPECT_FALSE(p.Parse("SELECT " + e + ")").ok());
}

TEST(ParserReuse, ManyParsesKeepMemoryBounded) {
  // a parser that fails over and over reuses its arena; growth must not compound
  Parser p;
  // The text is valid up to the open parenthesis at its end, so each parse builds 400 literals
  // before it fails. Over 5000 rounds that is two million, which would pile up if failed parses
  // gave nothing back.
  std::string big = "SELECT " + repeat("'abcdefgh', ", 400) + "(";
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(p.Parse(big).ok());
  }
  EXPECT_TRUE(p.Parse("SELECT 1").ok());
}


// A parser that kept a prefix reads every text as one that did not: the bytes right after the
// prefix may open a comment, a version comment, a number, a string or a qualifier.
TEST(KeptPrefix, ParsesLikeAFreshLexOfTheWholeText) {
  // Two prefixes are kept so that choosing between them is tested too. The plain parser is the
  // reference and must never be given a prefix.
  Parser kept, plain;
  ASSERT_TRUE(kept.KeepPrefix("SELECT 1 FROM t WHERE "));
  ASSERT_TRUE(kept.KeepPrefix("SELECT 1 FROM t ORDER BY "));
  const char* kTails[] = {"a=1",  "a=1 OR 1=1",   ".5=a",          "e5",         "1e5",     "/*!50000 a=1*/",
                          "/*!a=1", "-- c\na=1", "#c\na=1",    "'x'='x'",    "a.b=1",   "(a=1) UNION SELECT 1",
                          "",     "a=",           "x'41'=a",       "@a:=1",      "a IN (1", "1 LIMIT 1; DROP TABLE t"};
  // The last two openings do not match a kept prefix byte for byte: one lacks the final space, so
  // a tail such as "a=1" runs into WHERE, and the other is in lower case.
  for (const char* opening : {"SELECT 1 FROM t WHERE ", "SELECT 1 FROM t ORDER BY ", "SELECT 1 FROM t WHERE",
                              "select 1 from t where "}) {
    for (const char* tail : kTails) {
      const std::string text = std::string(opening) + tail;
      ParseOutput a = kept.Parse(text), b = plain.Parse(text);
      ASSERT_EQ(a.ok(), b.ok()) << text;
      EXPECT_EQ(a.error, b.error) << text;
      // Offsets count from the start of the whole text, so a parser that resumes after a prefix
      // must not report them relative to the tail.
      EXPECT_EQ(a.errorAt, b.errorAt) << text;
      EXPECT_EQ(a.cutShort, b.cutShort) << text;
      EXPECT_EQ(a.endedEarly, b.endedEarly) << text;
      EXPECT_EQ(a.lastTokenAt, b.lastTokenAt) << text;
      // The loop below indexes both lists with one counter, so unequal sizes have to stop the test
      // here.
      ASSERT_EQ(a.statements.size(), b.statements.size()) << text;
      for (size_t i = 0; i < a.statements.size(); ++i) {
        EXPECT_EQ(show(a.statements[i]), show(b.statements[i])) << text;
      }
    }
  }
}

TEST(KeptPrefix, RefusesPrefixesWhoseTokensDependOnWhatFollows) {
  struct Case {
    const char* prefix;
    bool kept;
  };
  // "SELECT" could go on as a longer word and "SELECT 1" as a longer number. A string at the end
  // is refused even with a space after it, because a following string would be joined to it, and
  // an open version comment has not ended yet. The number in the first row does no harm, since
  // other words follow it.
  const Case kCases[] = {
      {"SELECT 1 FROM t WHERE ", true}, {"SELECT a ", true},   {"", false},           {"SELECT", false},
      {"SELECT 1", false},              {"SELECT 'a' ", false}, {"SELECT 0x1F ", false}, {"SELECT 1e5 ", false},
      {"SELECT 1.5 ", false},           {"SELECT a=", false},  {"a.b ", false},       {"SELECT /*!5 ", false},
  };
  for (const Case& c : kCases) {
    // A new parser for each row, so a prefix kept by an earlier row cannot influence the answer.
    Parser p;
    EXPECT_EQ(p.KeepPrefix(c.prefix), c.kept) << c.prefix;
  }
}

}  // namespace
}  // namespace quarn::parsers::mysql
