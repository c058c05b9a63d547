// Injection payloads are fragments of a query; the SQL adapter reads them spliced into the usual
// numeric and quoted contexts, and must still leave ordinary values alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/sql/sql_analyzer.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "engine/scan/semantic_scan.h"

namespace quarn::engine {
namespace {

class SQLContextEnv : public ::testing::Environment {
 public:
  void SetUp() override { analyzers::ProbeSQLParser(); }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new SQLContextEnv);

SemanticConfig sqlOnly() {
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
  semanticResult r = SemanticScan(tc.text, sqlOnly());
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

class SQLContextBenign : public ::testing::TestWithParam<std::string> {};

TEST_P(SQLContextBenign, StaysClean) {
  EXPECT_EQ(SemanticScan(GetParam(), sqlOnly()), semanticResult{}) << GetParam();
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
                                           "5 -- five"));

}  // namespace
}  // namespace quarn::engine
