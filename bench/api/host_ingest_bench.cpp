// Telemetry documents per second through IngestPayloadJSON (50 firewall and 20 trace events
// each) and rows per second of the host event store's enforcement COPY writer, on the local
// cluster.
//   scripts/test-env build/bench/api/bench_host_ingest
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "repository/bench_database.h"
#include "api/host_ingest.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"

namespace {

using namespace quarn;

// One project with a single host agent, shared by both benchmarks. When the database fails to
// open, repo and events stay null and agent stays empty, so callers check db.error first.
struct IngestDatabase {
  bench::BenchDatabase db{"hostingest"};
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::string agent;

  IngestDatabase() {
    if (!db.error.empty()) return;
    repo = std::make_shared<repository::Repository>(db.pool, repository::CAKeyOptions{});
    events = repository::NewHostEventStore(db.pool);
    repo->EBPF.SetHostEventStore(events);
    auto user = db.Exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id");
    auto project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    agent = db.Exec("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
                    "', 'host-1', 'host') RETURNING id");
  }
};

IngestDatabase& database() {
  static IngestDatabase d;
  return d;
}

std::string document() {
  std::string doc = R"({"metrics": {"rx_packets": 1000, "pps": 120.5}, "events": [)";
  for (int i = 0; i < 50; ++i) {
    if (i) doc += ",";
    doc += R"({"timestamp": "2026-12-17T10:00:00Z", "src_ip": "198.51.100.)" + std::to_string(i % 200) +
           R"(", "dst_ip": "10.0.0.1", "src_port": 40000, "dst_port": 22, "proto": "tcp", "action": "drop",)"
           R"( "reason": "blocklist", "pkt_len": 60})";
  }
  doc += R"(], "trace_events": [)";
  for (int i = 0; i < 20; ++i) {
    if (i) doc += ",";
    doc += R"({"timestamp": "2026-12-17T10:00:00Z", "pid": 100, "event_type": 1, "event_name": "execve",)"
           R"( "category": "process", "severity": 2, "comm": "bash", "filename": "/usr/bin/id"})";
  }
  return doc + "]}";
}

void BM_IngestPayloadJSON(benchmark::State& state) {
  auto& d = database();
  if (!d.db.error.empty()) {
    state.SkipWithError(d.db.error.c_str());
    return;
  }
  // Built outside the loop, so the cost of assembling the text isn't measured.
  const std::string doc = document();
  for (auto _ : state) {
    auto st = api::IngestPayloadJSON(domain::Context{}, d.repo, d.agent, "", doc);
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // One item is one document, so the events per second are 70 times the reported rate.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("documents");
}
BENCHMARK(BM_IngestPayloadJSON)->Unit(benchmark::kMicrosecond);

// Rows queued at once and timed until the writer has stored them all.
void BM_EnforcementCopyWriter(benchmark::State& state) {
  auto& d = database();
  if (!d.db.error.empty()) {
    state.SkipWithError(d.db.error.c_str());
    return;
  }
  const int64_t rows = state.range(0);
  repository::EnforcementLogRow r;
  r.PolicyID = 7;
  r.PolicyName = "block-shell";
  r.Action = "kill";
  r.Success = true;
  r.EventData = R"({"comm":"bash","pid":100})";
  r.Tags = R"(["shell"])";
  std::vector<repository::EnforcementLogRow> batch(static_cast<size_t>(rows), r);
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the table, untimed, is what makes the count below meaningful: rows left from the
    // previous iteration would satisfy it at once.
    d.db.Exec("TRUNCATE host_enforcement_events");
    state.ResumeTiming();
    d.events->InsertEnforcementEntries(d.agent, batch);
    // Polls until the whole batch is visible, so the time includes the count queries and up to
    // about one sleep of overshoot.
    while (std::stoll(d.db.Exec("SELECT count(*) FROM host_enforcement_events")) < rows)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
// Wall time is needed because this thread mostly sleeps while the rows are written; its CPU time
// would overstate the rate. A 4000-row batch stored in 20 ms reports 200,000 rows per second.
BENCHMARK(BM_EnforcementCopyWriter)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
