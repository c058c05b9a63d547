#pragma once
// Software updates of the server and the agents.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentserver/commands.h"
#include "api/handlers/handler.h"
#include "config/config.h"

namespace quarn::api {

struct UpdatesHandler {
  std::string CurrentVersion = "dev";
  // The control server; none: no agent is found or ordered.
  std::shared_ptr<agentserver::AgentUpdater> AgentServer;
  config::UpdatesConfig Feed;
  // The agents' registered kinds, so that an agent is sent only the executable of its own kind;
  // none: not checked.
  std::shared_ptr<Storage> Repo;
  // Puts the downloaded server over the running one and restarts into it; tests put a recorder
  // here. Empty: updater::InstallAndExec.
  std::function<quarn::Status(const std::string& downloaded, std::chrono::milliseconds delay)> InstallAndExec;

  quarn::Status GetVersionInfo(net::Ctx&);
  quarn::Status ApplyServerUpdate(net::Ctx&);
  quarn::Status ApplyAgentsUpdate(net::Ctx&);

 private:
  // Two installations at once would write the same staging file.
  std::mutex installMu;
};

}  // namespace quarn::api
