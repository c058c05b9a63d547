#pragma once
// Agent credentials and the agent fleet.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentserver/commands.h"
#include "api/handlers/handler.h"
#include "common/clock.h"

namespace quarn::repository {
struct EBPFAgent;
}

namespace quarn::api {

// handlers/agent_credentials.cpp
struct AgentCredentialHandler {
  std::shared_ptr<Storage> Repo;
  // Ends a revoked credential's open control streams; never null (a no-op without a control server).
  std::shared_ptr<agentserver::CredentialStreams> Streams;

  quarn::Status Provision(net::Ctx& c);
  quarn::Status List(net::Ctx& c);
  quarn::Status Revoke(net::Ctx& c);
};

// handlers/agent_fleet.cpp
struct AgentManagerHandler {
  std::shared_ptr<Storage> Repo;
  // The connected agents' security-data reports; never null (empty without a control server).
  std::shared_ptr<agentserver::AgentFetcher> AgentFetcher;
  Clock Now = SystemClock();  // whether an agent still counts as running

  quarn::Status ListAgents(net::Ctx& c);
  quarn::Status GetAgent(net::Ctx& c);
  quarn::Status DeleteAgent(net::Ctx& c);
  quarn::Status RegisterAgent(net::Ctx& c);
  quarn::Status PutAgentProxyPort(net::Ctx& c);
  quarn::Status GetAgentSecurityData(net::Ctx& c);
  quarn::Status GetAppConfig(net::Ctx& c);
  quarn::Status PutAppConfig(net::Ctx& c);
  // handlers/app_config.cpp: pushes after a saved app configuration or proxy port; none: no push.
  std::shared_ptr<agentserver::BundlePusher> AgentServer;

 private:
  bool mayAccess(const repository::EBPFAgent& a, const std::string& userID, std::string_view minimumRole) const;
};

}  // namespace quarn::api
