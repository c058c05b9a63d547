#pragma once
// Hosts, their keys, the agent host-key check and the agents' telemetry ingest.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"
#include "api/policy_pusher.h"

namespace quarn::api {

struct HostsHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx& c);
  quarn::Status Create(net::Ctx& c);
  quarn::Status Get(net::Ctx& c);
  quarn::Status RotateKey(net::Ctx& c);
  quarn::Status Revoke(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
  quarn::Status ListAgents(net::Ctx& c);
};

class livenessWriter;

struct HostIngestHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<GRPCPolicyPusher> GRPCSrv;  // never null: a no-op without a control server

  HostIngestHandler();
  ~HostIngestHandler();

  // The host-key check in front of the agent routes: authenticates the request, names its
  // agent and hands the identity on in the locals "agent_id", "agent_user_id", "host_id",
  // "project_id" and "agent_kind". One step per route group, all over this one handler.
  net::Step RequireAgentKey();
  // Answers 401 or 500 itself, or returns what the next step returns.
  quarn::Status authorizeWithHostKey(net::Ctx& c, const std::string& kind, const std::string& key);

  quarn::Status Ingest(net::Ctx& c);  // handlers/host_ingest.cpp

 private:
  // A write of the ingest marked the agent and its host seen: no liveness write is due for a while.
  void livenessStored(const std::string& agentID);

  std::shared_ptr<livenessWriter> liveness_;
};

}  // namespace quarn::api
