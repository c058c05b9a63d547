// The firewall analytics computed from scratch, as a request that misses the reply cache pays
// for it, over 100,000 rollup rows of four host agents (QUARN_BENCH_FW_ROWS to change), with
// an enricher that finds nothing so the top-sources read runs; and a hit of the reply cache.
// Each iteration is one computation; the p50/p99 counters are over the iterations.
//   scripts/test-env build/bench/api/bench_firewall_analytics
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/handlers/host_policy.h"
#include "api/storage.h"
#include "firewall_rollup_seed.h"
#include "geo/enricher.h"
#include "repository/bench_database.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"

namespace {

using namespace quarn;

struct RollupDatabase {
  bench::BenchDatabase db{"fwanalytics"};
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::string project;
  std::vector<repository::EBPFAgent> agents;
  int64_t rows = 100'000;

  RollupDatabase() {
    if (!db.error.empty()) return;
    // Unset, zero, negative or non-numeric input keeps the default. The seed gives each agent a
    // quarter of the rows: 100,000 makes 25,000 per agent, 750,000 seconds or about 8.7 days of
    // history, so the 7d range still has older rows to leave out.
    if (const char* n = std::getenv("QUARN_BENCH_FW_ROWS"); n && std::atoll(n) > 0) rows = std::atoll(n);
    repo = std::make_shared<repository::Repository>(db.pool, repository::CAKeyOptions{});
    events = repository::NewHostEventStore(db.pool);
    repo->EBPF.SetHostEventStore(events);
    auto user = db.Exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id");
    project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    db.Exec(bench::FirewallRollupSeedSQL(user, project, rows) + "; ANALYZE host_fw_features");
    if (auto a = repo->EBPF.ListAgentsByProject(domain::Context{}, project)) agents = std::move(*a);
  }
  ~RollupDatabase() {
    // The store is closed here, while the pool in db still exists. The check covers the early
    // return in the constructor.
    if (events) events->Close();
  }
};

RollupDatabase& database() {
  // Built on the first call and kept until exit, so the seeding happens once, before any timed
  // loop, and every range reads the same rows.
  static RollupDatabase d;
  return d;
}

std::shared_ptr<api::HostPolicyHandler> handler(RollupDatabase& d) {
  auto h = std::make_shared<api::HostPolicyHandler>();
  h->Repo = std::make_shared<api::Storage>();
  h->Repo->Repo = d.repo;
  h->Geo = std::make_shared<geo::NoopEnricher>();
  return h;
}

// Sorts ms in place and picks by truncated index. With 60 samples p50 is ms[30] and p99 is ms[59],
// the same value as max_ms. The early return matters because size() - 1 would wrap around on an
// empty vector.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

// Indexed by the benchmark argument, so the order counts: the analytics benchmark runs all four,
// the top-sources one only the first two.
const char* const kRanges[] = {"all", "24h", "7d", "5m"};

void BM_FirewallAnalyticsCold(benchmark::State& state) {
  auto& d = database();
  if (!d.db.error.empty()) {
    state.SkipWithError(d.db.error.c_str());
    return;
  }
  auto h = handler(d);
  // The window is fixed once before the loop, so every iteration computes the same range.
  auto w = api::parseFirewallRange(kRanges[state.range(0)], std::chrono::system_clock::now());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto body = h->computeFirewallAnalytics(domain::Context{}, d.project, d.agents, w);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!body) state.SkipWithError(body.error().message.c_str());
    benchmark::DoNotOptimize(body);
  }
  percentiles(state, ms);
  state.SetLabel(std::string("range=") + kRanges[state.range(0)] + " rows=" + std::to_string(d.rows));
}
// The fixed iteration count also sets the sample size behind the percentiles.
BENCHMARK(BM_FirewallAnalyticsCold)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_FirewallTopIPsCold(benchmark::State& state) {
  auto& d = database();
  if (!d.db.error.empty()) {
    state.SkipWithError(d.db.error.c_str());
    return;
  }
  auto h = handler(d);
  std::vector<std::string> ids;
  for (const auto& a : d.agents) ids.push_back(a.ID);
  auto w = api::parseFirewallRange(kRanges[state.range(0)], std::chrono::system_clock::now());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto body = h->computeFirewallTopIPs(domain::Context{}, ids, 20, w);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!body) state.SkipWithError(body.error().message.c_str());
    benchmark::DoNotOptimize(body);
  }
  percentiles(state, ms);
  state.SetLabel(std::string("range=") + kRanges[state.range(0)]);
}
BENCHMARK(BM_FirewallTopIPsCold)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(60);

// A fresh entry among many keys, as every cached request looks it up.
void BM_FirewallReplyCacheHit(benchmark::State& state) {
  // Every entry shares one 4096-byte body. The key looked up is among the 10,000 stored and must
  // keep their exact format to hit, and reusing the same now keeps the entry from ageing during
  // the run.
  api::firewallReplyCache cache;
  auto now = std::chrono::system_clock::now();
  auto body = std::make_shared<const std::string>(4096, 'x');
  for (int i = 0; i < 10'000; ++i) cache.Store("project-" + std::to_string(i) + ":a,b:all", body, now + std::chrono::minutes(45), now);
  const std::string key = "project-4242:a,b:all";
  for (auto _ : state) benchmark::DoNotOptimize(cache.Fresh(key, now));
}
BENCHMARK(BM_FirewallReplyCacheHit);

}  // namespace
