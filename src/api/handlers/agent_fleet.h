#pragma once
// Agent credentials and the agent fleet.
#include <cstdint>
#include <memory>
#include <string>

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
  quarn::Status PutAgentProxyPort(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAgentSecurityData(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAppConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status PutAppConfig(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
