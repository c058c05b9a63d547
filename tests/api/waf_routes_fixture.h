#pragma once
// The web application over the test cluster with a WAF agent of its own: a host, its key and the
// agent the host-key check names for it, and a stand-in for the control server that records
// which projects a fresh bundle was pushed to.
#include <condition_variable>
#include <mutex>

#include "agentserver/commands.h"
#include "api/host_api_fixture.h"

namespace quarn::api::testing {

class RecordingCommands : public agentserver::AgentCommands {
 public:
  void PushBundleToProject(const std::string& projectID) override {
    std::lock_guard lock(mu_);
    pushes_.push_back(projectID);
    cv_.notify_all();
  }
  // The projects pushed to, once at least n pushes have arrived (they run on a task of their own).
  std::vector<std::string> WaitForPushes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pushes_.size() >= n; });
    return pushes_;
  }
  size_t Pushes() {
    std::lock_guard lock(mu_);
    return pushes_.size();
  }

  void PushUnblockToAgent(const std::string&, const std::string&, const std::vector<agentserver::UnblockEntry>&) override {}
  int BroadcastFetchSecurityData(const std::vector<std::string>&, bool) override { return 0; }
  agentserver::ComponentReport GetAgentComponentStatus() const override { return {}; }
  std::vector<agentserver::AgentComponentReport> GetAgentComponentStatusPerAgent() const override { return {}; }
  int BroadcastSelfUpdate(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  std::vector<agentserver::ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string&) const override { return {}; }
  std::string GetConnectedVersionByKind(const std::string&) const override { return {}; }
  bool PushSelfUpdateToAgent(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pushes_;
};

class WAFRoutesFixture : public HostAPIFixture {
 protected:
  void Adjust(WebAppInputs& in) override { in.commands = commands; }
  void SetUp() override {
    HostAPIFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto host = repo->Host.Create(ctx, user.ID, projectID, "edge-" + std::to_string(++made_));
    ASSERT_TRUE(host) << host.error().message;
    hostID = host->Record.ID;
    hostKey = host->Key;
    auto agent = repo->EBPF.UpsertAgentForHost(ctx, hostID, user.ID, projectID, "waf", host->Record.Name + "@waf");
    ASSERT_TRUE(agent) << agent.error().message;
    agentID = *agent;
  }

  // An app of the project, created directly in the table.
  std::string newApp(const std::string& project, const std::string& name, const std::string& upstream = "") {
    return psql("INSERT INTO apps (project_id, name, upstream_url) VALUES ('" + project + "', '" + name + "', " +
                (upstream.empty() ? "NULL" : "'" + upstream + "'") + ") RETURNING id");
  }
  // A WAF agent of the project without a host.
  std::string newAgent(const std::string& project, const std::string& kind = "waf") {
    return psql("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user.ID + "', '" + project +
                "', 'agent-" + std::to_string(++made_) + "', '" + kind + "') RETURNING id");
  }
  int64_t generation(const std::string& agent) {
    auto g = psql("SELECT coalesce((SELECT generation FROM waf_agent_bundles WHERE agent_id = '" + agent + "'), 0)");
    return std::atoll(g.c_str());
  }
  std::string agents(const std::string& rest) { return project("/agents/" + agentID + rest); }

  std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();
  std::string hostID, hostKey, agentID;
};

}  // namespace quarn::api::testing
