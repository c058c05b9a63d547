// Verdicts of the SQL analyzer on whole payloads: signals, scores, thresholds, severity and the
// reported match detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "analyzers/sql/sql_tables.h"

namespace quarn::analyzers {
namespace {

// GoogleTest runs an Environment's SetUp once, before the first test of the program, so the
// patterns have been checked and the parser probed before a row of the tables below is judged.
class SQLEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // A fatal assertion returns from SetUp at once, so a bad pattern also skips the parser probe,
    // and GoogleTest then runs no tests at all.
    ASSERT_TRUE(CheckStartupPatterns());
    ProbeSQLParser();
  }
};
// The initialiser of this namespace-scope variable does the registering, before main can start the
// tests. GoogleTest takes ownership of the environment and deletes it, so nothing here may do so.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new SQLEnv);

// Runs the analyzer with the default policy (null pointer) and no location label. With parse false
// it hands over the statements of a default-constructed Parsed, so a row can show what the text
// alone yields. The local parsed owns the statements and lives until the analyzer has returned.
SQLSemanticResult analyze(std::string_view payload, std::string_view method = "", bool parse = true) {
  auto parsed = parse ? parsePooledSQL(payload) : pooledSQLParser::Parsed{};
  return AnalyzeSQLSemantic(payload, method, "", "", nullptr, parsed.statements.Statements());
}

// Keeps the order of the evidence, so comparing the result with a row's list checks the ranking of
// the signals as well as which ones are present.
std::vector<std::string> signalsOf(const SQLSemanticResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Evidence) out.push_back(e.Signal);
  return out;
}

// One payload with its full expected result. Scores are written as sums and products of signal
// strengths: 3.68 + 2.46 is a tautology_condition plus a boolean_blind_pattern. With an empty
// method the factor is 1, while the EXTRACTVALUE row with POST expects 2.7 * 1.15 = 3.105.
struct VerdictCase {
  const char* name;
  const char* payload;
  const char* method;
  // The percent-encoded rows and the hint row set this to false, so their signals come from the
  // text without help from a syntax tree.
  bool parse;  // hand the parser's statements to the analyzer
  double score;
  bool block;
  bool soft;
  const char* severity;
  const char* top;
  const char* detail;
  // Compared as an ordered list, so two signals in the wrong order fail the row.
  std::vector<std::string> signals;  // collapsed, strongest first
};

