// The overview cache on a clock moved by hand: fresh, stale and gone, one refresh per key, and
// expired entries leaving the map.
#include "api/overview_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::api {
namespace {

using std::chrono::seconds;

// Pins the cache's time bounds and its refresh marks: an entry is fresh through 240 seconds, stale
// but still handed out through 300, and gone after that. This helper varies only the limit, so
// tests get separate entries by number. The marks do not depend on entries, so MarkRefreshing also
// works for a key never stored, and a marked key cannot be marked again until UnmarkRefreshing has
// run.
overviewCacheKey key(int64_t limit = 8) { return {"p1", "", "", 60, 150, limit}; }

TEST(OverviewCacheTest, FreshStaleAndGone) {
  struct Case {
    int64_t after;
    bool found, stale;
  };
  for (const auto& c : std::vector<Case>{{0, true, false},
                                         {239, true, false},
                                         {240, true, false},
                                         {241, true, true},
                                         {300, true, true},
                                         {301, false, false}}) {
    SCOPED_TRACE(c.after);
    ManualClock clock;
    OverviewCache cache(clock.AsClock());
    auto body = std::make_shared<const std::string>(R"({"ok":true})");
    cache.Set(body, key());
    clock.Advance(seconds(c.after));
    auto hit = cache.Get(key());
    EXPECT_EQ(hit.found, c.found);
    EXPECT_EQ(hit.stale, c.stale);
    // A hit hands out the stored bytes themselves.
    EXPECT_EQ(hit.body.get(), c.found ? body.get() : nullptr);
  }
}

TEST(OverviewCacheTest, SetRestartsTheLifetimeAndKeysDifferByEveryField) {
  ManualClock clock;
  OverviewCache cache(clock.AsClock());
  cache.Set(std::make_shared<const std::string>("a"), key());
  clock.Advance(seconds(250));
  EXPECT_TRUE(cache.Get(key()).stale);
  cache.Set(std::make_shared<const std::string>("b"), key());
  auto hit = cache.Get(key());
  EXPECT_FALSE(hit.stale);
  EXPECT_EQ(*hit.body, "b");

  // Each of these differs from key() in exactly one field, so a field left out of the key
  // comparison would turn one of them into a hit.
  std::vector<overviewCacheKey> others = {{"p2", "", "", 60, 150, 8}, {"p1", "w", "", 60, 150, 8},
                                          {"p1", "", "h", 60, 150, 8}, {"p1", "", "", 360, 150, 8},
                                          {"p1", "", "", 60, 900, 8},  key(9)};
  for (const auto& k : others) {
    EXPECT_FALSE(cache.Get(k).found);
    EXPECT_TRUE(cache.MarkRefreshing(k));
  }
  EXPECT_TRUE(cache.MarkRefreshing(key()));
  EXPECT_FALSE(cache.MarkRefreshing(key()));
  cache.UnmarkRefreshing(key());
  cache.UnmarkRefreshing(key());  // absent: no effect
  EXPECT_TRUE(cache.MarkRefreshing(key()));
}

TEST(OverviewCacheTest, ConcurrentStaleReadersStartOneRefresh) {
  OverviewCache cache;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads make 1600 attempts and none of them unmarks the key, so exactly one may
      // succeed whatever the order.
      for (int round = 0; round < 200; ++round)
        if (cache.MarkRefreshing(key())) winners++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(OverviewCacheTest, ExpiredEntriesAreEvicted) {
  ManualClock clock;
  OverviewCache cache(clock.AsClock());
  for (int64_t i = 1; i <= 5; ++i) cache.Set(std::make_shared<const std::string>("x"), key(i));
  EXPECT_EQ(cache.Size(), 5u);
  clock.Advance(seconds(301));
  // A read of an expired key drops it; a later write sweeps the rest.
  EXPECT_FALSE(cache.Get(key(1)).found);
  // The read removed only its own key, 5 - 1 = 4. The write of key 6 then sweeps those four and
  // leaves itself, so the size is 1.
  EXPECT_EQ(cache.Size(), 4u);
  cache.Set(std::make_shared<const std::string>("y"), key(6));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Get(key(6)).found);
}

}  // namespace
}  // namespace quarn::api
