// Analyze with the Debian Core Rule Set as the rule engine.
#include <gtest/gtest.h>

#include <thread>

#include "analyzers/sql/sql_parser_pool.h"
#include "application/analyze.h"
#include "application/fakes.h"
#include "corpus/default_config.h"
#include "support/test_support.h"

namespace quarn::application {
namespace {

// Loads the rule set once for the whole suite and sends requests through Analyze with the
// resulting configuration. When loading fails, config stays null and SetUp hands the reason in
// loadError to QUARN_REQUIRE_PEER before each test. Tests that need other settings change a copy,
// so the shared configuration stays as it was loaded.
class CRSPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    analyzers::ProbeSQLParser();
    auto w = corpus::DebianCRS();
    if (!w) {
      *loadError = w.error().message;
      return;
    }
    auto c = corpus::DefaultDocumentConfig(*w);
    ASSERT_TRUE(c) << c.error().message;
    config = new AnalyzeConfig(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete config;
    config = nullptr;
  }
  void SetUp() override { QUARN_REQUIRE_PEER(config != nullptr, *loadError); }

  static AnalyzeConfig* config;
  static std::string* loadError;
};
AnalyzeConfig* CRSPipeline::config = nullptr;
// Starts with a text so that SetUp has a reason to show even when building the configuration
// fails, which does not set it.
std::string* CRSPipeline::loadError = new std::string("CRS not loaded");

bool has942(const std::vector<int64_t>& ids) {
  for (auto id : ids) {
    // Integer division drops the last three digits: 942100 / 1000 is 942.
    if (id / 1000 == 942) return true;
  }
  return false;
}

TEST_F(CRSPipeline, SQLInjectionYieldsSQLRules) {
  AnalyzeConfig c = *config;
  c.DisableSemanticEngines = true;  // let the rule engine decide alone
  // The query decodes to 1' OR 1=1--, a classic SQL injection.
  auto r = Analyze({}, testing::Get("/search?q=1%27%20OR%201%3D1--"), c);
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.AnalyzeMethod, "rule_based");
  EXPECT_TRUE(has942(r.RuleIDs)) << ::testing::PrintToString(r.RuleIDs);
  EXPECT_NE(std::find(r.Categories.begin(), r.Categories.end(), "SQLi"), r.Categories.end());
  EXPECT_EQ(r.MatchSource, "query:q");
}

TEST_F(CRSPipeline, SemanticStageBlocksFirst) {
  auto r = Analyze({}, testing::Get("/search?q=1%27%20OR%201%3D1--"), *config);
  EXPECT_EQ(r.Action, "block");
  EXPECT_EQ(r.AnalyzeMethod, "semantic");
  // The same request as above now ends at the semantic stage, so no rule numbers are reported.
  EXPECT_TRUE(r.RuleIDs.empty());
}

TEST_F(CRSPipeline, BenignRequestsPass) {
  AnalyzeConfig c = *config;
  c.SkipRuleEngineWhenSemanticClean = false;  // make the rule engine look at them too
  auto get = testing::Get("/products?id=12&sort=price");
  auto json = testing::Post("/api/v1/orders", R"({"item":"coffee mug","quantity":2,"note":"gift wrap please"})",
                            "application/json");
  auto form = testing::Post("/contact", "name=Ada+Lovelace&email=ada%40example.org&message=Hello+there",
                            "application/x-www-form-urlencoded");
  for (const auto& req : {get, json, form}) {
    auto r = Analyze({}, req, c);
    EXPECT_EQ(r.Action, "allow") << req.URI << " " << ::testing::PrintToString(r.RuleIDs) << " " << r.AnalyzeMethod << " " << r.MatchDetail << " " << r.MatchSource << " " << r.Message;
  }
}

TEST_F(CRSPipeline, ConcurrentRequestsShareOneConfiguration) {
  AnalyzeConfig c = *config;
  c.SkipRuleEngineWhenSemanticClean = false;
  // With the semantic stage off, both verdicts must come from the rule engine that the threads
  // share.
  c.DisableSemanticEngines = true;
  const auto attack = testing::Get("/search?q=1%27%20OR%201%3D1--");
  const auto benign = testing::Get("/products?id=12");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Attack and benign requests alternate, so state leaking between the 180 calls would show as
      // a wrong verdict. Threads only count errors; the check waits until all have joined.
      for (int i = 0; i < 15; ++i) {
        if (Analyze({}, attack, c).Action != "block") ++wrong;
        if (Analyze({}, benign, c).Action != "allow") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarn::application
