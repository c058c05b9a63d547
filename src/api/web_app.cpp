/*
 * Builds the management server's application once and gives the HTTP server a handler that runs on
 * a private thread pool. NewWebApp fills the router in a fixed order: recovery and logging,
 * security middleware, set-up routes, then either the set-up mode routes or the full route set,
 * depending on whether storage was given. Router and pool live in Impl, which the accessors read.
 */
#include "api/web_app.h"

#include <algorithm>
#include <thread>

#include "api/handlers/setup.h"
#include "api/middleware/recovery.h"
#include "api/middleware/security.h"
#include "api/route_table.h"
#include "api/storage.h"
#include "common/thread_pool.h"

namespace quarn::api {

struct WebApp::Impl {
  bool setupMode = false;
  net::Router router{ErrorHandler};
  std::unique_ptr<common::ThreadPool> workers;
};

WebApp::WebApp() : impl_(std::make_unique<Impl>()) {}
WebApp::~WebApp() = default;

bool WebApp::SetupMode() const { return impl_->setupMode; }
const net::Router& WebApp::Routes() const { return impl_->router; }
net::AsyncHandler WebApp::Handler() { return net::Offloaded(impl_->router, *impl_->workers); }

net::ServerOptions WebApp::ServerOptions() const {
  net::ServerOptions o;
  o.maxBodyBytes = 4 << 20;
  o.refusal = RefusalAnswer;
  return o;
}

namespace {

// The wizard's application: everything under /api but its own routes waits for set-up.
void registerSetupMode(net::Router& app, const std::string& webDir) {
  // The gate answers by itself and passes nothing on, so a request it catches never reaches a
  // handler that would need storage.
  app.Use("/api", {{"setup-gate", [](net::Ctx& c) {
                      return c.SendJSON(503, R"({"error":"setup_required","redirect":"/setup"})");
                    }}});
  app.Add("GET", "/health", {{"health", [](net::Ctx& c) { return c.SendJSON(200, R"({"status":"setup_required"})"); }}});
  app.Add("GET", "/health/ready",
          {{"ready", [](net::Ctx& c) { return c.SendJSON(503, R"({"status":"setup_required"})"); }}});
  app.Static("/", webDir);
  std::string index = webDir + "/index.html";
  // index is captured by value because the handler runs long after this function has returned.
  app.Add("GET", "/*", {{"frontend", [index](net::Ctx& c) { return c.SendFile(index); }}});
}

}  // namespace

Result<std::unique_ptr<WebApp>> NewWebApp(WebAppInputs in) {
  std::unique_ptr<WebApp> app(new WebApp());
  auto& im = *app->impl_;
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // hardware_concurrency may report 0, hence the floor of one core: 1 core gives max(4, 2) = 4
  // threads, 8 cores give 16.
  im.workers = std::make_unique<common::ThreadPool>(in.workers ? in.workers : std::max<size_t>(4, 2 * cores));

  im.router.Use("/", {{"recover", Recover()}, {"log", RequestLog(in.requestLog)}});
  if (auto st = ApplySecurityMiddleware(&im.router, &in.config); !st) return Fail(st.error());

  auto setup = std::make_shared<SetupHandler>();
  setup->Repo = in.repo;
  setup->Token = in.setupToken;
  setup->TokenFile = in.setupTokenFile;
  RegisterSetupRoutes(im.router, setup);

  if (!in.repo) {
    im.setupMode = true;
    registerSetupMode(im.router, in.setupWebDir);
    return app;
  }
  if (!in.repo->Users || !in.repo->Roles) return Fail("web application: storage without user or role lookup");
  RegisterRoutes(im.router, in);
  return app;
}

}  // namespace quarn::api
