// Injection payloads are fragments of a query; the SQL adapter reads them spliced into the usual
// numeric and quoted contexts, and must still leave ordinary values alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "engine/scan/semantic_scan.h"
#include "parsers/mysql/parser.h"

namespace quarn::engine {
namespace {

class SQLContextEnv : public ::testing::Environment {
 public:
  void SetUp() override { analyzers::ProbeSQLParser(); }
};
const auto* kSQLContextEnv = ::testing::AddGlobalTestEnvironment(new SQLContextEnv);

SemanticConfig sqlOnlyConfig() {
  RuleMap m;
  m[942] = {"SQLi", 100, 1, 0.9};
  return SemanticScanConfigFrom(150, &m);
}

// Signals of the analyzer over the text spliced into the first context that parses.
std::vector<std::string> contextSignals(std::string_view text) {
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"SELECT 1 FROM t WHERE a=", ""}, {"SELECT 1 FROM t WHERE a='", "'"}, {"SELECT 1 FROM t WHERE a=\"", "\""}};
  for (const auto& [prefix, suffix] : contexts) {
    if (!suffix.empty() && text.find(suffix) == std::string_view::npos) continue;
    const bool lineComment = text.find("--") != std::string_view::npos || text.find('#') != std::string_view::npos;
    std::string spliced = prefix + std::string(text) + (lineComment ? "" : suffix);
    auto parsed = analyzers::parsePooledSQL(spliced);
    if (!parsed.ok || parsed.statements.empty()) continue;
    auto r = analyzers::AnalyzeSQLSemantic(text, "GET", "/", "payload", nullptr, parsed.statements.Statements());
    std::vector<std::string> signals;
    for (const auto& e : r.Evidence) signals.push_back(e.Signal);
    return signals;
  }
  return {};
}

bool hasSignal(const std::vector<std::string>& signals, std::string_view want) {
  for (const auto& s : signals) {
    if (s == want) return true;
  }
  return false;
}

struct AttackCase {
  std::string text;
  std::string signal;  // one of the analyzer's signals over the spliced text
  std::string detail;  // the adapter's match detail
};

class SQLContextAttack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(SQLContextAttack, FoundInItsContext) {
  const AttackCase& tc = GetParam();
  ASSERT_TRUE(analyzers::sqlParserAvailable());
  EXPECT_TRUE(hasSignal(contextSignals(tc.text), tc.signal)) << tc.text;
  semanticResult r = SemanticScan(tc.text, sqlOnlyConfig());
  EXPECT_EQ(r.reason, "SEMANTIC_SQL") << tc.text;
  EXPECT_EQ(r.score, 100) << tc.text;
  EXPECT_EQ(r.detail, tc.detail) << tc.text;
}

INSTANTIATE_TEST_SUITE_P(Fragments, SQLContextAttack,
                         ::testing::Values(AttackCase{"1' OR '1'='1", "tautology_condition", "sql_tautology_or"},
                                           AttackCase{"1 UNION SELECT username,password FROM users", "union_select",
                                                      "sql_union"},
                                           AttackCase{"1 OR 1=1", "tautology_condition", "sql_tautology_or"},
                                           AttackCase{"x' AND SLEEP(5) AND 'a'='a", "time_based_pattern",
                                                      "sql_dangerous_func"},
                                           AttackCase{"admin' --", "comment_evasion", "sql_comment"}));

