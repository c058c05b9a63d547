#include "otp/login_attempts.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::otp {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A script of steps against one store with a hand-moved clock.
enum Op { Failure, Success, Check, Wait };
struct Step {
  Op op;
  const char* key;
  Duration wait;
  bool wantLocked;
  int64_t wantSeconds;
};

void runScript(const char* name, int maxAttempts, int lockMinutes, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  ManualClock clock;
  LoginAttemptStore store(maxAttempts, lockMinutes, clock.AsClock());
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    std::pair<bool, int64_t> got{false, 0};
    switch (s.op) {
      case Failure: got = store.RecordFailure(s.key); break;
      case Success: store.Reset(s.key); continue;
      case Check: got = store.IsLocked(s.key); break;
      case Wait: clock.Advance(s.wait); continue;
    }
    EXPECT_EQ(got.first, s.wantLocked);
    EXPECT_EQ(got.second, s.wantSeconds);
  }
}

const char* kA = "bob@example.com|127.0.0.1";
const char* kB = "bob@example.com|127.0.0.2";

TEST(LoginAttemptStoreTest, LockOutScripts) {
  runScript("fifth failure locks for 900 s, lock runs out", 5, 15,
            {{Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0},
             {Check, kA, {}, false, 0}, {Failure, kA, {}, true, 900}, {Check, kA, {}, true, 900},
             {Wait, kA, seconds(899) + std::chrono::milliseconds(500), false, 0}, {Check, kA, {}, true, 1},
             {Failure, kA, {}, true, 1}, {Wait, kA, seconds(1), false, 0}, {Check, kA, {}, false, 0},
             {Failure, kA, {}, false, 0}});
  runScript("a success clears the count", 5, 15,
            {{Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0},
             {Success, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0},
             {Failure, kA, {}, false, 0}, {Check, kA, {}, false, 0}});
  runScript("another client address counts apart", 5, 15,
            {{Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0},
             {Failure, kA, {}, true, 900}, {Check, kB, {}, false, 0}, {Failure, kB, {}, false, 0}});
  runScript("settings below 1 fall back to 5 and 15", 0, 0,
            {{Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0}, {Failure, kA, {}, false, 0},
             {Failure, kA, {}, true, 900}});
  runScript("configured limits", 2, 1,
            {{Failure, kA, {}, false, 0}, {Failure, kA, {}, true, 60}, {Wait, kA, minutes(2), false, 0},
             {Check, kA, {}, false, 0}, {Failure, kA, {}, false, 0}});
}

// Keys that neither lock nor count any more are dropped, so a stream of distinct addresses does
// not grow the store for the life of the process.
TEST(LoginAttemptStoreTest, SpentKeysArePruned) {
  ManualClock clock;
  LoginAttemptStore store(5, 15, clock.AsClock());
  for (int i = 0; i < 1000; ++i) store.RecordFailure("guess" + std::to_string(i) + "@example.com|10.0.0.1");
  for (int i = 0; i < 5; ++i) store.RecordFailure(kA);  // locked for 15 minutes
  clock.Advance(minutes(10));
  store.RecordFailure(kB);  // counting, recent
  EXPECT_EQ(store.Size(), 1002u);
  clock.Advance(minutes(6));
  // the lock of kA has run out and its failures are more than a lock time old
  store.RecordFailure("late@example.com|10.0.0.2");
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.IsLocked(kA), (std::pair<bool, int64_t>{false, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.RecordFailure(kB), (std::pair<bool, int64_t>{false, 0}));
  EXPECT_EQ(store.RecordFailure(kB).first, true);  // its count survived the pruning
  clock.Advance(minutes(10));
  store.RecordFailure("last@example.com|10.0.0.3");
  EXPECT_EQ(store.Size(), 3u);  // a lock in force and recent failures stay
  EXPECT_EQ(store.IsLocked(kB).first, true);
}

}  // namespace
}  // namespace quarn::otp
