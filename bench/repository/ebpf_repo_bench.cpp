// The agents store's list and metrics sum over a fleet of 1,000 agents, on the private test
// cluster: scripts/test-env build/bench/repository/bench_ebpf_repo
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "repository/ebpf_repo.h"
#include "repository/sql.h"
#include "support/pg_database.h"

namespace {

using namespace quarn;
using namespace quarn::repository;

constexpr int kAgents = 1000;

struct Fleet {
  std::unique_ptr<quarn::testing::PgDatabase> db;
  std::shared_ptr<Pool> pool;
  std::unique_ptr<EBPFRepo> repo;
  std::string user;
  std::vector<std::string> ids;
};

Fleet* current = nullptr;

Fleet& fleet() {
  static Fleet* f = [] {
    current = new Fleet;
    auto* out = current;
    std::string why;
    out->db = quarn::testing::PgDatabase::Create("bench_agents", quarn::testing::PgDatabase::Schema::Migrated, &why);
    if (!out->db) {
      std::fprintf(stderr, "no database (%s); run under scripts/test-env\n", why.c_str());
      std::exit(1);
    }
    domain::Context ctx;
    out->pool = *Pool::Open(ctx, PoolOptions{out->db->DSN(), 2});
    out->repo = std::make_unique<EBPFRepo>(out->pool);
    // the fleet is made in one statement per table: host facts and metrics as agents report them
    auto st = out->pool->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
      out->user = AsText(OneRow(tx.exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id"))[0]);
      auto project = AsText(OneRow(Exec(tx, "INSERT INTO projects (user_id, name) VALUES ($1, 'p') RETURNING id",
                                        out->user))[0]);
      for (const auto& r : Exec(tx,
                                "INSERT INTO agents (user_id, project_id, name, kind, last_seen, hostname, version, "
                                "host_info, host_os, host_kernel, host_arch, host_cpu_count, host_memory, "
                                "last_metrics_json) "
                                "SELECT $1, $2, 'agent-' || i, CASE WHEN i % 2 = 0 THEN 'host' ELSE 'waf' END, "
                                "now() - i * interval '1 second', 'web-' || i, '1.4.2', "
                                "jsonb_build_object('hostname', 'web-' || i, 'os', 'debian', 'cpus', 8), "
                                "'debian', '6.1.0-28-amd64', 'x86_64', 8, 16777216, "
                                "json_build_object('rx_packets', i, 'rx_bytes', i * 1500, 'tx_packets', i, "
                                "'dropped_packets', i % 7, 'pps', 100, 'bps', 150000, 'drop_rate_pct', 1.5, "
                                "'timestamp', to_char(now() at time zone 'utc', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')) "
                                "FROM generate_series(1, $3::integer) AS i RETURNING id::text",
                                out->user, project, kAgents)) {
        out->ids.push_back(AsText(r[0]));
      }
    });
    if (!st) {
      std::fprintf(stderr, "set up: %s\n", st.error().message.c_str());
      std::exit(1);
    }
    return out;
  }();
  return *f;
}

void BM_ListAgentsForUser(benchmark::State& state) {
  auto& f = fleet();
  domain::Context ctx;
  for (auto _ : state) {
    auto list = f.repo->ListAgentsForUser(ctx, f.user, "", "");
    if (!list || list->size() != kAgents) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_ListAgentsForUser)->Unit(benchmark::kMillisecond);

void BM_AggregateMetrics(benchmark::State& state) {
  auto& f = fleet();
  domain::Context ctx;
  for (auto _ : state) {
    auto sum = f.repo->AggregateMetrics(ctx, f.ids);
    if (!sum || !*sum || (*sum)->RxPackets != int64_t{kAgents} * (kAgents + 1) / 2) state.SkipWithError("sum failed");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAgents);
}
BENCHMARK(BM_AggregateMetrics)->Unit(benchmark::kMillisecond);

}  // namespace

// The fleet's database is dropped before exit, while libpq still works.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (current) {
    current->repo.reset();
    current->pool->Close();
    current->db.reset();
  }
  return 0;
}
