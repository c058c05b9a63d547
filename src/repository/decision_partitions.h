#pragma once
// The decision log's partitions: one per UTC day of recorded_at, made ahead of time and dropped
// whole once the day is past the retention, beside a default partition for rows that fall in no
// day (the migration 005401 makes the table so). The server runs RunDecisionRetention.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/host_key_sweeper.h"
#include "repository/pool.h"

namespace quarn::repository {

// Days after today whose partitions are made ahead of time.
inline constexpr int kDecisionDaysAhead = 2;
inline constexpr std::chrono::hours kDecisionRetentionInterval{1};
inline constexpr std::chrono::seconds kDecisionPassTimeout{300};

struct DecisionPartition {
  std::string Name;
  bool Default = false;
  std::optional<TimePoint> From, To;  // none: unbounded (MINVALUE, MAXVALUE)
};

struct DecisionRetentionPass {
  std::vector<std::string> Created, Dropped;
  int64_t Moved = 0;  // rows the default partition held for a day that got its partition
  int64_t DeletedFromDefault = 0;  // rows of the default partition past the retention
  std::vector<Error> Failures;  // one step failing does not stop the others
};

// The partitions of waf_decisions; an error when the table is not partitioned.
Result<std::vector<DecisionPartition>> ListDecisionPartitions(Pool& pool, const domain::Context& ctx);

// One pass at the instant `now`: makes the missing partitions of today and the next
// kDecisionDaysAhead days (moving rows the default partition holds for them), drops every
// partition that ends at or before now minus the retention, and deletes the default partition's
// rows recorded before then. Decisions are thus kept for the retention and gone at most a day
// (and a pass interval) later. Each step is a transaction of its own that waits at most 5 s for
// its locks.
DecisionRetentionPass MaintainDecisionPartitions(Pool& pool, const domain::Context& ctx, std::chrono::days retention,
                                                 TimePoint now);

// One pass at once, then one per tick (hourly without a ticker) until ctx ends; logs what each
// pass changed and every failure.
void RunDecisionRetention(const domain::Context& ctx, Pool& pool, std::chrono::days retention,
                          SweepTicker ticker = {});

}  // namespace quarn::repository
