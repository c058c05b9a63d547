// The WAF bundle pull alone, for load tests: a database of its own on the test cluster (run
// under scripts/test-env) with one project whose WAF agent serves APPS apps (default 200), each
// routed and every tenth with a document of its own, and the project's default document. The web
// application serves the pull behind the real host-key check; a second listener serves the same
// handler with the agent already named, to show what the pull costs without the key derivation.
// Prints "ADDR", "HANDLER_ADDR", "HOSTKEY" and "ETAG" lines once it listens; stops on
// SIGINT/SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agentserver/commands.h"
#include "api/handlers/handler.h"
#include "api/handlers/waf_agents.h"
#include "api/middleware/recovery.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "common/thread_pool.h"
#include "engine/rules/rules_document.h"
#include "load_web_app.h"
#include "net/http_server.h"
#include "repository/repository.h"
#include "support/pg_database.h"

using namespace quarn;

int main() {
  bench::CatchStopSignals();
  int apps = std::getenv("APPS") ? std::atoi(std::getenv("APPS")) : 200;
  domain::Context ctx;
  auto storage = bench::OpenLoadStorage("wrkbundle", ctx);
  if (!storage) return bench::FailLoad(storage.error().message);
  auto& db = storage->db;
  std::shared_ptr<repository::Repository> shared = storage->repo;

  auto user = shared->User.CreateWithRole(ctx, "bundle@example.test", "-", "Load", "user");
  if (!user) return bench::FailLoad("seed: " + user.error().message);
  auto project = shared->Project.Create(ctx, user->ID, "Load", "load", "");
  if (!project) return bench::FailLoad("seed project: " + project.error().message);
  if (auto st = shared->Project.UpsertConfig(ctx, project->ID, engine::DefaultRulesJSON(), "crs", 2); !st)
    return bench::FailLoad("seed config: " + st.error().message);
  auto host = shared->Host.Create(ctx, user->ID, project->ID, "edge");
  if (!host) return bench::FailLoad("seed host: " + host.error().message);
  auto agent = shared->EBPF.UpsertAgentForHost(ctx, host->Record.ID, user->ID, project->ID, "waf", "edge@waf");
  if (!agent) return bench::FailLoad("seed agent: " + agent.error().message);
  std::string seed =
      "WITH a AS (INSERT INTO apps (project_id, name, listen_host, listen_port, upstream_url) SELECT '" + project->ID +
      "', 'app-' || i, '10.0.' || (i / 250) || '.' || (i % 250), 8000 + i, 'http://127.0.0.1:' || (9000 + i) "
      "FROM generate_series(1, " + std::to_string(apps) + ") i RETURNING id, name), "
      "w AS (INSERT INTO waf_agent_apps (agent_id, app_id, mode) SELECT '" + *agent + "', id, 'block' FROM a) "
      "INSERT INTO app_configs (app_id, rules_json, sensitivity) SELECT id, '{\"thresholds\":{\"block\":120}}', 3 "
      "FROM a WHERE substr(name, 5)::int % 10 = 0; "
      "INSERT INTO waf_agent_bundles (agent_id, generation) VALUES ('" + *agent + "', 7); ANALYZE;";
  if (auto st = db->TryPsql(seed); st.status != 0) return bench::FailLoad("seed apps: " + st.output);

  auto loaded = bench::MakeLoadWebApp(shared, *user, [](api::WebAppInputs& in) {
    in.requestLog = [](std::string_view) {};
  });
  if (!loaded) return bench::FailLoad(loaded.error().message);
  auto& app = loaded->app;
  net::HttpServer server(app->ServerOptions(), app->Handler());
  if (auto st = server.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  server.Start();

  // The handler with the agent already named, as the key check would hand it on.
  auto handler = std::make_shared<api::WAFAgentHandler>();
  handler->Repo = api::NewStorage(shared);
  handler->AgentServer = agentserver::NoAgentCommands();
  common::ThreadPool workers(2 * common::UsableCPUs());
  net::Router direct(api::ErrorHandler);
  std::string agentID = *agent;
  direct.Add("GET", "/api/internal/waf/bundle",
             {{"agent", [agentID](net::Ctx& c) {
                 c.SetLocal("agent_id", agentID);
                 return c.Next();
               }},
              api::Handle(handler, &api::WAFAgentHandler::Bundle, "WAFAgentHandler.Bundle")});
  net::HttpServer directServer(app->ServerOptions(), net::Offloaded(direct, workers));
  if (auto st = directServer.ListenTCP("127.0.0.1:0"); !st) return bench::FailLoad("listen: " + st.error().message);
  directServer.Start();

  std::printf("ADDR %s\nHANDLER_ADDR %s\nHOSTKEY %s\nETAG \"gen-7\"\n", server.BoundAddress(0).c_str(),
              directServer.BoundAddress(0).c_str(), host->Key.c_str());
  std::fflush(stdout);
  bench::WaitForStop();
  directServer.Stop();
  server.Stop();
  shared->Close();
  return 0;
}
