// The agents store's list and metrics sum over a fleet of 1,000 agents on the local cluster:
//   scripts/test-env build/bench/repository/bench_ebpf_repo
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "repository/ebpf_repo.h"
#include "repository/sql.h"

namespace {

using namespace quarn;

constexpr int kAgents = 1000;

struct Fleet {
  // Declared first and so destroyed last: repo is gone before the pool is closed and the database
  // dropped.
  bench::BenchDatabase db{"agents"};
  std::unique_ptr<repository::EBPFRepo> repo;
  std::string user;
  std::vector<std::string> ids;

  // Host facts and metrics as agents report them, made in one statement.
  Fleet() {
    // Leaves repo null and ids empty; the benchmarks look at db.error before they touch either.
    if (!db.error.empty()) return;
    repo = std::make_unique<repository::EBPFRepo>(db.pool);
    user = db.Exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id");
    auto project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    // Row i of the series 1 to 1,000 becomes one agent: even numbers are hosts, odd ones WAFs,
    // last seen i seconds ago. Its metrics derive from i too, which makes their totals
    // predictable.
    auto made = repository::Query(*db.pool, domain::Context{}, [&](pqxx::transaction_base& tx) {
      std::vector<std::string> out;
      for (const auto& r : repository::Exec(
               tx,
               "INSERT INTO agents (user_id, project_id, name, kind, last_seen, hostname, version, host_info, "
               "host_os, host_kernel, host_arch, host_cpu_count, host_memory, last_metrics_json) "
               "SELECT $1, $2, 'agent-' || i, CASE WHEN i % 2 = 0 THEN 'host' ELSE 'waf' END, "
               "now() - i * interval '1 second', 'web-' || i, '1.4.2', "
               "jsonb_build_object('hostname', 'web-' || i, 'os', 'debian', 'cpus', 8), "
               "'debian', '6.1.0-28-amd64', 'x86_64', 8, 16777216, "
               "json_build_object('rx_packets', i, 'rx_bytes', i * 1500, 'tx_packets', i, 'dropped_packets', i % 7, "
               "'pps', 100, 'bps', 150000, 'drop_rate_pct', 1.5, "
               "'timestamp', to_char(now() at time zone 'utc', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')) "
               "FROM generate_series(1, $3::integer) AS i RETURNING id::text",
               user, project, kAgents)) {
        out.push_back(repository::AsText(r[0]));
      }
      return out;
    });
    // A failed insert is reported in the same field as a failed database, so one check covers
    // both.
    if (!made) db.error = made.error().message;
    else ids = std::move(*made);
  }
};

Fleet& fleet() {
  // Built by the first benchmark that asks and shared with the other, so the rows are inserted
  // once per process. Destruction at exit drops the database.
  static Fleet f;
  return f;
}

void BM_ListAgentsForUser(benchmark::State& state) {
  auto& f = fleet();
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  domain::Context ctx;
  for (auto _ : state) {
    auto list = f.repo->ListAgentsForUser(ctx, f.user, "", "");
    // A short list counts as a failure, since the time for fewer rows would pass for a good
    // result.
    if (!list || list->size() != kAgents) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
// Wall time, because this thread's CPU time would leave out the wait for the database server.
BENCHMARK(BM_ListAgentsForUser)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AggregateMetrics(benchmark::State& state) {
  auto& f = fleet();
  if (!f.db.error.empty()) {
    state.SkipWithError(f.db.error.c_str());
    return;
  }
  domain::Context ctx;
  for (auto _ : state) {
    auto sum = f.repo->AggregateMetrics(ctx, f.ids);
    // Agent i reports rx_packets = i, so the sum must be 1,000 * 1,001 / 2 = 500,500. A missing
    // agent or one counted twice would change it.
    if (!sum || !*sum || (*sum)->RxPackets != int64_t{kAgents} * (kAgents + 1) / 2) {
      state.SkipWithError("sum failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  // Counted per agent, not per call: 10 calls make 10,000 items.
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_AggregateMetrics)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
