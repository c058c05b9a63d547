/*
 * Drives the in-memory block store through its count and its block end for each key. The fixture's
 * tests run on a manual clock, so blocks and idle entries run out without real waiting: they
 * record or set a block, advance the clock and read back. The last test leaves the fixture and has
 * eight threads share one key.
 */
#include "stores/block_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarn::stores::blocklist {
namespace {

using std::chrono::seconds;

class BlockStoreTest : public ::testing::Test {
 protected:
  // Must stay above store, whose initializer uses it; members are initialised in the order of
  // declaration.
  ManualClock clock;
  std::unique_ptr<MemoryStore> store = std::make_unique<MemoryStore>(clock.AsClock(), std::chrono::hours(1));
};

TEST_F(BlockStoreTest, UnknownOrCountOnlyKeysHaveNoBlock) {
  EXPECT_FALSE(store->GetBlockUntil("never"));
  store->RecordBlock("k");
  EXPECT_FALSE(store->GetBlockUntil("k"));
  EXPECT_EQ(store->GetBlockCount("k"), 1);
}

TEST_F(BlockStoreTest, BlockRunsOutAndResetsCount) {
  store->RecordBlock("k");
  store->RecordBlock("k");
  TimePoint until = clock.Now() + seconds(1);
  store->SetBlockUntil("k", until);
  EXPECT_EQ(store->GetBlockCount("k"), 2);  // setting a block leaves the count
  auto got = store->GetBlockUntil("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, until);
  clock.Advance(seconds(1));  // now == until: no longer strictly before
  EXPECT_FALSE(store->GetBlockUntil("k"));
  EXPECT_EQ(store->GetBlockCount("k"), 0);
}

TEST_F(BlockStoreTest, RecordCountClear) {
  for (int i = 0; i < 3; ++i) store->RecordBlock("k");
  EXPECT_EQ(store->GetBlockCount("k"), 3);
  store->ClearBlock("k");
  EXPECT_EQ(store->GetBlockCount("k"), 0);
  // Clearing a key that was never recorded must simply return.
  store->ClearBlock("absent");
}

TEST_F(BlockStoreTest, CountsPersistWhileActiveAndEvictOnlyWhenIdle) {
  store->RecordBlock("kept");
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100'000; ++i) store->RecordBlock(std::to_string(round) + ":" + std::to_string(i));
    clock.Advance(std::chrono::minutes(40));
    store->RecordBlock("kept");  // touched every round: never idle
  }
  // With 40 minutes between rounds, a key is past the idle hour two rounds later, so far fewer
  // than the million keys recorded may remain: at most 465,536.
  EXPECT_LE(store->Size(), 4 * 100'000u + 64 * 1024u);
  EXPECT_EQ(store->GetBlockCount("kept"), 11);
}

TEST(BlockStoreConcurrency, ExactCountsOnOneKey) {
  auto store = NewMemoryStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5'000; ++i) {
        store->RecordBlock("hot");
        (void)store->GetBlockUntil("hot");
        (void)store->GetBlockCount("hot");
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 5,000 records; a lost update would leave the count lower.
  EXPECT_EQ(store->GetBlockCount("hot"), 40'000);
}

}  // namespace
}  // namespace quarn::stores::blocklist
