// Host-key verification as the telemetry ingest pays for it on every request: the argon2id
// derivation alone, and HostRepo::VerifyKey with its row look-up on the local cluster.
// Process CPU time is measured, so the figure per core counts both argon2 lanes.
//   scripts/test-env build/bench/repository/bench_host_keys
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "keyauth/host_key.h"
#include "repository/host_repo.h"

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

// A database with `count` hosts and their keys.
struct HostsDatabase {
  bench::BenchDatabase db{"hosts"};
  std::unique_ptr<repository::HostRepo> hosts;
  std::vector<std::string> keys;
  std::string error;

  explicit HostsDatabase(int count) {
    if (!db.error.empty()) {
      error = db.error;
      return;
    }
    hosts = std::make_unique<repository::HostRepo>(db.pool);
    auto user = db.Exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id");
    auto project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    domain::Context ctx;
    for (int i = 0; i < count; ++i) {
      auto h = hosts->Create(ctx, user, project, "host-" + std::to_string(i));
      if (!h) {
        error = h.error().message;
        return;
      }
      keys.push_back(h->Key);
    }
  }
};

void BM_VerifyKey(benchmark::State& state) {
  static HostsDatabase db(20);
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
