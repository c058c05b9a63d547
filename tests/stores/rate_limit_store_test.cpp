#include "stores/rate_limit_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace quarn::stores::ratelimit {
namespace {

using std::chrono::seconds;

class RateLimitStoreTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<MemoryStore> store = NewMemoryStore(clock.AsClock());
};

TEST_F(RateLimitStoreTest, FixedWindowCountsRefusalsToo) {
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) got.push_back(store->Allow("flood", "1.2.3.4", 3, 60));
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, false}));
  clock.Advance(seconds(60));  // still inside: the window ends only strictly after WindowEnd
  EXPECT_FALSE(store->Allow("flood", "1.2.3.4", 3, 60));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(store->Allow("flood", "1.2.3.4", 3, 60));
  EXPECT_TRUE(store->Allow("flood", "other", 3, 60));  // keys are separate
}

TEST_F(RateLimitStoreTest, NonPositiveLimitsAlwaysAllowAndStoreNothing) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(store->Allow("s", "k", 0, 60));
    EXPECT_TRUE(store->Allow("s", "k", 5, 0));
    EXPECT_TRUE(store->AllowLogin("s", "k", 0, 60, 300));
    EXPECT_TRUE(store->AllowLogin("s", "k", 3, -1, 300));
  }
  EXPECT_EQ(store->Size(), 0u);
}

TEST_F(RateLimitStoreTest, LoginLockOutDoesNotCountAttempts) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->AllowLogin("login", "alice", 3, 60, 300));
  EXPECT_FALSE(store->AllowLogin("login", "alice", 3, 60, 300));
  for (int s = 10; s < 300; s += 10) {  // up to 290 s into the 300 s lock-out
    clock.Advance(seconds(10));
    EXPECT_FALSE(store->AllowLogin("login", "alice", 3, 60, 300)) << s;
  }
  clock.Advance(seconds(10));  // lock-out over and the window long gone
  EXPECT_TRUE(store->AllowLogin("login", "alice", 3, 60, 300));
}

TEST_F(RateLimitStoreTest, LoginWithoutLockOutRefusesUntilWindowEnds) {
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(store->AllowLogin("login", "bob", 2, 60, 0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store->AllowLogin("login", "bob", 2, 60, 0));
  clock.Advance(seconds(61));
  EXPECT_TRUE(store->AllowLogin("login", "bob", 2, 60, 0));
}

// The login window and the lock-out end strictly after their instants: at WindowEnd the attempt
// still counts in the old window, at LockedUntil the lock is over.
TEST_F(RateLimitStoreTest, LoginWindowAndLockOutBoundaries) {
  using std::chrono::nanoseconds;
  struct {
    const char* name;
    int64_t lockout;
    nanoseconds after;  // since the first attempt, for the third attempt (limit 2, window 60 s)
    bool allowed;
  } cases[] = {
      {"inside the window", 0, seconds(59), false},
      {"at the window's end", 0, seconds(60), false},
      {"just after the window", 0, seconds(60) + nanoseconds(1), true},
      // with a lock-out of 90 s set by the third attempt at 10 s
      {"locked, window over", 90, seconds(99), false},
      {"at the lock-out's end", 90, seconds(100), true},
  };
  for (const auto& c : cases) {
    ManualClock clk;
    auto st = NewMemoryStore(clk.AsClock());
    ASSERT_TRUE(st->AllowLogin("login", "k", 2, 60, c.lockout));
    ASSERT_TRUE(st->AllowLogin("login", "k", 2, 60, c.lockout));
    if (c.lockout > 0) {
      clk.Advance(seconds(10));
      ASSERT_FALSE(st->AllowLogin("login", "k", 2, 60, c.lockout)) << c.name;  // locks until 100 s
      clk.Advance(c.after - seconds(10));
    } else {
      clk.Advance(c.after);
    }
    EXPECT_EQ(st->AllowLogin("login", "k", 2, 60, c.lockout), c.allowed) << c.name;
  }
}

// Windows and lock-outs longer than the clock can count hold until its end instead of wrapping
// round to the past (which let every attempt through and ended the lock at once).
TEST_F(RateLimitStoreTest, HugeWindowsAndLockOutsSaturate) {
  const int64_t huge = 10'000'000'000;  // 10^10 s: past the range of nanoseconds since 1970
  struct Case {
    int64_t window, lockout;
  };
  for (auto c : {Case{huge, huge}, Case{huge, 300}, Case{60, huge}, Case{INT64_MAX, INT64_MAX}}) {
    SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.lockout));
    std::string who = "client-" + std::to_string(c.window) + "-" + std::to_string(c.lockout);
    int refused = 0;
    for (int i = 0; i < 10; ++i) refused += store->AllowLogin("login", who, 3, c.window, c.lockout) ? 0 : 1;
    EXPECT_EQ(refused, 7);
    clock.Advance(std::chrono::hours(24 * 365));
    EXPECT_FALSE(store->AllowLogin("login", who, 3, c.window, c.lockout)) << "a year later";
    std::vector<bool> flood;
    for (int i = 0; i < 4; ++i) flood.push_back(store->Allow("flood", who, 3, c.window));
    EXPECT_EQ(flood, (std::vector<bool>{true, true, true, false}));
  }
}

