#pragma once
// Live decision and WAF agent streams, and block windows.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::agent::v1 {
class WAFDecisionEvent;
}
namespace quarn::agentserver {
class DecisionBroker;
}

namespace quarn::api {

// One decision as the stream sends it: fixed key order, empty optional texts left out.
std::string DecisionEventJSON(const agent::v1::WAFDecisionEvent& e);

// The live decisions of a project as server-sent events, starting with the broker's replay.
struct AgentStreamHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<agentserver::DecisionBroker> Broker;
  std::stop_token ServerStop;  // open streams end with the server

  quarn::Status Stream(net::Ctx& c);
};

struct WAFStreamHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Stream(net::Ctx&) { return NotBuilt(); }
};

struct BlockWindowHandler {
  quarn::Status List(net::Ctx&) { return NotBuilt(); }
  quarn::Status Delete(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