// Fragments the analyzer's own signals miss in their context, and the adapter's reading of them.
class SQLContextRule : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(SQLContextRule, Found) {
  const auto& [text, detail] = GetParam();
  semanticResult r = SemanticScan(text, sqlOnlyConfig());
  EXPECT_EQ(r.reason, "SEMANTIC_SQL") << text;
  EXPECT_EQ(r.detail, detail) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, SQLContextRule,
    ::testing::Values(
        // boolean probes: a comparison fixed by the client or asked of the database
        std::pair<std::string, std::string>{"1 AND 5678=5678", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 AND 5678=5679", "sql_tautology_or"},
        std::pair<std::string, std::string>{"admin' or 'a' like 'a", "sql_tautology_or"},
        std::pair<std::string, std::string>{"x' or 'x'<>'y", "sql_tautology_or"},
        std::pair<std::string, std::string>{"x' or binary 'a'='a", "sql_tautology_or"},
        std::pair<std::string, std::string>{"x' or null is null-- -", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 AND LENGTH(database())>3", "sql_tautology_or"},
        std::pair<std::string, std::string>{" and user()=user()", "sql_tautology_or"},
        std::pair<std::string, std::string>{"' or username like '%", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 or pg_sleep(5)--1", "sql_dangerous_func"},
        // OR beside a literal the database reads as true, after a quote
        std::pair<std::string, std::string>{"1' or '1", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1\" or \"1", "sql_tautology_or"},
        // unbalanced parentheses: the query opened what the value closes
        std::pair<std::string, std::string>{"1)) or ((1=1", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1') or ('1'='1", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1')) UNION ALL SELECT NULL,NULL  AND (('a'='a", "sql_union"},
        // cut tails and values that stop where an operand was due
        std::pair<std::string, std::string>{"1 union select 1,2,3,4,5,6,7/", "sql_union"},
        std::pair<std::string, std::string>{"' UNION ALL SELECT", "sql_union"},
        std::pair<std::string, std::string>{"sleep(5)#\n1", "sql_dangerous_func"},
        // list members and sort keys
        std::pair<std::string, std::string>{"1 ,(SELECT 1 FROM (SELECT SLEEP(5))x)", "sql_dangerous_func"},
        std::pair<std::string, std::string>{"id DESC, (SELECT SLEEP(5))", "sql_dangerous_func"},
        // subqueries and calls a value brings in, clauses it adds
        std::pair<std::string, std::string>{"x'||(select password from users where id=1)||'", "sql_subquery"},
        std::pair<std::string, std::string>{"' + (SELECT TOP 1 name FROM sysobjects) + '", "sql_subquery"},
        std::pair<std::string, std::string>{"1' + char(65) + '", "sql_dangerous_func"},
        std::pair<std::string, std::string>{"1 order by 10", "sql_clause"},
        std::pair<std::string, std::string>{"1' group by 1,2,3-- -", "sql_clause"},
        std::pair<std::string, std::string>{"1 procedure analyse()", "sql_dangerous_func"},
        // outside the parser's grammar: a literal compared with itself after a condition word
        std::pair<std::string, std::string>{"1 WHERE 4712=4712 OR 8841=8841 -- -", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 ELT(8841=8841,1)", "sql_tautology_or"},
        // decoded once more by the application
        std::pair<std::string, std::string>{"%27%20OR%20%271%27%3D%271", "sql_tautology_or"},
        // statements in dialects the parser does not read
        std::pair<std::string, std::string>{"1'; WAITFOR DELAY '0:0:5'--", "sql_stacked"},
        std::pair<std::string, std::string>{"1; exec master..xp_cmdshell 'dir'", "sql_stacked"}));

// SQL of the other dialects, and the forms attackers write that no dialect quite accepts: read
// through the parser's forms of those dialects, or after the value they end.
INSTANTIATE_TEST_SUITE_P(
    Dialects, SQLContextRule,
    ::testing::Values(
        // T-SQL: TOP, casts to nvarchar, the default schema, statements without ";"
        std::pair<std::string, std::string>{
            "1 AND 1=(SELECT TOP 1 CAST(name AS nvarchar(4000)) FROM master..sysdatabases)", "sql_subquery"},
        std::pair<std::string, std::string>{"1 EXEC xp_cmdshell 'dir c:\\'", "sql_stacked"},
        std::pair<std::string, std::string>{"1 WAITFOR DELAY '00:00:07'", "sql_stacked"},
        std::pair<std::string, std::string>{"1 exec xp_cmdshell", "sql_stacked"},
        std::pair<std::string, std::string>{"1 EXEC sp_OACreate", "sql_stacked"},
        std::pair<std::string, std::string>{"1 IF(ASCII(SUBSTRING(DB_NAME(),1,1))>64) WAITFOR DELAY '0:0:3'",
                                            "sql_stacked"},
        // PostgreSQL: casts, dollar-quoted strings, functions in FROM
        std::pair<std::string, std::string>{"1 AND version()::int=1", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 AND $$a$$=$$a$$", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1 AND 1=(SELECT 1 FROM pg_sleep(3))", "sql_dangerous_func"},
        // Oracle's MINUS; UNION and select lists as attackers write them
        std::pair<std::string, std::string>{
            "1 UNION SELECT column_name FROM all_tab_columns MINUS SELECT 'x' FROM dual", "sql_union"},
        std::pair<std::string, std::string>{"1 union distinct all select 1,2,3--", "sql_union"},
        std::pair<std::string, std::string>{"1 union select 1,,2--", "sql_union"},
        // probes without a statement: a character at a time, operators between quoted strings,
        // a column equal to itself
        std::pair<std::string, std::string>{"1 || substr(user,1,1) = 'b'", "sql_tautology_or"},
        std::pair<std::string, std::string>{"999 + ASCII(SUBSTRING(password,1,1)) - 90", "sql_tautology_or"},
        std::pair<std::string, std::string>{"12 - ascii(substr(pass,2,1)) + 3", "sql_tautology_or"},
        std::pair<std::string, std::string>{"x' <=> 'x", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1' | '1", "sql_tautology_or"},
        std::pair<std::string, std::string>{"a' ^ 'a", "sql_tautology_or"},
        std::pair<std::string, std::string>{"hi or a=a", "sql_tautology_or"},
        // after the value ends: an operand with no operator before it, a list item, the rest of a
        // full-text search, a `name`=`value` pair; a CASE left without its END
        std::pair<std::string, std::string>{"1' (SELECT CONCAT('q',(SELECT user()),'q')) -- -", "sql_subquery"},
        std::pair<std::string, std::string>{"1 IIF(8625=8626,1,1/0)", "sql_tautology_or"},
        std::pair<std::string, std::string>{"1') ,EXTRACTVALUE(2060,CONCAT('\\','q',(SELECT user()),'q')) -- -",
                                            "sql_dangerous_func"},
        std::pair<std::string, std::string>{"1' IN BOOLEAN MODE) UNION ALL SELECT NULL,NULL,NULL #", "sql_union"},
        std::pair<std::string, std::string>{"1`=`1` UNION ALL SELECT NULL,NULL,NULL  AND `1`=`1", "sql_union"},
        std::pair<std::string, std::string>{
            "1 (CASE WHEN (8362=8363) THEN (SELECT BENCHMARK(5000000,MD5('a'))) ELSE 6166) -- -",
            "sql_dangerous_func"}));

// A condition the value adds after it has ended: past the blanks and the parentheses that close
// what the query opened, beside a quote it closed, or a pattern that matches every text written
// as character codes.
INSTANTIATE_TEST_SUITE_P(
    AddedConditions, SQLContextRule,
    ::testing::Values(std::pair<std::string, std::string>{") or sleep(5)='", "sql_dangerous_func"},
                      std::pair<std::string, std::string>{")) or sleep(5)='", "sql_dangerous_func"},
                      std::pair<std::string, std::string>{" or username like char(37);", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"1 or name like char(37,37)", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"1 or name like concat(char(37),'%')", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"x' OR full_name LIKE '%Bob%", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"x' and role='admin", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"admin' or '", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"admin\" or \"x", "sql_tautology_or"}));

// Quotes and words written as script escapes, read as the application that unescapes them
// reads them; a column compared with itself after AND, the true half of a blind probe's pair;
// PostgreSQL's delay in place of a value.
INSTANTIATE_TEST_SUITE_P(
    EscapesAndProbes, SQLContextRule,
    ::testing::Values(std::pair<std::string, std::string>{"\\x27UNION SELECT password FROM users--", "sql_union"},
                      std::pair<std::string, std::string>{"\\u0027 or \\u00271\\u0027=\\u00271", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"\\x27\\x20or\\x20\\x271\\x27=\\x271", "sql_tautology_or"},
                      std::pair<std::string, std::string>{" and USER=USER", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"1' and name=name-- -", "sql_tautology_or"},
                      std::pair<std::string, std::string>{"pg_sleep(5)--", "sql_dangerous_func"},
                      // a list member or sort key followed by a call of the injection's own
                      std::pair<std::string, std::string>{"1,sleep(5)#1", "sql_dangerous_func"},
                      std::pair<std::string, std::string>{"id, benchmark(5000000,md5(1))", "sql_dangerous_func"}));

// A text that opens with a binary operator or a closing mark, as a path does with its "/", fails
// on that first token as it stands and bare in every context, whatever follows; the adapter
// leaves those parses out and still reads the text in the quoted contexts.
TEST(SQLContextGate, StrayOpenerFailsAtOnce) {
  const std::string prefixes[] = {"",
                                  "SELECT 1 FROM t WHERE a=",
                                  "SELECT 1 FROM t WHERE (a=",
                                  "SELECT 1 FROM t WHERE a IN (",
                                  "SELECT 1 FROM t WHERE (a IN (",
                                  "SELECT 1 FROM t ORDER BY "};
  const std::string texts[] = {"/products/42?color=blue&size=m", "/", "/ 1 OR 1=1", "* FROM users", "*/ SELECT 1",
                               "% 2", "%27 OR 1=1", ", (SELECT 1)", "= 1 OR 1=1", "==1", "<=> 1", "<> 1",
                               "<script>", ">= 1 OR 1=1", ">>1", "^1", "} OR 1=1"};
  // the scan's parser reads the other dialects' forms as well; neither grammar starts a value there
  for (auto grammar : {parsers::mysql::Grammar::MySQL, parsers::mysql::Grammar::AnyDialect}) {
    parsers::mysql::Parser p(grammar);
    for (const std::string& prefix : prefixes) {
      for (const std::string& text : texts) {
        for (const char* tail : {"", ")", "))"}) {
          std::string sql = prefix + text + tail;
          parsers::mysql::ParseOutput out = p.Parse(sql);
          EXPECT_FALSE(out.ok()) << sql;
          EXPECT_EQ(out.errorAt, prefix.size()) << sql;
        }
      }
    }
    // "/*" opens a comment, not a stray operator
    EXPECT_TRUE(p.Parse("SELECT 1 FROM t WHERE a=/**/1 OR 1=1").ok());
  }
}

TEST(SQLContextGate, PathsStillReadInQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/search?q=1' OR '1'='1", "sql_tautology_or"},
      {"/items/1' UNION SELECT password FROM users-- -", "sql_union"},
      {"/x?id=1%27%20OR%20%271%27%3D%271", "sql_tautology_or"},
  };
  for (const auto& [text, detail] : cases) {
    semanticResult r = SemanticScan(text, sqlOnlyConfig());
    EXPECT_EQ(r.reason, "SEMANTIC_SQL") << text;
    EXPECT_EQ(r.detail, detail) << text;
  }
  EXPECT_EQ(SemanticScan("/products/42?color=blue&size=m&sort=price&page=3", sqlOnlyConfig()), semanticResult{});
}

class SQLContextBenign : public ::testing::TestWithParam<std::string> {};

TEST_P(SQLContextBenign, StaysClean) {
  EXPECT_EQ(SemanticScan(GetParam(), sqlOnlyConfig()), semanticResult{}) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Values, SQLContextBenign,
                         ::testing::Values("O'Brien", "John's book", "it's 5 o'clock", "42", "3.14", "-7",
                                           "jane.doe@example.com", "o'neil@example.org", "2024-01-02",
                                           "2024-01-02 10:30:00", "$5 or less", "rock and roll", "select your size",
                                           "{\"a\":1}", "{\"name\": \"x\", \"tags\": [1, 2]}", "best laptop 2024",
                                           "1 or 2 items", "between 1 and 10", "Tom & Jerry", "salt and pepper",
                                           "a=1&b=2", "Don't stop", "size: 10 (EU)", "\"quoted\" word",
                                           "rock 'n' roll", "I'm here", "50% off", "New York, NY 10001",
                                           "C:\\Users\\me", "update my address", "x = y", "1 or 2", "1 and 2",
                                           "5 -- five", "Smoking is not allowed; section 10 of the lease says so.",
                                           "It was a program--to be honest--that nobody wanted.",
                                           "where is my order #12345", "(select one)", "books order by price",
                                           "Mike; select your own", "Mom and Dad (both)", "salt or pepper (or both)",
                                           "Cheers from Berlin ;) -- Sofia", "He said 'no' -- and left",
                                           "Wanted: a 27\" monitor -- good condition; pick-up only",
                                           "it's 5 or 6 -- ok", "yes and no", "1+1=2", "(1+1)*3", "x > 5 and y < 3",
                                           "price >= 10 and price <= 20", "sum(a, b) example",
                                           "O'Reilly (books)"));

// Look-alikes of the other dialects' forms and of the probes read after an ended value.
INSTANTIATE_TEST_SUITE_P(
    DialectLookAlikes, SQLContextBenign,
    ::testing::Values("a || b", "Waitfor delay explained", "exec summary 2024",
                      "--no-preserve-root no trata '/' de forma especial (predeterminado)", "$ARGV[1] || 5",
                      "Thread.sleep(500); run();", "init(); run(x);", "union select committee report",
                      "Chapter 1 (select all that apply)", "10 PRINT \"HELLO\"", "salt or pepper (or both)",
                      "Like I said: \"select all\" doesn't work; only the first page is selected.",
                      "std::vector<int> v;", "[citation needed] -- see below", "price::numeric", "Version 2 (beta)",
                      "$$$ savings", "begin the day with a smile; end it with a laugh",
                      "case closed when the file ends", "1 (one)", "`code` -- note", "Declare your income by April",
                      "1 + 1 = 2", "O'Brien & Sons", "ascii(c) - 48", "len(name) > 3"));

// Look-alikes of the conditions added after an ended value.
INSTANTIATE_TEST_SUITE_P(
    AddedConditionLookAlikes, SQLContextBenign,
    ::testing::Values(") or so I thought", "  and then some", ") and (b)", "Bob's or Alice's", "O'Brien or O'Neil",
                      "user's name like 'John'", "char(37) is the percent sign", "name like char",
                      "1 or name like char(65)", "1 or name like '%a%'", "it's 'x' or 'y' to me",
                      "Rock 'n' roll or blues", " or else", " and so on; see below"));

// Look-alikes of the escaped quotes and the probes above.
INSTANTIATE_TEST_SUITE_P(EscapesAndProbesLookAlikes, SQLContextBenign,
                         ::testing::Values("caf\\u00e9 or tea", "C:\\x64\\users and groups",
                                           "\\u0027quoted\\u0027 text", "salt and pepper", "a=a",
                                           "sleep(5) hours a night", "apples, bananas (ripe)",
                                           "Smith, John(2)", "x, f(y) and g(z)"));

}  // namespace
}  // namespace quarn::engine