// A locked key whose window has passed is not idle: sweeping the store under traffic from many
// other keys must keep its lock.
TEST_F(RateLimitStoreTest, LockOutSurvivesTheIdleSweep) {
  ASSERT_TRUE(store->AllowLogin("login", "victim", 1, 10, 600));
  ASSERT_FALSE(store->AllowLogin("login", "victim", 1, 10, 600));  // locked for 600 s
  clock.Advance(seconds(30));                                        // its window is long over
  for (int i = 0; i < 200'000; ++i) {
    if (i % 10'000 == 0) clock.Advance(seconds(11));  // earlier keys go idle as traffic goes on
    store->AllowLogin("login", "other-" + std::to_string(i), 5, 10, 600);
  }
  EXPECT_LT(store->Size(), 100'000u);  // sweeps did run and dropped idle keys
  EXPECT_FALSE(store->AllowLogin("login", "victim", 1, 10, 600));  // 250 s into the lock
  clock.Advance(seconds(351));                                       // 601 s
  EXPECT_TRUE(store->AllowLogin("login", "victim", 1, 10, 600));
}

TEST_F(RateLimitStoreTest, LockOutEndingInsideWindowLocksAgain) {
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(store->AllowLogin("l", "c", 2, 600, 10));
  EXPECT_FALSE(store->AllowLogin("l", "c", 2, 600, 10));
  clock.Advance(seconds(11));
  EXPECT_FALSE(store->AllowLogin("l", "c", 2, 600, 10));  // count still above, locks again
}

TEST_F(RateLimitStoreTest, UnblockAndClearLoginScope) {
  store->Allow("s", "a", 1, 60);
  EXPECT_FALSE(store->Allow("s", "a", 1, 60));
  store->Unblock("s", "a");
  EXPECT_TRUE(store->Allow("s", "a", 1, 60));

  store->AllowLogin("s", "a", 1, 60, 60);                       // s NUL a
  store->AllowLogin(std::string("s\0f", 3), "b", 1, 60, 60);    // s NUL f NUL b
  store->AllowLogin("sx", "a", 1, 60, 60);                      // sx NUL a
  for (auto* st : {"s", "sx"}) (void)st;
  EXPECT_FALSE(store->AllowLogin("s", "a", 1, 60, 60));
  EXPECT_FALSE(store->AllowLogin("sx", "a", 1, 60, 60));
  store->ClearLoginScope("s");
  EXPECT_TRUE(store->AllowLogin("s", "a", 1, 60, 60));
  EXPECT_TRUE(store->AllowLogin(std::string("s\0f", 3), "b", 1, 60, 60));
  EXPECT_FALSE(store->AllowLogin("sx", "a", 1, 60, 60));
}

TEST_F(RateLimitStoreTest, IdleBucketsAreEvictedUnderRandomKeys) {
  size_t peak = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100'000; ++i) store->Allow("ua", std::to_string(round) + ":" + std::to_string(i), 10, 1);
    peak = std::max(peak, store->Size());
    clock.Advance(seconds(2));
  }
  // a million distinct keys went through; at most about two rounds' worth are held at once
  EXPECT_LE(peak, 2 * 100'000u + 64 * 1024u);
}

TEST(RateLimitStoreConcurrency, ExactCountsOnOneKey) {
  auto store = NewMemoryStore();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i)
        if (store->Allow("s", "hot", 50'000, 3600)) allowed++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 50'000);
}

}  // namespace
}  // namespace quarn::stores::ratelimit
