/*
 * Runs an endless housekeeping loop over the two calls of KeySweeperDeps: purge first, then
 * offline marking. Both share one deadline per pass, and a failure is logged and left to the next
 * pass. RunKeySweeper blocks its caller until the context ends or the ticker returns false.
 */
#include "repository/host_key_sweeper.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/log.h"

namespace quarn::repository {

namespace {

// The offline threshold of HostRepo::MarkOfflineStale, as the log line prints it.
constexpr const char* kOfflineAfter = "1m30s";

void sweepOnce(const domain::Context& loop, KeySweeperDeps& deps) {
  domain::Context pass = loop;
  TimePoint limit = std::chrono::system_clock::now() + kKeySweepPassTimeout;
  // The nearer deadline wins: with 4 s left on the loop's context a pass gets 4 s, not 10.
  if (IsZero(pass.deadline) || limit < pass.deadline) pass.deadline = limit;

  // The offline marking runs even when the purge failed: they are independent.
  if (auto n = deps.PurgeExpiredPrevKeys(pass); !n) {
    log::Printf("host_key_sweeper: purge_prev_host_keys failed: {}", n.error().message);
  } else if (*n > 0) {
    log::Printf("host_key_sweeper: cleared {} expired previous host keys", *n);
  }
  if (auto n = deps.MarkOfflineStale(pass); !n) {
    log::Printf("host_key_sweeper: mark_offline failed: {}", n.error().message);
  } else if (*n > 0) {
    log::Printf("host_key_sweeper: marked {} hosts offline (no heartbeat > {})", *n, kOfflineAfter);
  }
}

}  // namespace

SweepTicker IntervalTicker(std::chrono::nanoseconds interval) {
  struct State {
    TimePoint next{};
    std::mutex mu;
    std::condition_variable_any cv;
  };
  // std::function copies its closure, so the schedule is held by shared pointer and copies of the
  // ticker advance the same one.
  auto state = std::make_shared<State>();
  state->next = std::chrono::system_clock::now() + std::chrono::duration_cast<Duration>(interval);
  return [state, interval](const domain::Context& ctx) {
    auto step = std::chrono::duration_cast<Duration>(interval);
    auto now = std::chrono::system_clock::now();
    // Ticks that fell due while the caller was busy collapse into the next one.
    while (state->next <= now - step) state->next += step;
    // With a 30 s step, a due time of 30 and a clock at 95, the loop above stops at 90. That is
    // already past, so this tick fires at once and the next is due at 120.
    TimePoint until = state->next;
    if (!IsZero(ctx.deadline)) until = std::min(until, ctx.deadline);
    std::unique_lock lk(state->mu);
    // The predicate is never true, so a spurious wakeup does not end the wait; only a stop request
    // or the time does.
    state->cv.wait_until(lk, ctx.stop, until, [] { return false; });
    if (ctx.Done()) return false;
    state->next += step;
    return true;
  };
}

void RunKeySweeper(const domain::Context& ctx, KeySweeperDeps* deps, SweepTicker ticker) {
  if (!deps) return;
  if (!ticker) ticker = IntervalTicker(kKeySweepInterval);
  sweepOnce(ctx, *deps);
  while (!ctx.Done() && ticker(ctx)) sweepOnce(ctx, *deps);
}

}  // namespace quarn::repository
