#pragma once
// The web application over the test cluster with a WAF agent of its own: a host, its key and the
// agent the host-key check names for it; bundle pushes recorded as the project fixture does.
#include "api/projects_fixture.h"

namespace quarn::api::testing {

class WAFRoutesFixture : public ProjectsAPIFixture {
 protected:
  void SetUp() override {
    ProjectsAPIFixture::SetUp();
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
  size_t pushes() { return commands->WaitForPushes(0).size(); }
  std::string agents(const std::string& rest) { return project("/agents/" + agentID + rest); }
  std::string hostID, hostKey, agentID;
};

}  // namespace quarn::api::testing
