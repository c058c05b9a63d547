// Per-request costs of the rules document: selecting a path exception and the geo checks.
#include <benchmark/benchmark.h>

#include "engine/rules/geo_rules.h"
#include "engine/rules/path_exceptions.h"

namespace quarn::engine {
namespace {

// The largest list a validated document may hold: 50 exceptions of every kind.
std::vector<PathExceptionConfig> fiftyExceptions() {
  std::vector<PathExceptionConfig> list;
  for (int i = 0; i < 50; ++i) {
    PathExceptionConfig e;
    // The kinds alternate, giving 17 prefix, 17 exact and 16 regex entries. The number in each
    // path keeps them distinct: 0 gives /api/v0/service, 1 gives /login/step1.
    switch (i % 3) {
      case 0:
        e.Match = "prefix";
        e.Path = "/api/v" + std::to_string(i) + "/service";
        break;
      case 1:
        e.Match = "exact";
        e.Path = "/login/step" + std::to_string(i);
        break;
      default:
        e.Match = "regex";
        e.Path = "^/static/[a-z]+/" + std::to_string(i) + "\\.js$";
    }
    list.push_back(std::move(e));
  }
  PreparePathExceptions(list);
  return list;
}

void BM_ExtractAndCleanPath(benchmark::State& state) {
  // Holds a parent step, a percent-encoded dot segment and a query string, so the input is not a
  // path that is already clean.
  const std::string target = "/api/v2/users/../accounts/%2e/42/profile?expand=orders&page=3";
  for (auto _ : state) benchmark::DoNotOptimize(extractAndCleanPath(target));
}
BENCHMARK(BM_ExtractAndCleanPath);

void BM_MatchPathExceptionMiss(benchmark::State& state) {
  auto list = fiftyExceptions();
  // No entry starts with /products, so none of the three kinds can match.
  for (auto _ : state) benchmark::DoNotOptimize(MatchPathException("/products/123/reviews?sort=new", list));
}
BENCHMARK(BM_MatchPathExceptionMiss);

void BM_MatchPathExceptionLastPrefix(benchmark::State& state) {
  auto list = fiftyExceptions();
  // Falls under /api/v0/service, the entry generated first; no other entry covers it.
  for (auto _ : state) benchmark::DoNotOptimize(MatchPathException("/api/v0/service/x", list));
}
BENCHMARK(BM_MatchPathExceptionLastPrefix);

GeoConfig geoConfig(bool prepared) {
  GeoConfig g;
  for (int i = 0; i < 100; ++i) g.BlockIPs.push_back("10." + std::to_string(i) + ".0.0/16");
  g.BlockCountries = {"RU", "KP", "IR"};
  // Skipped for the raw case, so the same networks can be timed with and without preparation.
  if (prepared) PrepareGeoConfig(&g);
  return g;
}

void BM_GeoIPBlocked(benchmark::State& state) {
  auto g = geoConfig(state.range(0) != 0);
  auto ip = *common::ParseIP("192.0.2.10");
  for (auto _ : state) benchmark::DoNotOptimize(g.IPBlocked(ip));
  state.SetLabel(state.range(0) ? "prepared, 100 networks" : "raw list, 100 networks");
}
BENCHMARK(BM_GeoIPBlocked)->Arg(1)->Arg(0);

void BM_GeoCountryBlocked(benchmark::State& state) {
  auto g = geoConfig(true);
  // DE is not in the list, so this times a miss.
  for (auto _ : state) benchmark::DoNotOptimize(g.CountryBlocked("DE"));
}
BENCHMARK(BM_GeoCountryBlocked);

}  // namespace
}  // namespace quarn::engine
