#include "stores/sweeper.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "stores/block_store.h"
#include "stores/rate_limit_store.h"
#include "stores/sharded_map.h"

namespace quarn::stores {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(SweeperTest, RunsWhatIsRegisteredUntilTheRegistrationGoes) {
  Sweeper sweeper(Duration::zero());
  int a = 0, b = 0;
  auto ra = sweeper.Register([&] { return size_t(++a); });
  {
    auto rb = sweeper.Register([&] { return size_t(++b); });
    sweeper.RunOnce();
    Sweeper::Registration moved = std::move(rb);  // the moved-from one must not take it off
    sweeper.RunOnce();
  }
  sweeper.RunOnce();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 2);
  ra = Sweeper::Registration();
  sweeper.RunOnce();
  EXPECT_EQ(a, 3);
}

TEST(SweeperTest, ThreadSweepsOnItsOwn) {
  Sweeper sweeper(std::chrono::milliseconds(1));
  std::promise<void> swept;
  bool once = false;
  auto r = sweeper.Register([&] {
    if (!std::exchange(once, true)) swept.set_value();
    return size_t(0);
  });
  swept.get_future().wait();  // returns only once the thread has swept
  r = Sweeper::Registration();
}

// Free memory goes back to the system once the stores have shrunk to half of their peak by enough
// entries to matter, not while a steady stream of clients replaces the ones that go.
TEST(SweeperTest, ReleasesMemoryWhenTheStoresHaveShrunk) {
  constexpr size_t k = Sweeper::kReleaseAfter;
  struct {
    const char* name;
    std::vector<size_t> held;  // by the two stores after each round
    std::vector<int> released;  // rounds after which memory was released
  } cases[] = {
      {"steady: clients replaced as fast as they go", {10 * k, 10 * k, 9 * k, 11 * k, 10 * k}, {}},
      {"a flood ends", {10 * k, 12 * k, 6 * k, 0, 0}, {2, 3}},
      {"shrinking by less than half at a time", {10 * k, 6 * k, 4 * k, 3 * k}, {2}},
      {"small stores are not worth it", {k - 1, 0, k - 1, 0}, {}},
      {"exactly half and exactly enough", {2 * k, k}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<int> released;
    int round = 0;
    Sweeper sweeper(Duration::zero(), [&] { released.push_back(round); });
    auto r1 = sweeper.Register([&] { return c.held[round] / 2; });
    auto r2 = sweeper.Register([&] { return c.held[round] - c.held[round] / 2; });
    for (; round < static_cast<int>(c.held.size()); ++round) sweeper.RunOnce();
    EXPECT_EQ(released, c.released) << c.name;
  }
}

// Clients seen once and never again: nothing touches their entries after their window, yet the
// sweeper frees them; entries whose window or lock-out still runs stay and keep answering.
TEST(SweeperTest, RateLimitEntriesGoAfterTheirWindowWithoutFurtherTraffic) {
  ManualClock clock;
  Sweeper sweeper(Duration::zero());
  ratelimit::MemoryStore store(clock.AsClock(), sweeper);
  for (int i = 0; i < 10'000; ++i) store.Allow("flood", "10.0." + std::to_string(i), 500, 60);
  ASSERT_TRUE(store.AllowLogin("login", "locked", 1, 10, 600));
  ASSERT_FALSE(store.AllowLogin("login", "locked", 1, 10, 600));  // locked until 600 s
  clock.Advance(seconds(30));
  for (int i = 0; i < 3; ++i) store.Allow("flood", "late", 3, 60);  // window ends at 90 s

  struct {
    const char* when;
    Duration advance;  // from the moment before
    size_t held;       // after a sweep
  } steps[] = {
      {"30 s: every window still runs", Duration::zero(), 10'002},
      {"60 s: the first windows end only after this instant", seconds(30), 10'002},
      {"just after 60 s: the first clients are gone", std::chrono::nanoseconds(1), 2},
      {"90 s + 1 ns: the late client's window is over", seconds(30), 1},
      {"600 s: the lock-out ends", seconds(510) - std::chrono::nanoseconds(1), 0},
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    sweeper.RunOnce();
    EXPECT_EQ(store.Size(), s.held) << s.when;
    if (s.held == 10'002) {
      EXPECT_FALSE(store.Allow("flood", "late", 3, 60)) << s.when;  // the fourth in its window
      EXPECT_FALSE(store.AllowLogin("login", "locked", 1, 10, 600)) << s.when;
    }
  }
  EXPECT_TRUE(store.AllowLogin("login", "locked", 1, 10, 600));
}

TEST(SweeperTest, BlockEntriesGoWhenTheBlockRunsOutOrTheCountIdles) {
  ManualClock clock;
  Sweeper sweeper(Duration::zero());
  blocklist::MemoryStore store(clock.AsClock(), hours(1), sweeper);
  for (int i = 0; i < 1000; ++i) store.RecordBlock("count-" + std::to_string(i));
  store.SetBlockUntil("blocked", clock.Now() + hours(2));

  clock.Advance(minutes(59));
  sweeper.RunOnce();
  EXPECT_EQ(store.Size(), 1001u);
  EXPECT_EQ(store.GetBlockCount("count-7"), 1);

  clock.Advance(minutes(1));  // idle for the idle time
  sweeper.RunOnce();
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.GetBlockCount("count-7"), 0);
  EXPECT_TRUE(store.GetBlockUntil("blocked"));  // a running block outlives the idle time

  clock.Advance(hours(1));
  sweeper.RunOnce();
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(store.GetBlockUntil("blocked"));
}

// After a flood the shards give back their bucket arrays too, not only the entries; live entries
// stay findable.
TEST(SweeperTest, ShardsShrinkAfterAFlood) {
  ShardedMap<int, std::mutex, 1> map;
  auto& shard = map.ShardFor("");
  for (int i = 0; i < 50'000; ++i) map.GetOrCreate(shard, "k" + std::to_string(i), [](int) { return false; }) = i;
  ASSERT_GE(shard.data.bucket_count(), 50'000u);
  EXPECT_EQ(map.SweepAll([](int v) { return v >= 10; }), 49'990u);
  EXPECT_LT(shard.data.bucket_count(), 4096u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(shard.data.at("k" + std::to_string(i)), i);
}

// A store that goes away takes itself off the sweeper; sweeping afterwards must not reach it.
TEST(SweeperTest, StoresLeaveTheSweeperWhenDestroyed) {
  ManualClock clock;
  Sweeper sweeper(Duration::zero());
  for (int round = 0; round < 3; ++round) {
    auto limits = std::make_unique<ratelimit::MemoryStore>(clock.AsClock(), sweeper);
    auto blocks = std::make_unique<blocklist::MemoryStore>(clock.AsClock(), hours(1), sweeper);
    limits->Allow("s", "k", 1, 1);
    blocks->RecordBlock("k");
    sweeper.RunOnce();
  }
  clock.Advance(hours(2));
  sweeper.RunOnce();
}

}  // namespace
}  // namespace quarn::stores
