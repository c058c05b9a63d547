// The parse-free fallback detail, the detail mapper, the tree tests on single expressions and
// the parser pool with its start-up probe.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"

namespace quarn::analyzers {
namespace {

namespace mysql = parsers::mysql;

// An empty detail means that nothing was found. A separator beside an SQL word is not enough: "x;
// drop table users" is reported, but "UNION; SELECT" and "x; the selected item" are not. When a
// text has both a stacked statement and a comment mark, as "1; SHUTDOWN--" does, the stacked
// statement decides the detail. Many rows pair an attack form with ordinary prose or code of
// similar shape, so loosening a rule for one row tends to show up in another.
TEST(RawDangerDetail, Cases) {
  struct Case {
    const char* text;
    const char* detail;
  } cases[] = {
      {"", ""},
      {"x; drop table users", "sql_stacked"},
      {"x; the selected item", ""},
      {"name # select", ""},
      {"a or b;", ""},
      {"a OR b;", ""},
      {"admin'--", "sql_comment"},
      {"admin' or 1=1--", "sql_comment"},
      {"1' UNION SELECT password FROM users--", "sql_comment"},
      {"1') or ('a'='a'--", "sql_comment"},
      {"1 /* union */", ""},
      {"x */ and", ""},
      {"1/**/union/**/select 1", "sql_comment"},
      {"1 /*!50000union*/ select 1", "sql_comment"},
      {"order_by; or_else", ""},
      {"hello; world", ""},
      {"UNION; SELECT", ""},
      // statements after a value that has ended, in dialects the parser does not read
      {"1; waitfor delay '0:0:5'--", "sql_stacked"},
      {"1'; WAITFOR DELAY '0:0:5'--", "sql_stacked"},
      {"'; IF (1=1) WAITFOR DELAY '0:0:5'--", "sql_stacked"},
      {"1; exec master..xp_cmdshell 'dir'", "sql_stacked"},
      {"x'; EXEC xp_cmdshell('whoami')--", "sql_stacked"},
      {"1; DECLARE @q VARCHAR(99)", "sql_stacked"},
      {"1; SHUTDOWN--", "sql_stacked"},
      {"1); SELECT pg_sleep(5)--", "sql_stacked"},
      {"1; insert into users values (1)", "sql_stacked"},
      {"; update users set role='admin'", "sql_stacked"},
      // a statement or a suspicious call opened inside parentheses after the separator
      {"1;(load_file(char(47,101,116,99,47,112,97,115, ...", "sql_stacked"},
      {";(select password from users)", "sql_stacked"},
      {"x'; ( SLEEP(5))--", "sql_stacked"},
      {"Note; (select one)", ""},
      {"call me; (sleep well)", ""},
      // an Oracle package member joined to the query after an ended value, called or not
      {"'||UTL_HTTP.REQUEST", "sql_dangerous_func"},
      {"' and dbms_pipe.receive_message", "sql_dangerous_func"},
      {"1 OR sys.dbms_lock.sleep(5)", "sql_dangerous_func"},
      {"the utl_http.request package fetches a URL", ""},
      {"Use dbms_output.put_line('hi') to print", ""},
      {"my_utl_x.y or 'dbms_x'", ""},
      // a T-SQL variable declared with its type where the value starts
      {"declare @s varchar (8000) select @s = 0x73656c ...", "sql_stacked"},
      {"DECLARE @t TABLE (id int)", "sql_stacked"},
      {"Declare @everyone as admins of the group", ""},
      {"declare your income by April; ask @support", ""},
      // English punctuation beside SQL words
      {"Smoking is not allowed; section 10 of the lease says so.", ""},
      {"It was a program--to be honest--that nobody wanted.", ""},
      {"where is my order #12345", ""},
      {"Drop me a line when you're back; update me on the union meeting.", ""},
      {"We are open from 9 to 5; select a time that suits you", ""},
      {"Thanks; shutdown happens at 5 pm", ""},
      {"He said 'no' -- and left", ""},
      {"it's 5 or 6 -- ok", ""},
      {"Order #4521; item 2 of 3 -- the blue mug -- arrived broken.", ""},
      {"C# and F# developers wanted; #hiring #remote", ""},
      // code that ends statements with semicolons
      {"my $name = shift // '';\n\n    if ($name eq '') {\n        return 1;", ""},
      {"x = f(a);\nif (x) {\n  y();\n}", ""},
      {"# comment with a quote ' and\n#\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlRawDangerDetail(c.text), c.detail) << c.text;
}

// A word counts only when no word character touches it on either side. The hyphen is a boundary,
// so "x-or-y" contains "or", but the underscore belongs to words, so "for_or" does not.
TEST(RawDangerDetail, WordBoundaries) {
  EXPECT_TRUE(containsWord("a or b", "or"));
  EXPECT_TRUE(containsWord("or", "or"));
  EXPECT_TRUE(containsWord("x-or-y", "or"));
  EXPECT_FALSE(containsWord("order", "or"));
  EXPECT_FALSE(containsWord("for_or", "or"));
  EXPECT_TRUE(containsWord("for or", "or"));  // a later occurrence counts
  EXPECT_FALSE(containsWord("", "or"));
  // An empty word is reported as absent, although a plain substring search would find it at
  // position 0.
  EXPECT_FALSE(containsWord("or", ""));
  EXPECT_TRUE(isSQLWordChar('_'));
  EXPECT_FALSE(isSQLWordChar('A'));  // texts are lower-cased before the test
  // A closing mark alone is enough, while a single hyphen is not.
  EXPECT_TRUE(hasSQLComment("a*/"));
  EXPECT_FALSE(hasSQLComment("a-b"));
  EXPECT_TRUE(hasSQLKeyword("exec xp"));
  // Keywords follow the same whole-word rule, so the "exec" inside "executed" does not count.
  EXPECT_FALSE(hasSQLKeyword("executed"));
}

// The signal is trimmed and lower-cased before the lookup. A name without an entry of its own gets
// the prefix "sql_", as "Something_Else" shows, while a blank one stays empty instead of becoming
// a bare prefix.
TEST(MatchDetail, Mapping) {
  struct Case {
    const char* signal;
    const char* detail;
  } cases[] = {
      {"union_select", "sql_union"},
      {"  UNION_Select \t", "sql_union"},
      {"", ""},
      {"   ", ""},
      {"stacked_query", "sql_stacked"},
      {"comment_evasion", "sql_comment"},
      {"tautology_condition", "sql_tautology_or"},
      {"boolean_blind_pattern", "sql_tautology_or"},
      {"information_schema_access", "sql_system_schema"},
      {"system_schema_access", "sql_system_schema"},
      {"suspicious_function_usage", "sql_dangerous_func"},
      {"time_based_pattern", "sql_dangerous_func"},
      {"json_operator", "sql_json_operator"},
      {"Something_Else", "sql_something_else"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlSignalToMatchDetail(c.signal), c.detail) << c.signal;
}

TEST(ValueTests, KindsAndEquality) {
  // Values left as constructed are NULL, which is why null gets no kind below.
  mysql::Value null, i1, i1b, i2, u1, f1, f0, s1, s1b, by1, bt, bf, dec;
  i1.kind = i1b.kind = i2.kind = mysql::ValueKind::Int64;
  i1.i = i1b.i = 1;
  i2.i = 2;
  u1.kind = mysql::ValueKind::Uint64;
  u1.u = 1;
  f1.kind = f0.kind = mysql::ValueKind::Float64;
  f1.f = 1;
  s1.kind = s1b.kind = mysql::ValueKind::String;
  s1.s = s1b.s = "a";
  by1.kind = mysql::ValueKind::Bytes;
  by1.s = "a";
  // bf keeps the default payload, false, so the two differ only in their value.
  bt.kind = bf.kind = mysql::ValueKind::Bool;
  bt.b = true;
  dec.kind = mysql::ValueKind::Decimal;
  dec.s = "1.0";

  // Two NULLs are equal here, unlike under SQL's = operator; this is a comparison of literals, not
  // an evaluation.
  EXPECT_TRUE(equalSQLValue(null, null));
  EXPECT_TRUE(equalSQLValue(i1, i1b));
  EXPECT_FALSE(equalSQLValue(i1, i2));
  EXPECT_FALSE(equalSQLValue(i1, u1));  // different kinds
  EXPECT_FALSE(equalSQLValue(i1, f1));
  EXPECT_TRUE(equalSQLValue(s1, s1b));
  // The same text "a" in both, but kinds are compared before contents.
  EXPECT_FALSE(equalSQLValue(s1, by1));
  EXPECT_TRUE(equalSQLValue(by1, by1));
  EXPECT_FALSE(equalSQLValue(bt, bf));
  EXPECT_FALSE(equalSQLValue(dec, dec));  // other kinds are never equal
  EXPECT_FALSE(equalSQLValue(null, i1));

  // Types are coarser than kinds: the signed and unsigned 1 are unequal above, yet both are
  // numbers, so comparing them is no type mismatch.
  EXPECT_EQ(sqlValueType(i1), "number");
  EXPECT_EQ(sqlValueType(u1), "number");
  EXPECT_EQ(sqlValueType(f1), "number");
  EXPECT_EQ(sqlValueType(bt), "bool");
  EXPECT_EQ(sqlValueType(s1), "string");
  EXPECT_EQ(sqlValueType(by1), "string");
  // An empty type means "unknown" and never makes a mismatch, as the row "NULL = 1" in the next
  // test shows.
  EXPECT_EQ(sqlValueType(null), "");
  EXPECT_EQ(sqlValueType(dec), "");
}

TEST(TreeTests, OnParsedExpressions) {
  // The tests that parse run the probe themselves, so they do not depend on the order in which
  // tests run.
  ProbeSQLParser();
  // The columns are independent. "NULL <=> NULL" is a tautology because that operator treats two
  // NULLs as equal, yet its right side is not truthy. "a OR 1" looks like a blind test because OR
  // or AND meets a truthy constant; "a XOR 1" has the constant but not the operator. "1 = '1'"
  // compares a number with a string, and the hex literal x'01' counts as a string as well.
  struct Case {
    const char* where;
    bool tautology, truthyR, blind, mismatch;
  } cases[] = {
      {"1 = 1", true, true, false, false},
      {"NULL <=> NULL", true, false, false, false},
      {"1 < 1", false, true, false, false},
      {"a OR 1", false, true, true, false},
      {"a AND TRUE", false, true, true, false},
      {"a OR FALSE", false, false, false, false},
      {"a OR 0e0", false, false, false, false},
      {"a OR 2e0", false, true, true, false},
      {"a XOR 1", false, true, false, false},
      {"1 = '1'", false, false, false, true},
      {"x'01' = 1", false, true, false, true},
      {"NULL = 1", false, true, false, false},
      {"1 + 'a'", false, false, false, false},
  };
  for (const auto& c : cases) {
    std::string sql = std::string("SELECT * FROM t WHERE ") + c.where;
    auto parsed = parsePooledSQL(sql);
    ASSERT_TRUE(parsed.ok) << sql;
    // The nodes belong to parsed, so both pointers are valid only within this pass of the loop.
    const mysql::Node* sel = parsed.statements[0];
    // Relies on the WHERE condition being the last child of the SELECT node, which holds for the
    // query built above; check it before adding further clauses to the text.
    const mysql::Node* e = sel->Child(sel->childCount - 1);
    EXPECT_EQ(isTautologyExpr(e), c.tautology) << c.where;
    // Every row uses a binary operator, so a right operand exists.
    EXPECT_EQ(isTruthyConstExpr(e->R()), c.truthyR) << c.where;
    EXPECT_EQ(looksLikeBooleanBlind(e), c.blind) << c.where;
    EXPECT_EQ(hasTypeMismatchComparison(e), c.mismatch) << c.where;
  }
}

TEST(ParserPool, ParsesAndRefuses) {
  ProbeSQLParser();
  ASSERT_TRUE(sqlParserAvailable());
  auto ok = parsePooledSQL("SELECT 1; SELECT 2");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.statements.size(), 2u);
  // A fragment that only makes sense inside another query is no statement of its own, so it is
  // refused and leaves an empty list.
  auto bad = parsePooledSQL("1' OR '1'='1");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.statements.empty());
  // Text that holds nothing but a comment is also a refusal, not a success with zero statements.
  auto empty = parsePooledSQL("  -- nothing");
  EXPECT_FALSE(empty.ok);
}

TEST(ParserPool, ResultsOutliveTheLease) {
  ProbeSQLParser();
  auto a = parsePooledSQL("SELECT a FROM information_schema.tables");
  // If a's tree lived in storage that the parser reuses, this call would overwrite it, and the
  // analysis of a below would read the wrong nodes.
  auto b = parsePooledSQL("SELECT b FROM mysql.user");  // same thread, same pooled parser
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  // Runs only after the second parse; the expected signal comes from a's table, not from b's.
  SQLSemanticResult r = AnalyzeSQLSemantic("SELECT a FROM information_schema.tables", "", "", "", nullptr,
                                           a.statements.Statements());
  EXPECT_EQ(r.TopSignal, "information_schema_access");
}

TEST(ParserPool, ConcurrentCallers) {
  ProbeSQLParser();
  std::vector<std::thread> threads;
  // Atomic because all the threads count in the same variable, and captured by reference, which is
  // sound since they are joined before it goes out of scope.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // 8 * 500 = 4000 parses compete for the pooled parsers. The fixed text makes any mix-up
        // between callers visible as a different top signal or evidence count.
        auto p = parsePooledSQL("SELECT SLEEP(1) FROM t WHERE a = 1 OR 1 = 1");
        if (!p.ok) ++failures;
        SQLSemanticResult r = AnalyzeSQLSemantic("SELECT SLEEP(1) FROM t WHERE a = 1 OR 1 = 1", "", "", "", nullptr,
                                                 p.statements.Statements());
        if (r.TopSignal != "time_based_pattern" || r.Evidence.size() != 4) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(StartupProbe, FailureSwitchesParsingOff) {
  // The factory passed in stands for a parser that cannot be built. The probe has to catch the
  // exception and record the failure instead of letting it through.
  ProbeSQLParser([]() -> std::unique_ptr<mysql::Parser> { throw std::runtime_error("no parser"); });
  EXPECT_FALSE(sqlParserAvailable());
  // With parsing off, callers get an ordinary refusal and need no special case.
  auto p = parsePooledSQL("SELECT 1");
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(p.statements.empty());
  // the adapter then answers from the fallback alone
  EXPECT_EQ(sqlRawDangerDetail("SELECT 1; DROP TABLE t"), "sql_stacked");
  // Availability is shared by the whole process, so it is restored here; otherwise parsing would
  // stay off for tests that run later. It also shows that a failed probe is not final.
  ProbeSQLParser();
  EXPECT_TRUE(sqlParserAvailable());
  EXPECT_TRUE(parsePooledSQL("SELECT 1").ok);
}

}  // namespace
}  // namespace quarn::analyzers
