#pragma once
// Hosts, their keys and the agents' telemetry ingest.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

// The agent host-key check in front of the agent routes.
inline net::Step RequireAgentKey(std::shared_ptr<Storage>) {
  return [](net::Ctx&) { return NotBuilt(); };
}

struct HostsHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Create(net::Ctx&) { return NotBuilt(); }
  quarn::Status Get(net::Ctx&) { return NotBuilt(); }
  quarn::Status RotateKey(net::Ctx&) { return NotBuilt(); }
  quarn::Status Revoke(net::Ctx&) { return NotBuilt(); }
  quarn::Status Delete(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListAgents(net::Ctx&) { return NotBuilt(); }
};

struct HostIngestHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Ingest(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
