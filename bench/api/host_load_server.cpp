// The host API alone, for load tests: a database of its own on the test cluster (run under
// scripts/test-env) with one user, project, host and agent whose block list holds SEED entries
// (default 1000). The web application serves the operator routes; a second listener serves
// the agent routes behind the real host-key check with the ingest stubbed to 204. Prints
// "ADDR", "AGENT_ADDR", "TOKEN", "PROJECT" and "HOSTKEY" lines once it listens; stops on
// SIGINT/SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/desired_state.h"
#include "api/handlers/handler.h"
#include "api/handlers/hosts.h"
#include "api/middleware/recovery.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "common/thread_pool.h"
#include "config/config.h"
#include "net/http_server.h"
#include "load_web_app.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"
#include "support/pg_database.h"

using namespace quarn;

int main() {
  bench::CatchStopSignals();
  int seed = std::getenv("SEED") ? std::atoi(std::getenv("SEED")) : 1000;
  domain::Context ctx;
  auto storage = bench::OpenLoadStorage("wrkhosts", ctx);
  if (!storage) return bench::FailLoad(storage.error().message);
  auto& db = storage->db;
  std::shared_ptr<repository::Repository> shared = storage->repo;
  auto user = shared->User.CreateWithRole(ctx, "hosts-load@example.test", "-", "Load", "user");
  if (!user) return bench::FailLoad("seed user: " + user.error().message);
  auto project = shared->Project.Create(ctx, user->ID, "Load", "load", "");
  if (!project) return bench::FailLoad("seed project: " + project.error().message);
  if (auto st = shared->ProjectMember.Add(ctx, project->ID, user->ID, "owner"); !st) return bench::FailLoad("seed member");
  auto host = shared->Host.Create(ctx, user->ID, project->ID, "load-host");
  if (!host) return bench::FailLoad("seed host: " + host.error().message);
  auto agent = shared->EBPF.RegisterAgent(ctx, user->ID, project->ID, "load-agent", "-");
  if (!agent) return bench::FailLoad("seed agent: " + agent.error().message);
  auto seeded = api::changeState(*shared, nullptr, ctx, agent->ID, project->ID, [&](api::ebpfDesiredState& s) {
    s.Blocklist.emplace();
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < seed; ++i) {
      s.Blocklist->push_back({"10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                  std::to_string(i % 256),
                              now, now + std::chrono::hours(24), 0});
    }
    return true;
  });
  if (!seeded) return bench::FailLoad("seed blocklist: " + seeded.error().message);
  // stored trace events of the agent, one a second back from now, severities 0 to 4 in turn
  int traceSeed = std::getenv("TRACE_SEED") ? std::atoi(std::getenv("TRACE_SEED")) : 0;
  if (traceSeed > 0) {
    auto seededTrace = db->TryPsql(
        "INSERT INTO host_security_events (agent_id, event_time, event_type, event_name, category, severity, "
        "severity_name, comm, filename, pid) SELECT '" + agent->ID + "', now() - i * interval '1 second', 3, 'openat', "
        "'file', i % 5, (ARRAY['info','low','medium','high','critical'])[i % 5 + 1], 'sh', '/etc/passwd', 1000 + i "
        "FROM generate_series(1, " + std::to_string(traceSeed) + ") AS i; ANALYZE host_security_events");
    if (seededTrace.status != 0) return bench::FailLoad("seed trace events: " + seededTrace.output);
  }

  auto loaded = bench::MakeLoadWebApp(shared, *user, [](api::WebAppInputs& in) { in.requestLog = [](std::string_view) {}; });
  if (!loaded) return bench::FailLoad(loaded.error().message);
  auto& app = loaded->app;
  const auto& token = loaded->token;
  net::HttpServer server(app->ServerOptions(), app->Handler());
  if (auto st = server.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  server.Start();

  // the agent group with the real check; the ingest behind it is stubbed
  auto ingest = std::make_shared<api::HostIngestHandler>();
  ingest->Repo = api::NewStorage(shared);
  ingest->GRPCSrv = api::NoPolicyPusher();
  net::Router agentRouter(api::ErrorHandler);
  agentRouter.Sub("/api/internal/host", {{"host key", ingest->RequireAgentKey()}})
      .Post("/ingest", {{"stub", [](net::Ctx& c) { return c.SendStatus(204); }}});
  common::ThreadPool workers(2 * common::UsableCPUs());
  net::HttpServer agentServer(app->ServerOptions(), net::Offloaded(agentRouter, workers));
  if (auto st = agentServer.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  agentServer.Start();

  // the telemetry ingest as serve runs it: the host event store's writers behind the store
  auto events = repository::NewHostEventStore(shared->DB);
  shared->EBPF.SetHostEventStore(events);
  net::Router ingestRouter(api::ErrorHandler);
  ingestRouter.Sub("/api/internal/host", {{"host key", ingest->RequireAgentKey()}})
      .Post("/ingest", {api::Handle(ingest, &api::HostIngestHandler::Ingest, "HostIngestHandler.Ingest")});
  net::HttpServer ingestServer(app->ServerOptions(), net::Offloaded(ingestRouter, workers));
  if (auto st = ingestServer.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  ingestServer.Start();

  std::printf("ADDR %s\nAGENT_ADDR %s\nINGEST_ADDR %s\nTOKEN %s\nPROJECT %s\nAGENT %s\nDATABASE %s\nHOSTKEY %s\n",
              server.BoundAddress(0).c_str(), agentServer.BoundAddress(0).c_str(),
              ingestServer.BoundAddress(0).c_str(), token.c_str(), project->ID.c_str(), agent->ID.c_str(),
              db->Name().c_str(), host->Key.c_str());
  std::fflush(stdout);
  bench::WaitForStop();
  ingestServer.Stop();
  events->Close();
  agentServer.Stop();
  server.Stop();
  shared->Close();
  return 0;
}