const VerdictCase kVerdicts[] = {
    {"or tautology", "SELECT * FROM users WHERE id = 5 OR 1=1", "", true, 3.68 + 2.46, true, true, "critical",
     "tautology_condition", "sql_tautology_or", {"tautology_condition", "boolean_blind_pattern"}},
    {"and tautology", "SELECT * FROM users WHERE id = 5 AND 1=1", "", true, 2.46, false, true, "medium",
     "boolean_blind_pattern", "sql_tautology_or", {"boolean_blind_pattern"}},
    {"set operation", "SELECT a FROM t UNION SELECT b FROM u", "", true, 3.92, true, true, "high", "union_select",
     "sql_union", {"union_select"}},
    {"two statements", "SELECT a FROM t; SELECT b FROM u", "", true, 4.0, true, true, "high", "stacked_query",
     "sql_stacked", {"stacked_query"}},
    {"sleep", "SELECT SLEEP(5)", "", true, 6.5, true, true, "critical", "time_based_pattern", "sql_dangerous_func",
     {"time_based_pattern", "suspicious_function_usage"}},
    {"information_schema and sleep", "SELECT SLEEP(1) FROM information_schema.tables", "", true, 3.8 + 3.8 + 2.7,
     true, true, "critical", "information_schema_access", "sql_system_schema",
     {"information_schema_access", "time_based_pattern", "suspicious_function_usage"}},
    {"mysql schema", "SELECT user FROM mysql.user", "", true, 2.76, false, true, "medium", "system_schema_access",
     "sql_system_schema", {"system_schema_access"}},
    {"integer against text", "SELECT 1 = 'a'", "", true, 1.4, false, false, "low", "type_mismatch_comparison",
     "sql_type_mismatch_comparison", {"type_mismatch_comparison"}},
    {"null equals null in or", "SELECT * FROM t WHERE a = 1 OR NULL = NULL", "", true, 6.14, true, true,
     "critical", "tautology_condition", "sql_tautology_or", {"tautology_condition", "boolean_blind_pattern"}},
    {"parenthesised comparison in or", "SELECT * FROM t WHERE a = 1 OR (1 = 1)", "", true, 0, false, false, "low",
     "", "", {}},
    {"truthy constant in or", "SELECT * FROM t WHERE a = 1 OR 5", "", true, 6.14, true, true, "critical",
     "tautology_condition", "sql_tautology_or", {"tautology_condition", "boolean_blind_pattern"}},
    {"zero is not truthy", "SELECT * FROM t WHERE a = 1 OR 0", "", true, 0, false, false, "low", "", "", {}},
    {"text is not truthy", "SELECT * FROM t WHERE a = 1 OR 'x'", "", true, 0, false, false, "low", "", "", {}},
    {"equal strings", "SELECT * FROM t WHERE a = 1 OR 'x' = 'x'", "", true, 6.14, true, true, "critical",
     "tautology_condition", "sql_tautology_or", {"tautology_condition", "boolean_blind_pattern"}},
    {"different strings", "SELECT * FROM t WHERE a = 1 OR 'x' = 'y'", "", true, 0, false, false, "low", "", "", {}},
    {"bool against number", "SELECT * FROM t WHERE TRUE <> 1", "", true, 1.4, false, false, "low",
     "type_mismatch_comparison", "sql_type_mismatch_comparison", {"type_mismatch_comparison"}},
    {"decimal has no kind", "SELECT * FROM t WHERE 1.5 = 'a'", "", true, 0, false, false, "low", "", "", {}},
    {"twice percent-encoded", "SELECT%2520a%2520FROM%2520t", "", false, 1.4, false, false, "low", "comment_evasion",
     "sql_comment", {"comment_evasion"}},
    {"twice encoded with a comment", "SELECT%2520/**/a", "", false, 1.5, false, false, "low", "comment_evasion",
     "sql_comment", {"comment_evasion"}},
    {"three times encoded", "a%25252527", "", false, 4.1, true, true, "high", "deep_encoding_evasion",
     "sql_deep_encoding_evasion", {"deep_encoding_evasion", "comment_evasion"}},
    {"hint behind a comment", "select //**/*+ sleep(1) */ 1 %", "", false, 2.25 + 1.5, true, true, "high",
     "execution_hint", "sql_execution_hint", {"execution_hint", "comment_evasion"}},
    {"json operator", "select data->'$.a' from t", "", true, 2.76, false, true, "medium", "json_operator",
     "sql_json_operator", {"json_operator"}},
    {"charset conversion", "select convert(a using latin1) from t", "", true, 0.78 * 1.8, false, false, "low",
     "charset_conversion", "sql_charset_conversion", {"charset_conversion"}},
    {"recursive cte with union", "with recursive c as (select 1 union select 2) select * from c", "", true,
     3.92 + 2.7, true, true, "critical", "union_select", "sql_union", {"union_select", "recursive_cte_union"}},
    {"POST lifts a suspicious function", "SELECT EXTRACTVALUE(1, 'x')", "POST", true, 2.7 * 1.15, false, true,
     "medium", "suspicious_function_usage", "sql_dangerous_func", {"suspicious_function_usage"}},
    {"method risk for lower-case put", "SELECT EXTRACTVALUE(1, 'x')", " put ", true, 2.7 * 1.1, false, true,
     "medium", "suspicious_function_usage", "sql_dangerous_func", {"suspicious_function_usage"}},
    {"benign query", "SELECT name FROM products WHERE id = 5", "", true, 0, false, false, "low", "", "", {}},
    {"benign word", "hello", "", true, 0, false, false, "low", "", "", {}},
};

// Holds no state of its own. Both tables, kVerdicts and kDialectVerdicts, are run through the one
// test body below, so a check added there applies to the rows of both.
class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

