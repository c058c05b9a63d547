#pragma once
// The host-key sweeper: clears previous host keys whose grace period is over and marks hosts
// offline that stopped sending heartbeats.
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "domain/context.h"

namespace quarn::repository {

class KeySweeperDeps {
 public:
  virtual ~KeySweeperDeps() = default;
  virtual Result<int64_t> MarkOfflineStale(const domain::Context& ctx) = 0;
  virtual Result<int64_t> PurgeExpiredPrevKeys(const domain::Context& ctx) = 0;
};

inline constexpr std::chrono::seconds kKeySweepInterval{30};
inline constexpr std::chrono::seconds kKeySweepPassTimeout{10};

// Waits for the next tick; false when the context ended first. Ticks missed while a pass ran
// are dropped, not queued.
using SweepTicker = std::function<bool(const domain::Context&)>;
SweepTicker IntervalTicker(std::chrono::nanoseconds interval);

// One pass at once, then one per tick until ctx ends. Returns at once without deps. A null
// ticker ticks every 30 seconds.
void RunKeySweeper(const domain::Context& ctx, KeySweeperDeps* deps, SweepTicker ticker = {});

}  // namespace quarn::repository
