#pragma once
// The trace detection rules store: each host's rules, the 30 built-in ones seeded per host, and
// a 30-second read cache for the telemetry ingest, which lists a host's rules for every
// document it receives. Every write through the store drops the host's cache entry.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "domain/detection_rule.h"
#include "repository/pool.h"

namespace quarn::repository {

using RuleList = std::shared_ptr<const std::vector<domain::DetectionRule>>;

inline constexpr std::chrono::seconds kDetectionRulesCacheTTL{30};

// The 30 built-in rules with both ids filled in, in seeding order.
std::vector<domain::DetectionRule> builtinRules(const std::string& projectID, const std::string& hostID);

class DetectionRulesRepo {
 public:
  explicit DetectionRulesRepo(std::shared_ptr<Pool> pool, Clock now = SystemClock())
      : pool_(std::move(pool)), now_(std::move(now)) {}
  virtual ~DetectionRulesRepo() = default;
  DetectionRulesRepo(const DetectionRulesRepo&) = delete;
  DetectionRulesRepo& operator=(const DetectionRulesRepo&) = delete;

  // Ordered by priority, then creation; shared with other readers, so read-only. At most 30
  // seconds old unless a write through this store dropped the entry.
  Result<RuleList> ListRules(const domain::Context& ctx, const std::string& projectID, const std::string& hostID);
  // Always reads the table, and refreshes the cache entry with what it read.
  Result<RuleList> ListRulesUncached(const domain::Context& ctx, const std::string& projectID,
                                     const std::string& hostID);
  Result<domain::DetectionRule> GetRule(const domain::Context& ctx, const std::string& ruleID,
                                        const std::string& projectID, const std::string& hostID);
  // ID, counters and times of rule are not sent: the database supplies them.
  Result<domain::DetectionRule> CreateRule(const domain::Context& ctx, const domain::DetectionRule& rule);
  // Built-in rows take only the enabled flag; the others everything but the counters.
  Result<domain::DetectionRule> UpdateRule(const domain::Context& ctx, const domain::DetectionRule& rule);
  // Refused ("rule not found or is built-in") for built-in rows.
  Status DeleteRule(const domain::Context& ctx, const std::string& ruleID, const std::string& projectID,
                    const std::string& hostID);
  // Reports nothing: a lost count is not worth failing an ingest for.
  void IncrementHitCount(const domain::Context& ctx, const std::string& ruleID);
  Status SeedBuiltinRules(const domain::Context& ctx, const std::string& projectID, const std::string& hostID);

 protected:
  // The table read behind both lists; virtual so tests can count the reads.
  virtual Result<std::vector<domain::DetectionRule>> fetchRules(const domain::Context& ctx,
                                                                const std::string& projectID,
                                                                const std::string& hostID);

 private:
  struct rulesCache {
    RuleList Rules;
    TimePoint ReadAt{};
  };
  void invalidateCache(const std::string& projectID, const std::string& hostID);
  void store(const std::string& key, RuleList rules);

  std::shared_ptr<Pool> pool_;
  Clock now_;
  std::shared_mutex mu_;
  std::map<std::string, rulesCache> cache_;
};

}  // namespace quarn::repository
