// Decisions per second through WAFRepo::InsertDecisions (one COPY in one transaction per batch)
// on the local cluster, in batches of 1, 100 and 1,000.
//   scripts/test-env build/bench/repository/bench_waf_decisions
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_database.h"
#include "repository/waf_repo.h"

namespace {

using namespace quarn;

// Holds the parent rows the decisions refer to: a user, its project, and one agent and one app in
// that project. They are inserted in that order because each statement needs an id returned by an
// earlier one.
struct DecisionsDatabase {
  bench::BenchDatabase db{"waf"};
  std::unique_ptr<repository::WAFRepo> waf;
  std::string agent, app;

  DecisionsDatabase() {
    // Leaves waf null; the benchmark checks db.error before using it.
    if (!db.error.empty()) return;
    waf = std::make_unique<repository::WAFRepo>(db.pool);
    auto user = db.Exec("INSERT INTO users (email) VALUES ('bench@example.test') RETURNING id");
    auto project = db.Exec("INSERT INTO projects (user_id, name) VALUES ('" + user + "', 'bench') RETURNING id");
    agent = db.Exec("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
                    "', 'waf-1', 'waf') RETURNING id");
    app = db.Exec("INSERT INTO apps (project_id, name) VALUES ('" + project + "', 'shop') RETURNING id");
  }
};

// A blocked attack as agents report them: a few hundred bytes of text.
repository::WAFDecision sample(const DecisionsDatabase& d, int i) {
  repository::WAFDecision x;
  x.AgentID = d.agent;
  x.AppID = d.app;
  x.Host = "shop.example.test";
  x.Method = "POST";
  // The page number makes each URI in a batch different.
  x.URI = "/search?q=1%27%20OR%201%3D1--&page=" + std::to_string(i);
  // The last octet stays within 0 to 249: decision 249 gets .249 and decision 250 starts again at
  // .0, so a batch of 1,000 uses each address four times.
  x.RemoteAddr = "203.0.113." + std::to_string(i % 250);
  x.CountryCode = "DE";
  x.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  x.ContentType = "application/x-www-form-urlencoded";
  x.Action = "block";
  x.Score = 15;
  x.Categories = std::vector<std::string>{"sqli", "tautology"};
  x.CWE = "CWE-89";
  x.MatchDetail = "tautology in query parameter q";
  x.AnalyzeMethod = "semantic";
  x.BodySize = 512;
  x.LatencyUS = 180;
  x.BodyPreview = "username=admin%27--&password=x";
  x.EventTime = std::chrono::system_clock::now();
  return x;
}

void BM_InsertDecisions(benchmark::State& state) {
  // One database serves all three batch sizes, so rows from earlier runs are still in the table
  // when later ones insert.
  static DecisionsDatabase d;
  if (!d.db.error.empty()) {
    state.SkipWithError(d.db.error.c_str());
    return;
  }
  // Filled before the timed loop, so only the insert is measured. Every iteration sends the same
  // rows, event times included.
  std::vector<repository::WAFDecision> batch;
  for (int i = 0; i < state.range(0); ++i) batch.push_back(sample(d, i));
  domain::Context ctx;
  for (auto _ : state) {
    if (auto st = d.waf->InsertDecisions(ctx, batch); !st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // kIsRate divides the total by the elapsed time, here wall time: 50 batches of 100 in one second
  // show as 5,000.
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertDecisions)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
