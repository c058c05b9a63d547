// Detection quality: runs Analyze (default rules document, Debian CRS) over labelled requests and
// prints, per category, the share blocked. QUARN_CORPUS_FULL=1 runs every request of every list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "analyzers/sql/sql_parser_pool.h"
#include "application/analyze.h"
#include "common/log.h"
#include "corpus/corpus.h"
#include "corpus/default_config.h"
#include "support/test_support.h"

namespace quarn::corpus {
namespace {

struct Tally {
  bool attack = false;
  size_t total = 0, blocked = 0, logged = 0;
  std::map<std::string, size_t> byMethod;
  std::map<std::string, size_t> byDetail;
  std::vector<std::string> examples;  // benign blocks, for investigation
};

void printTable(const std::vector<std::string>& order, std::map<std::string, Tally>& tallies) {
  std::string table = "| category | kind | requests | blocked | share blocked | logged | blocked by |\n|---|---|---|---|---|---|---|\n";
  for (const auto& name : order) {
    const Tally& t = tallies[name];
    std::string methods;
    for (const auto& [m, n] : t.byMethod) methods += (methods.empty() ? "" : ", ") + m + " " + std::to_string(n);
    char share[32];
    snprintf(share, sizeof share, "%.1f%%", t.total ? 100.0 * t.blocked / t.total : 0.0);
    table += "| " + name + " | " + (t.attack ? "attack" : "benign") + " | " + std::to_string(t.total) + " | " +
             std::to_string(t.blocked) + " | " + share + " | " + std::to_string(t.logged) + " | " + methods + " |\n";
  }
  std::cout << table;
  for (const auto& name : order) {
    const Tally& t = tallies[name];
    if (t.attack || t.blocked == 0) continue;
    std::cout << "benign blocks (" << name << ") by detail:";
    for (const auto& [d, n] : t.byDetail) std::cout << " " << d << "=" << n;
    std::cout << "\n";
    for (const auto& e : t.examples) std::cout << "  e.g. " << e << "\n";
  }
}

TEST(DetectionCorpus, BlockRates) {
  analyzers::ProbeSQLParser();
  auto waf = DebianCRS();
  const std::string why = waf ? std::string() : waf.error().message;
  QUARN_REQUIRE_PEER(waf.has_value(), why);
  auto config = DefaultDocumentConfig(*waf);
  ASSERT_TRUE(config) << config.error().message;

  const char* full = std::getenv("QUARN_CORPUS_FULL");
  size_t limit = full && std::string(full) == "1" ? 0 : 150;
  auto corpus = LoadCorpus(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/corpus", limit);
  ASSERT_FALSE(corpus.empty());

  // The default document skips the rule engine after a clean scan; the second pass runs it on
  // every request to show what the Core Rule Set adds and costs in false alarms.
  application::AnalyzeConfig always = *config;
  always.SkipRuleEngineWhenSemanticClean = false;
  std::map<std::string, Tally> tallies;
  for (const auto* pass : {&*config, &always}) {
    const bool skipping = pass->SkipRuleEngineWhenSemanticClean;
    tallies = {};
    std::vector<std::string> order;
    for (const auto& item : corpus) {
      if (!tallies.count(item.category)) order.push_back(item.category);
      Tally& t = tallies[item.category];
      t.attack = item.attack;
      auto r = application::Analyze({}, item.request, *pass);
      ++t.total;
      if (r.Action == "block") {
        ++t.blocked;
        ++t.byMethod[r.AnalyzeMethod];
        ++t.byDetail[r.AnalyzeMethod == "rule_based" ? "rules:" + std::to_string(r.RuleIDs.empty() ? 0 : r.RuleIDs[0])
                                                       : r.MatchDetail];
        if (!item.attack && t.examples.size() < 3) {
          t.examples.push_back(r.AnalyzeMethod + " " + r.MatchDetail + " @" + r.MatchSource + " in " +
                               item.request.URI + " " + item.request.Body.substr(0, 160));
        }
      } else if (r.Action == "log") {
        ++t.logged;
      }
    }
    std::cout << "\n" << (skipping ? "Default document (rule engine skipped after a clean scan)"
                                     : "Rule engine on every request") << "\n";
    printTable(order, tallies);
  }
  // The harness must have real material on both sides, and must catch the plain attacks.
  size_t benignTotal = 0;
  for (const auto& [name, t] : tallies) benignTotal += t.attack ? 0 : t.total;
  EXPECT_GT(benignTotal, 200u);
  EXPECT_GT(tallies["sqlmap payloads"].blocked * 10, tallies["sqlmap payloads"].total * 8);
  EXPECT_GT(tallies["wfuzz XSS"].blocked * 10, tallies["wfuzz XSS"].total * 8);
}

}  // namespace
}  // namespace quarn::corpus
