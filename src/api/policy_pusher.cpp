#include "api/policy_pusher.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "agentserver/server.h"
#include "common/thread_pool.h"

namespace quarn::api {
namespace {

class noPusher : public GRPCPolicyPusher {
 public:
  void PushTracePoliciesViaGRPC(const std::string&, const std::string&) override {}
  void SendEBPFStateViaGRPC(const std::string&, const std::string&, const std::string&) override {}
};

class controlServerPusher : public GRPCPolicyPusher {
 public:
  explicit controlServerPusher(std::weak_ptr<agentserver::Server> srv) : srv_(std::move(srv)) {}
  void PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID) override {
    if (auto s = srv_.lock()) s->PushTracePoliciesViaGRPC(agentID, projectID);
  }
  void SendEBPFStateViaGRPC(const std::string& agentID, const std::string& projectID,
                            const std::string& document) override {
    if (auto s = srv_.lock()) s->SendEBPFStateViaGRPC(agentID, projectID, document);
  }

 private:
  std::weak_ptr<agentserver::Server> srv_;
};

// One queue per agent drained by one worker at a time: pushes of one agent keep their order,
// different agents go in parallel. A send has no time-out of its own, so the pushes get their
// own workers rather than the shared pool's.
class pushQueue {
 public:
  static pushQueue& Get() {
    static pushQueue* q = new pushQueue();  // lives to the end: tasks may still run at exit
    return *q;
  }

  void Start(const std::string& agentID, std::function<void()> job) {
    std::lock_guard lock(mu_);
    auto& pending = queues_[agentID];
    pending.push_back(std::move(job));
    if (pending.size() == 1) pool_.Post([this, agentID] { drain(agentID); });
  }

 private:
  void drain(const std::string& agentID) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        job = queues_[agentID].front();
      }
      try {
        job();
      } catch (...) {
        // a failed push is the control server's to log; it is never retried
      }
      std::lock_guard lock(mu_);
      auto it = queues_.find(agentID);
      it->second.pop_front();
      if (it->second.empty()) {
        queues_.erase(it);
        return;
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::deque<std::function<void()>>> queues_;
  common::ThreadPool pool_{4};
};

}  // namespace

std::shared_ptr<GRPCPolicyPusher> NoPolicyPusher() { return std::make_shared<noPusher>(); }

std::shared_ptr<GRPCPolicyPusher> ControlServerPolicyPusher(std::weak_ptr<agentserver::Server> server) {
  return std::make_shared<controlServerPusher>(std::move(server));
}

void StartQueuedPush(const std::string& key, std::function<void()> job) { pushQueue::Get().Start(key, std::move(job)); }

void StartEBPFStatePush(std::shared_ptr<GRPCPolicyPusher> pusher, std::string agentID, std::string projectID,
                        std::string document) {
  if (!pusher) return;
  std::string key = agentID;
  pushQueue::Get().Start(key, [pusher = std::move(pusher), agentID = std::move(agentID),
                               projectID = std::move(projectID), document = std::move(document)] {
    pusher->SendEBPFStateViaGRPC(agentID, projectID, document);
  });
}

void StartTracePoliciesPush(std::shared_ptr<GRPCPolicyPusher> pusher, std::string agentID, std::string projectID) {
  if (!pusher) return;
  std::string key = agentID;
  pushQueue::Get().Start(key, [pusher = std::move(pusher), agentID = std::move(agentID),
                               projectID = std::move(projectID)] {
    pusher->PushTracePoliciesViaGRPC(agentID, projectID);
  });
}

}  // namespace quarn::api
