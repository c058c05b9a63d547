#pragma once
// The project and app API over the test cluster, driven with curl, with a recording stand-in
// for the control server's bundle pushes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agentserver/commands.h"
#include "api/host_api_fixture.h"

namespace quarn::api::testing {

// Records every bundle push; every other command does nothing.
class RecordingCommands : public agentserver::AgentCommands {
 public:
  void PushBundleToProject(const std::string& projectID) override {
    std::lock_guard lock(mu_);
    pushes_.push_back(projectID);
    cv_.notify_all();
  }
  // The first n pushes, once they have arrived (they run on their own task).
  std::vector<std::string> WaitForPushes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pushes_.size() >= n; });
    return pushes_;
  }
  void PushUnblockToAgent(const std::string&, const std::string&,
                          const std::vector<agentserver::UnblockEntry>&) override {}
  int BroadcastFetchSecurityData(const std::vector<std::string>&, bool) override { return 0; }
  agentserver::ComponentReport GetAgentComponentStatus() const override { return {}; }
  std::vector<agentserver::AgentComponentReport> GetAgentComponentStatusPerAgent() const override { return {}; }
  int BroadcastSelfUpdate(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  std::vector<agentserver::ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string&) const override {
    return {};
  }
  std::string GetConnectedVersionByKind(const std::string&) const override { return ""; }
  bool PushSelfUpdateToAgent(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
    return false;
  }
  size_t EndCredentialStreams(const std::string&) override { return 0; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pushes_;
};

class ProjectsAPIFixture : public HostAPIFixture {
 protected:
  void Adjust(WebAppInputs& in) override { in.commands = commands; }

  std::string wafAgent(const std::string& name) {
    auto a = repo->EBPF.RegisterAgentKind(ctx, user.ID, projectID, name, "", "waf");
    EXPECT_TRUE(a) << a.error().message;
    return a ? a->ID : "";
  }
  // The agent's bundle generation; 0 before its first raise.
  int64_t generation(const std::string& agentID) {
    std::string g = psql("SELECT coalesce((SELECT generation FROM waf_agent_bundles WHERE agent_id = '" + agentID +
                         "'), 0)");
    return std::stoll(g);
  }
  // Metadata texts of the project's audit records with this action, oldest first.
  std::string auditMetadata(const std::string& project, const std::string& action) {
    return psql("SELECT string_agg(metadata::text, E'\\n' ORDER BY created_at) FROM agent_audit WHERE project_id = '" +
                project + "' AND action = '" + action + "'");
  }

  std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();
};

}  // namespace quarn::api::testing
