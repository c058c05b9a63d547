// The rule-engine decision: rule filtering, sensitivity, scores, actions and texts.
#include <gtest/gtest.h>

#include "application/decision.h"

namespace quarn::application {
namespace {

// Feeds rule numbers to DecisionEngine against this small map and checks the action, the score and
// which rules counted or were suppressed; further tests cover the texts made from the outcome. The
// map is keyed by rule family, the rule number without its last three digits. Each entry gives a
// category, a base score, the sensitivity level from which it counts, and a confidence that scales
// the score. Family 921, with no category and no base score, is there for the edge cases.
engine::RuleMap ruleMap() {
  engine::RuleMap m;
  m[942] = {"SQLi", 100, 1, 1.0};
  m[941] = {"XSS", 5, 1, 0.9};
  m[920] = {"Protocol", 80, 2, 0.7};
  m[913] = {"Scanner", 70, 3, 0.8};
  m[921] = {"", 0, 1, 1.0};
  return m;
}

// One row of the table. A rule the engine ignores altogether is expected in neither wantCounted
// nor wantSuppressed.
struct DecisionCase {
  const char* name;
  std::vector<int64_t> ids;
  int64_t sensitivity, block, log;
  int wantAction;
  int64_t wantScore;
  std::vector<int64_t> wantCounted, wantSuppressed;
  std::vector<std::string> wantSuppressedCats;
};

class DecisionTable : public ::testing::TestWithParam<DecisionCase> {};

// The ID lists are compared as vectors, so their order matters as well as their content.
TEST_P(DecisionTable, Weighs) {
  const auto& tc = GetParam();
  Decision d = DecisionEngine(tc.ids, ruleMap(), tc.sensitivity, tc.block, tc.log);
  EXPECT_EQ(d.action, tc.wantAction);
  EXPECT_EQ(d.score, tc.wantScore);
  EXPECT_EQ(d.ruleIDs, tc.wantCounted);
  EXPECT_EQ(d.suppressedIDs, tc.wantSuppressed);
  EXPECT_EQ(d.suppressedCategories, tc.wantSuppressedCats);
}

// Scores add up base times confidence, cut to a whole number. At sensitivity 2, 920100 gives 80 *
// 0.7 = 56 and 942100 gives 100; the sum 156 reaches 150 and blocks. At sensitivity 1 the Protocol
// rule is suppressed and the remaining 100 is only logged. XSS gives 5 * 0.9 = 4.5, so 4, which is
// still logged though below 80. In family 942, numbers 010 to 018 do not count but 019 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTable,
    ::testing::Values(
        DecisionCase{"setup_and_paranoia_rules_never_count", {901100, 942010, 942015, 942018}, 2, 150, 80,
                     kActionAllow, 0, {}, {}, {}},
        DecisionCase{"boundaries_count", {942019, 942100}, 2, 150, 80, kActionBlock, 200, {942019, 942100}, {}, {}},
        DecisionCase{"duplicate_counts_once", {942100, 942100}, 2, 150, 80, kActionLog, 100, {942100}, {}, {}},
        DecisionCase{"confidence_truncates", {941100}, 2, 150, 80, kActionLog, 4, {941100}, {}, {}},
        DecisionCase{"safe_suppresses_balanced", {920100, 942100}, 1, 150, 80, kActionLog, 100, {942100}, {920100},
                     {"Protocol"}},
        DecisionCase{"balanced_counts_balanced", {920100, 942100}, 2, 150, 80, kActionBlock, 156, {920100, 942100},
                     {}, {}},
        DecisionCase{"unknown_family_skipped", {999100}, 2, 150, 80, kActionAllow, 0, {}, {}, {}},
        DecisionCase{"zero_base_neither", {921100}, 2, 150, 80, kActionAllow, 0, {}, {}, {}},
        DecisionCase{"block_threshold_zero_never_blocks", {942100, 942101}, 2, 0, 80, kActionLog, 200,
                     {942100, 942101}, {}, {}},
        DecisionCase{"log_threshold_reached", {920100}, 3, 150, 50, kActionLog, 56, {920100}, {}, {}},
        DecisionCase{"suppressed_only_allows", {913100, 913101}, 2, 150, 80, kActionAllow, 0, {},
                     {913100, 913101}, {"Scanner"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecisionTexts, Categories) {
  // The result is sorted and free of duplicates: the two 942 rules give one "SQLi", placed after
  // "Protocol" although it came first. The unknown family 999 and the empty category of 921 add
  // nothing.
  EXPECT_EQ(categoriesFromRuleIDs({942100, 920100, 942200, 999000, 921100}, ruleMap()),
            (std::vector<std::string>{"Protocol", "SQLi"}));
  EXPECT_TRUE(categoriesFromRuleIDs({}, ruleMap()).empty());
}

TEST(DecisionTexts, BlockMessages) {
  EXPECT_EQ(blockMessageFromCategories({"Protocol", "SQLi"}), "Request blocked: Protocol, SQLi.");
  // Without categories the message falls back to a general text instead of an empty list.
  EXPECT_EQ(blockMessageFromCategories({}), "Request blocked by rules.");
  EXPECT_EQ(actionString(kActionAllow), "allow");
  EXPECT_EQ(actionString(kActionLog), "log");
  EXPECT_EQ(actionString(kActionBlock), "block");
}

TEST(DecisionTexts, SemanticBlockResponses) {
  struct Case {
    std::string reason, category, message;
  } cases[] = {
      {"SEMANTIC_SQL", "SQLi", "Request blocked: potential SQL injection detected."},
      {"SEMANTIC_XSS", "XSS", "Request blocked: potential XSS detected."},
      {"SEMANTIC_CMD", "RCE", "Request blocked: potential command injection detected."},
      {"SEMANTIC_PHP", "PHP", "Request blocked: potential PHP injection detected."},
      {"SEMANTIC_PYTHON", "Python", "Request blocked: potential Python injection detected."},
      {"SEMANTIC_LFI", "LFI", "Request blocked: potential path traversal / local file inclusion detected."},
      {"SEMANTIC_SSRF", "SSRF", "Request blocked: potential server-side request forgery (SSRF) detected."},
      {"SEMANTIC_JAVA", "Java", "Request blocked: potential Java/EL injection detected."},
      {"SEMANTIC_PROTOCOL", "ProtocolAttack", "Request blocked: potential header or mail command injection detected."},
      {"SEMANTIC_LDAP", "ProtocolAttack", "Request blocked: potential LDAP injection detected."},
      {"SEMANTIC_SSI", "RCE", "Request blocked: potential server-side include injection detected."},
      {"SEMANTIC_SESSION", "SessionFixation", "Request blocked: potential session fixation detected."},
      {"SEMANTIC_NODE", "Node", "Request blocked: potential server-side JavaScript injection detected."},
      {"SEMANTIC_SCANNER", "Scanner", "Request blocked: security scanner detected."},
      {"SEMANTIC_OTHER", "SQLi", "Request blocked: suspicious input detected."},
  };
  // Several reasons share a category, such as RCE for both commands and server-side includes, so
  // only the message tells them apart. The last row expects a message that names no attack type.
  for (const auto& c : cases) {
    auto t = semanticBlockResponse(c.reason);
    EXPECT_EQ(t.category, c.category) << c.reason;
    EXPECT_EQ(t.message, c.message) << c.reason;
  }
}

}  // namespace
}  // namespace quarn::application
