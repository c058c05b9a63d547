// Country lookups (the geo stage's per-request cost), alone and from several threads at once,
// and a walk over a whole database.
#include <benchmark/benchmark.h>

#include "geo/maxmind_lookup.h"

namespace quarn::geo {
namespace {

std::string db(const char* name) { return std::string(QUARN_GEO_TEST_DB_DIR) + "/" + name + ".mmdb"; }

std::shared_ptr<domain::GeoLookup> lookup() {
  // The database is opened once, on the first call. Initialisation of a static is thread-safe, so
  // the threads of one run share this lookup, and opening stays outside the timed loops.
  static auto l = *NewMaxMindLookup(db("country-v6"));
  return l;
}

void BM_CountryIPv4(benchmark::State& state) {
  auto l = lookup();
  for (auto _ : state) benchmark::DoNotOptimize(l->Country("81.0.12.34"));
}
BENCHMARK(BM_CountryIPv4)->ThreadRange(1, 8)->UseRealTime();

void BM_CountryIPv6(benchmark::State& state) {
  auto l = lookup();
  for (auto _ : state) benchmark::DoNotOptimize(l->Country("2001:db8:1::42"));
}
BENCHMARK(BM_CountryIPv6);

void BM_CountryNotAnAddress(benchmark::State& state) {
  auto l = lookup();
  for (auto _ : state) benchmark::DoNotOptimize(l->Country("unknown"));
}
BENCHMARK(BM_CountryNotAnAddress);

void BM_ForEachCountryCIDR(benchmark::State& state) {
  // The walk is called through the concrete type, hence the cast from the shared interface
  // pointer.
  auto l = std::dynamic_pointer_cast<MaxMindLookup>(lookup());
  for (auto _ : state) {
    // The count restarts each round and is consumed afterwards, so the callback's work can't be
    // optimised away.
    int n = 0;
    (void)l->ForEachCountryCIDR({"DE", "FR"}, [&](const common::IPNetwork&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ForEachCountryCIDR);

}  // namespace
}  // namespace quarn::geo