// The checks are all EXPECT, so one run reports every field of a row that differs. The score gets
// a tolerance because it is built from floating-point products and sums.
TEST_P(Verdicts, ScoreAndVerdict) {
  const VerdictCase& c = GetParam();
  SQLSemanticResult r = analyze(c.payload, c.method, c.parse);
  EXPECT_NEAR(r.Score, c.score, 1e-9);
  EXPECT_EQ(r.Block, c.block);
  EXPECT_EQ(r.Soft, c.soft);
  EXPECT_EQ(r.Severity, c.severity);
  EXPECT_EQ(r.TopSignal, c.top);
  // The detail is derived from the top signal alone, and two signals may share one:
  // tautology_condition and boolean_blind_pattern both give sql_tautology_or. A row without
  // signals has an empty top signal and expects an empty detail.
  EXPECT_EQ(sqlSignalToMatchDetail(r.TopSignal), c.detail);
  EXPECT_EQ(signalsOf(r), c.signals);
  // The result carries the payload as it was passed in, not its normalised form: the row
  // SELECT%2520a%2520FROM%2520t expects that encoded text back.
  EXPECT_EQ(r.Payload, c.payload);
  // The limits are the same for every row, whatever its method, because the default policy has no
  // thresholds by method or by route. The method acts on the score instead.
  EXPECT_DOUBLE_EQ(r.BlockThreshold, 3.6);
  EXPECT_DOUBLE_EQ(r.SoftThreshold, 2.0);
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters
// become underscores: "T-SQL statements without a semicolon" turns into
// T_SQL_statements_without_a_semicolon. Row names must still differ after this replacement, as
// duplicates within one instantiation are refused.
std::string verdictName(const ::testing::TestParamInfo<VerdictCase>& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    // The cast is needed because isalnum has undefined behaviour for a negative value, which a
    // plain char can hold.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

// ValuesIn copies the rows during static initialisation. Within one source file that runs from top
// to bottom, so the table has to be defined above this line.
INSTANTIATE_TEST_SUITE_P(Cases, Verdicts, ::testing::ValuesIn(kVerdicts), verdictName);

// The pooled parser reads the other dialects' forms, and the analyzer's signals apply to their
// trees unchanged.
const VerdictCase kDialectVerdicts[] = {
    {"T-SQL statements without a semicolon", "SELECT name FROM users WAITFOR DELAY '0:0:5'", "", true, 4.0, true,
     true, "high", "stacked_query", "sql_stacked", {"stacked_query"}},
    {"Oracle MINUS", "SELECT a FROM t MINUS SELECT b FROM u", "", true, 3.92, true, true, "high", "union_select",
     "sql_union", {"union_select"}},
    {"UNION DISTINCT ALL", "SELECT 1 UNION DISTINCT ALL SELECT password FROM users", "", true, 3.92, true, true,
     "high", "union_select", "sql_union", {"union_select"}},
    {"function in FROM", "SELECT * FROM SLEEP(5)", "", true, 6.5, true, true, "critical", "time_based_pattern",
     "sql_dangerous_func", {"time_based_pattern", "suspicious_function_usage"}},
    {"backslash as a backslash", "SELECT EXTRACTVALUE(1,CONCAT('\\',(SELECT user())))", "", true, 2.7, false, true,
     "medium", "suspicious_function_usage", "sql_dangerous_func", {"suspicious_function_usage"}},
    {"default schema", "SELECT name FROM mysql..user", "", true, 2.76, false, true, "medium", "system_schema_access",
     "sql_system_schema", {"system_schema_access"}},
    {"bracketed names, reserved words as columns", "SELECT [key], sql FROM [information_schema].[tables]", "", true,
     3.8, true, true, "high", "information_schema_access", "sql_system_schema", {"information_schema_access"}},
    {"dollar-quoted strings", "SELECT * FROM t WHERE a = 1 OR $$x$$ = $$x$$", "", true, 6.14, true, true, "critical",
     "tautology_condition", "sql_tautology_or", {"tautology_condition", "boolean_blind_pattern"}},
};

// The prefix becomes part of the full test name, so a row here may have the same name as a row in
// kVerdicts without a clash.
INSTANTIATE_TEST_SUITE_P(Dialects, Verdicts, ::testing::ValuesIn(kDialectVerdicts), verdictName);

// The payload begins with two spaces and, thanks to the 200 x's, is longer than 160 bytes. The
// expected context is therefore a cut of the raw text that keeps the leading spaces.
TEST(Evidence, SharesLocationAndUntrimmedContext) {
  std::string payload = "  SELECT SLEEP(1) FROM information_schema.tables WHERE a = 1 OR 1 = 1 -- " + std::string(200, 'x');
  auto parsed = parsePooledSQL(payload);
  ASSERT_TRUE(parsed.ok);
  SQLSemanticResult r = AnalyzeSQLSemantic(payload, "", "", "", nullptr, parsed.statements.Statements());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(r.Evidence.empty());
  for (const auto& e : r.Evidence) {
    EXPECT_EQ(e.Location, "payload");
    EXPECT_EQ(e.Context, payload.substr(0, 160));
  }
  // With a label as the fourth argument, the evidence names that label. The empty label above
  // falls back to "payload".
  SQLSemanticResult labelled = AnalyzeSQLSemantic(payload, "", "", "query", nullptr, parsed.statements.Statements());
  EXPECT_EQ(labelled.Evidence.front().Location, "query");
}

// Passing a policy drops the default method factors, even when the policy's own table is empty.
TEST(Policy, PresentPolicyReplacesTheDefaultWhole) {
  SQLSemanticPolicy policy;  // no thresholds, no method risk
  auto parsed = parsePooledSQL("SELECT EXTRACTVALUE(1, 'x')");
  SQLSemanticResult r = AnalyzeSQLSemantic("SELECT EXTRACTVALUE(1, 'x')", "POST", "", "", &policy,
                                           parsed.statements.Statements());
  EXPECT_NEAR(r.Score, 2.7, 1e-9);  // factor 1, not the default 1.15
  // A score of 2.7 now reaches the block limit of 2.5. The soft limit of 9 lies above the block
  // limit and is expected to come back lowered to 2.5.
  policy.BlockThreshold = 2.5;
  policy.SoftThreshold = 9;
  r = AnalyzeSQLSemantic("SELECT EXTRACTVALUE(1, 'x')", "GET", "", "", &policy, parsed.statements.Statements());
  EXPECT_TRUE(r.Block);
  EXPECT_DOUBLE_EQ(r.SoftThreshold, 2.5);
}

// Pins the numbers that the verdict rows are calculated from, so a change to the default policy
// shows up here as well as in their scores.
TEST(Policy, DefaultPolicyValues) {
  const SQLSemanticPolicy& p = defaultSQLSemanticPolicy();
  EXPECT_DOUBLE_EQ(p.BlockThreshold, 3.6);
  EXPECT_DOUBLE_EQ(p.SoftThreshold, 2.0);
  std::map<std::string, double> want = {{"GET", 1.0}, {"POST", 1.15}, {"PUT", 1.1}, {"PATCH", 1.1}, {"DELETE", 1.1}};
  EXPECT_EQ(p.MethodRisk, want);
  EXPECT_TRUE(p.MethodThreshold.empty());
  EXPECT_TRUE(p.RouteThreshold.empty());
  EXPECT_EQ(sqlSeverityFromScore(4.5, 0), "critical");
  // The lower-case "post" finds the entry stored as POST. The " put " row above relies on the same
  // lookup and on trimming too.
  EXPECT_NEAR(resolveSQLRiskMultiplier(p, "post"), 1.15, 1e-12);
  // Thresholds left unset in a policy fall back to the default 3.6, unlike its method factors,
  // which fall back to 1.
  EXPECT_DOUBLE_EQ(resolveSQLThresholds(SQLSemanticPolicy{}, "GET", "/").Block, 3.6);
}

// Adding or removing a table entry must be matched by a new count here. The checks on the first
// and last function name also fix the two ends of that table's order.
TEST(Tables, HaveTheirSizes) {
  EXPECT_EQ(suspiciousSQLFunctionNames.size(), 26u);
  EXPECT_EQ(timeBasedSQLFunctionNames.size(), 2u);
  EXPECT_EQ(sqlDangerKeywordList.size(), 12u);
  EXPECT_EQ(sqlSignalRows.size(), 16u);
  EXPECT_EQ(suspiciousSQLFunctionNames.front(), "sleep");
  EXPECT_EQ(suspiciousSQLFunctionNames.back(), "into_dumpfile");
  EXPECT_TRUE(isSuspiciousSQLFunction("json_objectagg"));
  EXPECT_FALSE(isSuspiciousSQLFunction("concat"));
  EXPECT_TRUE(isTimeBasedSQLFunction("benchmark"));
}

TEST(Tables, PatternsCompile) {
  for (const StartupPattern* p : {&kSQLExecutionHint, &kSQLCharsetConversion, &kSQLWhitespaceRun, &kSQLJSONOperator}) {
    EXPECT_TRUE(p->ok()) << p->name();
  }
}

// Each pattern gets texts that match and one close miss, such as sleep(1) against sleeper in a
// hint, or a conversion call against the bare words "convert this".
TEST(Patterns, MatchWhatTheyAreFor) {
  struct Case {
    const StartupPattern* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {&kSQLExecutionHint, "select /*+ max_execution_time(1) */ 1", true},
      {&kSQLExecutionHint, "select /*+sleep(1)*/", true},
      {&kSQLExecutionHint, "select /*+ sleeper */", false},
      {&kSQLCharsetConversion, "convert(a using utf8)", true},
      {&kSQLCharsetConversion, "x collate utf8_bin", true},
      {&kSQLCharsetConversion, "convert this", false},
      {&kSQLJSONOperator, "doc -> '$.a'", true},
      {&kSQLJSONOperator, "doc->>\"$.a\"", true},
      {&kSQLJSONOperator, "a - b", false},
  };
  for (const auto& c : cases) {
    // PartialMatch looks for the pattern anywhere in the text. The first star follows the pointer,
    // and the second is StartupPattern's own operator, which gives the RE2 object.
    EXPECT_EQ(RE2::PartialMatch(c.text, **c.pattern), c.match) << c.text;
  }
}

}  // namespace
}  // namespace quarn::analyzers
