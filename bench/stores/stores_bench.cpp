// Store operations as the pipeline calls them, single-threaded and contended.
#include <benchmark/benchmark.h>

#include <string>

#include "stores/block_store.h"
#include "stores/rate_limit_store.h"

namespace {

void BM_AllowHotKey(benchmark::State& state) {
  // Static, so all threads of a run share one store and contend for the same key.
  static auto store = quarn::stores::ratelimit::NewMemoryStore();
  for (auto _ : state) benchmark::DoNotOptimize(store->Allow("flood", "203.0.113.7", 1'000'000'000, 60));
}
BENCHMARK(BM_AllowHotKey)->ThreadRange(1, 8);

void BM_AllowDistinctKeys(benchmark::State& state) {
  static auto store = quarn::stores::ratelimit::NewMemoryStore();
  // Each thread counts from its own multiple of 2^40: thread 1 starts at 1,099,511,627,776, so
  // threads in a run do not meet on a key.
  uint64_t i = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) benchmark::DoNotOptimize(store->Allow("flood", std::to_string(i++), 100, 60));
}
BENCHMARK(BM_AllowDistinctKeys)->ThreadRange(1, 8);

void BM_BlockLookup(benchmark::State& state) {
  // Nothing here adds a block, so the look-ups time a miss.
  static auto store = quarn::stores::blocklist::NewMemoryStore();
  for (auto _ : state) benchmark::DoNotOptimize(store->GetBlockUntil("203.0.113.7"));
}
BENCHMARK(BM_BlockLookup)->ThreadRange(1, 8);

}  // namespace
