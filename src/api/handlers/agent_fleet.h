#pragma once
// Agent credentials and the agent fleet.
#include <cstdint>
#include <memory>
#include <string>

#include "agentserver/commands.h"
#include "api/handlers/handler.h"

namespace quarn::api {

struct AgentCredentialHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Provision(net::Ctx&) { return NotBuilt(); }
  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Revoke(net::Ctx&) { return NotBuilt(); }
};

struct AgentManagerHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status ListAgents(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status RegisterAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status PutAgentProxyPort(net::Ctx& c);
  quarn::Status GetAgentSecurityData(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAppConfig(net::Ctx& c);
  quarn::Status PutAppConfig(net::Ctx& c);
  // handlers/app_config.cpp: pushes after a saved app configuration or proxy port; none: no push.
  std::shared_ptr<agentserver::BundlePusher> AgentServer;
};

}  // namespace quarn::api
