// The management web application alone, for load tests: a database of its own on the test
// cluster (run under scripts/test-env), one seeded user and the real stores behind the sign-in
// check. Prints "ADDR host:port", "TOKEN <token>", "EMAIL <address>" and "PASSWORD <password>"
// once it listens; stops on SIGINT/SIGTERM.
// With QUARN_BENCH_DECISIONS=N it also seeds a project of that user with one WAF agent and N
// decisions spread over the last 24 hours, and prints "PROJECT <id>" first. With
// QUARN_BENCH_FW_ROWS=M the same project gets four host agents with M firewall rollup rows
// between them (30 seconds apart, twenty sources each), a host event store over them and an
// enricher that finds nothing, as serve runs without GeoIP databases.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/auth/password.h"
#include "api/web_app.h"
#include "geo/enricher.h"
#include "config/config.h"
#include "net/http_server.h"
#include "firewall_rollup_seed.h"
#include "load_web_app.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"
#include "support/pg_database.h"

using namespace quarn;

int main() {
  bench::CatchStopSignals();
  domain::Context ctx;
  auto storage = bench::OpenLoadStorage("wrkapi", ctx);
  if (!storage) return bench::FailLoad(storage.error().message);
  auto& db = storage->db;
  std::shared_ptr<repository::Repository> shared = storage->repo;
  const std::string password = "load-password";
  auto hash = api::HashPassword(password);
  if (!hash) return bench::FailLoad("hash: " + hash.error().message);
  auto user = shared->User.CreateWithRole(ctx, "load@example.test", *hash, "Load", "user");
  if (!user) return bench::FailLoad("seed: " + user.error().message);
  const char* decisions = std::getenv("QUARN_BENCH_DECISIONS");
  const char* fwRows = std::getenv("QUARN_BENCH_FW_ROWS");
  std::string projectID;
  if ((decisions && std::atoll(decisions) > 0) || (fwRows && std::atoll(fwRows) > 0)) {
    auto project = shared->Project.Create(ctx, user->ID, "Load", "load", "");
    if (!project) return bench::FailLoad("seed project: " + project.error().message);
    if (auto st = shared->ProjectMember.Add(ctx, project->ID, user->ID, "member"); !st)
      return bench::FailLoad("seed member: " + st.error().message);
    projectID = project->ID;
  }
  if (decisions && std::atoll(decisions) > 0) {
    const char* n = decisions;
    std::string seed =
        "WITH a AS (INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user->ID + "', '" + projectID +
        "', 'load-waf', 'waf') RETURNING id) "
        "INSERT INTO waf_decisions (agent_id, host, method, uri, remote_addr, action, categories, analyze_method, "
        "latency_us, event_time, recorded_at) SELECT a.id, 'h' || (i % 10) || '.test', 'GET', '/p/' || (i % 100), "
        "'198.51.100.' || (i % 250), (ARRAY['allow','block','monitor','log','upstream_error'])[1 + i % 5], "
        "CASE WHEN i % 5 IN (1, 2) THEN ARRAY['sqli'] ELSE '{}' END, 'semantic', i % 900, "
        "now() - (i % 86400) * interval '1 second', now() - (i % 86400) * interval '1 second' "
        "FROM a, generate_series(1, " + std::to_string(std::atoll(n)) + ") i";
    auto st = db->TryPsql(seed + "; ANALYZE waf_decisions; ANALYZE agents;");
    if (st.status != 0) return bench::FailLoad("seed decisions: " + st.output);
  }
  std::shared_ptr<repository::PostgresHostEventStore> hostEvents;
  if (fwRows && std::atoll(fwRows) > 0) {
    std::string seed = bench::FirewallRollupSeedSQL(user->ID, projectID, std::atoll(fwRows));
    auto st = db->TryPsql(seed + "; ANALYZE host_fw_features; ANALYZE agents;");
    if (st.status != 0) return bench::FailLoad("seed firewall rollups: " + st.output);
    hostEvents = repository::NewHostEventStore(shared->DB);
    shared->EBPF.SetHostEventStore(hostEvents);
  }
  if (!projectID.empty()) std::printf("PROJECT %s\n", projectID.c_str());

  auto loaded = bench::MakeLoadWebApp(shared, *user, [&](api::WebAppInputs& in) {
    if (hostEvents) in.geo = std::make_shared<geo::NoopEnricher>();
  });
  if (!loaded) return bench::FailLoad(loaded.error().message);
  auto& app = loaded->app;
  const auto& token = loaded->token;

  net::HttpServer server(app->ServerOptions(), app->Handler());
  if (auto st = server.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  server.Start();
  std::printf("ADDR %s\nEMAIL %s\nPASSWORD %s\nTOKEN %s\n", server.BoundAddress(0).c_str(), user->Email.c_str(),
              password.c_str(), token.c_str());
  std::fflush(stdout);
  bench::WaitForStop();
  server.Stop();
  app.reset();  // its background tasks end before the stores close
  if (hostEvents) hostEvents->Close();
  shared->Close();
  return 0;
}
