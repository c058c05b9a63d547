#pragma once
// The management server's web application: every operator and agent route of the server
// behind one middleware chain, built once at start.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"
#include "net/http.h"
#include "net/http_server.h"
#include "net/router.h"

namespace quarn::geo {
class GeoEnricher;
}
namespace quarn::agentserver {
class AgentCommands;
class DecisionBroker;
class Server;
}  // namespace quarn::agentserver

namespace quarn::api {

struct Storage;
struct SecurityDataHandler;
class GRPCPolicyPusher;

struct WebAppInputs {
  std::stop_token serverStop;  // ends the background warmers
  config::Config config;
  std::shared_ptr<Storage> repo;  // none: the setup-mode application
  std::function<void(const std::string& projectID)> onConfigUpdated;
  std::shared_ptr<geo::GeoEnricher> geo;
  std::shared_ptr<agentserver::DecisionBroker> broker;  // none: no live decision stream route
  std::shared_ptr<agentserver::Server> controlServer;
  // The control server's pushes to host agents; none: pushes do nothing.
  std::shared_ptr<GRPCPolicyPusher> policyPusher;
  // Commands to connected agents and the fleet views; none: nothing is sent, the fleet is empty.
  std::shared_ptr<agentserver::AgentCommands> commands;
  std::shared_ptr<SecurityDataHandler> securityData;  // none: no security-data admin routes
  std::string version = "dev";

  Clock clock = SystemClock();  // token expiry and rate windows
  // The tick source of each live host stream (a call waits for the next tick; false ends the
  // stream). Empty: a tick a second.
  std::function<std::function<bool()>()> hostStreamTicks;
  size_t workers = 0;  // threads that run requests; 0: two per core, at least four
  std::function<void(std::string_view line)> requestLog;  // empty: standard output
  std::string setupWebDir = "web/dist";  // the wizard's frontend in setup mode
  // The wizard's setup token and the file that holds it; empty: none issued, and the wizard
  // refuses every change.
  std::string setupToken;
  std::string setupTokenFile;
};

class WebApp {
 public:
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;
  ~WebApp();

  bool SetupMode() const;
  const net::Router& Routes() const;
  // The handler for the HTTP server: requests run on the application's own workers, never
  // on the server's I/O threads.
  net::AsyncHandler Handler();
  // Server options the application relies on: bodies up to 4 MiB, and requests the server
  // refuses answered like every other error.
  net::ServerOptions ServerOptions() const;

 private:
  friend Result<std::unique_ptr<WebApp>> NewWebApp(WebAppInputs in);
  WebApp();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fails only on CORS settings that cannot be used.
Result<std::unique_ptr<WebApp>> NewWebApp(WebAppInputs in);

}  // namespace quarn::api
