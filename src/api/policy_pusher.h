#pragma once
// How a stored host change reaches the connected agent: the agent control server implements
// GRPCPolicyPusher and the start-up hands it to the web application. Without a control server
// every push does nothing; the agent gets its stored document when it next connects.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/ebpf_records.h"

namespace quarn::agentserver {
class Server;
}

namespace quarn::api {

class GRPCPolicyPusher {
 public:
  virtual ~GRPCPolicyPusher() = default;
  // Sends the agent's stored trace enforcement policies.
  virtual void PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID) = 0;
  // Sends a desired-state document, the bytes as stored.
  virtual void SendEBPFStateViaGRPC(const std::string& agentID, const std::string& projectID,
                                    const std::string& document) = 0;
};

// The pusher of a server without a control server.
std::shared_ptr<GRPCPolicyPusher> NoPolicyPusher();
// The control server as the handlers' pusher; once the server is gone a push does nothing.
std::shared_ptr<GRPCPolicyPusher> ControlServerPolicyPusher(std::weak_ptr<agentserver::Server> server);

// Start a push on a background task and return at once; the request never waits for it.
// Pushes for one agent run one after another in the order they were started, so an agent
// never ends on an older document than the last one stored.
void StartEBPFStatePush(std::shared_ptr<GRPCPolicyPusher> pusher, std::string agentID, std::string projectID,
                        std::string document);
void StartTracePoliciesPush(std::shared_ptr<GRPCPolicyPusher> pusher, std::string agentID, std::string projectID);
// The queue behind them: jobs of one key run one after another in the order started, on workers
// of their own; a job that throws is dropped.
void StartQueuedPush(const std::string& key, std::function<void()> job);

// What the control server sends for PushTracePoliciesViaGRPC: {"trace_policies": [...]} with
// every numbered policy. The list may be empty, so that deleting an agent's last policy clears
// it on the agent instead of leaving it applied.
std::string TracePolicyBundle(const std::vector<repository::TracePolicyRow>& rows);

}  // namespace quarn::api
