// Host-key verification as the telemetry ingest pays for it on every request: the argon2id
// derivation alone, and HostRepo::VerifyKey with its row look-up on the local cluster.
// Process CPU time is measured, so the figure per core counts both argon2 lanes.
//   scripts/test-env build/bench/repository/bench_host_keys
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <pqxx/pqxx>

#include "keyauth/host_key.h"
#include "repository/host_repo.h"
#include "repository/migrator.h"

namespace {

using namespace quarn;

void BM_Verify(benchmark::State& state) {
  auto g = keyauth::Generate();
  if (!g) {
    state.SkipWithError(g.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(keyauth::Verify(g->Key, g->Hash));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// A migrated database of its own with `hosts` hosts, dropped at exit.
struct BenchDatabase {
  std::string admin, name, dsn;
  std::shared_ptr<repository::Pool> pool;
  std::unique_ptr<repository::HostRepo> hosts;
  std::vector<std::string> keys;
  std::string error;

  explicit BenchDatabase(int count) {
    const char* cluster = std::getenv("QUARN_TEST_PG_DSN");
    if (!cluster || !*cluster) {
      error = "QUARN_TEST_PG_DSN is not set: run through scripts/test-env";
      return;
    }
    admin = cluster;
    name = "quarn_bench_" + std::to_string(::getpid());
    dsn = admin.substr(0, admin.rfind('/')) + "/" + name;
    try {
      pqxx::connection c(admin);
      pqxx::nontransaction tx(c);
      tx.exec("CREATE DATABASE " + c.quote_name(name));
      tx.commit();
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    auto m = repository::Migrator::Open(std::string(QUARN_SOURCE_DIR) + "/migrations", dsn);
    if (!m || !(*m)->Up()) {
      error = "migrate";
      return;
    }
    domain::Context ctx;
    auto p = repository::Pool::Open(ctx, repository::PoolOptions{dsn});
    if (!p) {
      error = p.error().message;
      return;
    }
    pool = *p;
    hosts = std::make_unique<repository::HostRepo>(pool);
    pqxx::connection c(dsn);
    pqxx::nontransaction tx(c);
    auto user = tx.exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id")[0][0].as<std::string>();
    auto project = tx.exec_params("INSERT INTO projects (user_id, name) VALUES ($1, 'bench') RETURNING id", user)[0][0]
                       .as<std::string>();
    tx.commit();
    for (int i = 0; i < count; ++i) {
      auto h = hosts->Create(ctx, user, project, "host-" + std::to_string(i));
      if (!h) {
        error = h.error().message;
        return;
      }
      keys.push_back(h->Key);
    }
  }
  ~BenchDatabase() {
    if (pool) pool->Close();
    if (admin.empty() || name.empty()) return;
    try {
      pqxx::connection c(admin);
      pqxx::nontransaction tx(c);
      tx.exec("DROP DATABASE IF EXISTS " + c.quote_name(name) + " WITH (FORCE)");
      tx.commit();
    } catch (const std::exception&) {
    }
  }
};

void BM_VerifyKey(benchmark::State& state) {
  static BenchDatabase db(20);
  if (!db.error.empty()) {
    state.SkipWithError(db.error.c_str());
    return;
  }
  domain::Context ctx;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto h = db.hosts->VerifyKey(ctx, db.keys[i++ % db.keys.size()]);
    if (!h) state.SkipWithError(h.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyKey)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Threads(1)->Threads(2);

}  // namespace
