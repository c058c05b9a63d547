/*
 * Exercises ForkJoin with plain, nested and concurrent calls, counting how often the callback
 * runs; each count is read after the join.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quarn::common {
namespace {

TEST(ThreadPool, ForkJoinRunsEverySlotOnce) {
  ThreadPool pool(4);
  for (size_t n : {0, 1, 2, 7, 100}) {
    // One slot per index shows a skipped or repeated index that a bare total could hide; n = 0
    // must simply return.
    std::vector<int> hits(n, 0);
    pool.ForkJoin(n, [&](size_t i) { hits[i]++; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i], 1) << n << " " << i;
  }
}

TEST(ThreadPool, NestedForkJoinDoesNotStarve) {
  // Two workers, with fork-joins three deep: waiting callers must help or this hangs.
  ThreadPool pool(2);
  // Atomic because leaves run on several threads; 4 * 4 * 3 gives 48.
  std::atomic<int> leaves{0};
  pool.ForkJoin(4, [&](size_t) {
    pool.ForkJoin(4, [&](size_t) { pool.ForkJoin(3, [&](size_t) { leaves++; }); });
  });
  EXPECT_EQ(leaves.load(), 48);
}

TEST(ThreadPool, ManyCallersAtOnce) {
  ThreadPool pool(3);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      // Eight threads share three workers.
      for (int k = 0; k < 200; ++k) pool.ForkJoin(5, [&](size_t) { total++; });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 8 * 200 * 5);
}

}  // namespace
}  // namespace quarn::common
