// Which agents' liveness is stored: at once on a first contact and an interval after the last
// store, never twice within the interval, and a failed write (never reported stored) tried again.
#include <gtest/gtest.h>

#include "api/liveness_throttle.h"

namespace quarn::api {
namespace {

using namespace std::chrono_literals;

TEST(LivenessThrottle, StoresAtOnceThenAtMostOnceAnInterval) {
  ManualClock clock;
  LivenessThrottle throttle(clock.AsClock(), 5s);
  struct Step {
    const char* what;
    Duration advance;
    const char* agent;
    bool due;
    bool stored;  // the write that follows succeeds
  } steps[] = {
      {"first contact", 0s, "a", true, true},
      {"a moment later", 1s, "a", false, false},
      {"another agent's first contact", 0s, "b", true, false},
      {"its write failed: due again", 1s, "b", true, true},
      {"just short of the interval", 2s, "a", false, false},
      {"the interval since the store", 1s, "a", true, true},
      {"b within its interval", 1s, "b", false, false},
      {"b long silent", 90s, "b", true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(s.advance);
    EXPECT_EQ(throttle.Due(s.agent), s.due);
    if (s.stored) throttle.Stored(s.agent);
  }
}

TEST(LivenessThrottle, AFullTableForgetsOnlyWhatIsStale) {
  ManualClock clock;
  LivenessThrottle throttle(clock.AsClock(), 5s, 2);
  throttle.Stored("a");
  throttle.Stored("b");
  throttle.Stored("c");  // full: not remembered, so due on every contact
  EXPECT_TRUE(throttle.Due("c"));
  EXPECT_FALSE(throttle.Due("a"));
  clock.Advance(6s);
  throttle.Stored("b");  // refreshed
  throttle.Stored("c");  // the stale "a" makes room
  EXPECT_FALSE(throttle.Due("b"));
  EXPECT_FALSE(throttle.Due("c"));
  EXPECT_TRUE(throttle.Due("a"));
}

}  // namespace
}  // namespace quarn::api
