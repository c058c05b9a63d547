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
class Server;
}  // namespace quarn::agentserver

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

// The requesting user's WAF agents of a project with their last contact, every 5 seconds.
struct WAFStreamHandler {
  std::shared_ptr<Storage> Repo;
  std::stop_token ServerStop;  // open streams end with the server

  quarn::Status Stream(net::Ctx& c);
};

// The block windows of one agent, and lifting one on the agent.
struct BlockWindowHandler {
  // The control server's block windows and unblock push; none without a control server, and
  // then both routes fail.
  std::shared_ptr<agentserver::Server> Server;
  // The agents, so that a path naming another project's agent is refused.
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
};

}  // namespace quarn::api
