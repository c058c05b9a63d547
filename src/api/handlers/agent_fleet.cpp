// The agent fleet of a user: registration with a one-time API key, listing, reading, deleting,
// and the security-data files a connected agent last reported.
#include <map>

#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "agentserver/commands.h"
#include "api/audit.h"
#include "api/handlers/agent_enrolment.h"
#include "api/handlers/agent_fleet.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "repository/errors.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;

// Returns a pointer into the given vector, or null when no ID matches; it is valid only while that
// vector lives unchanged.
const repository::AgentWithHostInfo* findAgent(const std::vector<repository::AgentWithHostInfo>& agents,
                                               const std::string& id) {
  for (const auto& a : agents)
    if (a.ID == id) return &a;
  return nullptr;
}

}  // namespace

// The fleet routes name no project: what a caller may do with an agent follows from the
// caller's current role in the agent's project, as the project routes' checks would judge it.
// An agent without a project is its registrant's alone.
bool AgentManagerHandler::mayAccess(const repository::EBPFAgent& a, const std::string& userID,
                                    std::string_view minimumRole) const {
  if (a.ProjectID.empty()) return a.UserID == userID;
  // An empty role refuses before any comparison, so the result does not depend on what roleLevel
  // gives for an empty name.
  std::string role = Repo->Roles->GetRole(RequestContext(), a.ProjectID, userID);
  return !role.empty() && roleLevel(role) >= roleLevel(minimumRole);
}

// Works in one of two scopes. With a project in the query it lists that project's agents, whoever
// registered them; without one it lists the caller's own and thins them by current membership
// afterwards.
quarn::Status AgentManagerHandler::ListAgents(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id"));
  std::string kind = c.Query("kind"), projectID = c.Query("project");
  auto ctx = RequestContext();
  std::string owner = userID;
  if (!projectID.empty()) {
    // The admin role is tested first, so an admin's request needs no membership lookup.
    if (c.Local("user_role") != "admin" && Repo->Roles->GetRole(ctx, projectID, userID).empty())
      return ReplyError(c, 403, "access denied");
    owner.clear();  // every user's agents of the project
  }
  auto agents = repo.EBPF.ListAgentsForUser(ctx, owner, projectID, kind);
  if (!agents) return ReplyStorageFailure(c, agents.error(), "failed to list agents", "FLEET_LIST_FAILED");
  if (projectID.empty()) {
    // the caller's own agents, but only in projects the caller still belongs to
    std::map<std::string, bool, std::less<>> member;
    // The map keeps one answer per project: ten agents spread over two projects cost two GetRole
    // calls. Agents without a project stay, as there is no membership that could have ended.
    std::erase_if(*agents, [&](const repository::AgentWithHostInfo& a) {
      if (a.ProjectID.empty()) return false;
      auto it = member.find(a.ProjectID);
      if (it == member.end())
        it = member.emplace(a.ProjectID, !Repo->Roles->GetRole(ctx, a.ProjectID, userID).empty()).first;
      return !it->second;
    });
  }
  // Counted after the filter, so "count" equals the length of the array sent.
  size_t n = agents->size();
  return SendSortedDocument(c, 200, {{"agents", agents->empty() ? json::array() : json(*agents)}, {"count", n}});
}

// Reads the agent's own row for the access check, then answers with the matching entry of a
// listing, because the reply is an AgentWithHostInfo and not the EBPFAgent read first.
quarn::Status AgentManagerHandler::GetAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id")), agentID(c.Param("agentId"));
  auto ctx = RequestContext();
  auto agent = repo.EBPF.GetAgentByID(ctx, agentID);
  if (!agent) {
    if (repository::IsNoRows(agent.error()) || repository::SQLState(agent.error()) == "22P02")
      return ReplyError(c, 404, "agent not found");
    return ReplyStorageFailure(c, agent.error(), "failed to read agent", "FLEET_GET_FAILED");
  }
  // Having registered it is not enough: a user removed from the agent's project no longer sees it.
  if (!mayAccess(*agent, userID, "viewer")) return ReplyError(c, 404, "agent not found");
  // The scope follows mayAccess: an agent without a project is looked for among the caller's own,
  // since only its registrant gets this far; any other is looked for across its project, because a
  // viewer may read agents that someone else registered.
  auto listed = agent->ProjectID.empty() ? repo.EBPF.ListAgentsForUser(ctx, userID, "", "")
                                         : repo.EBPF.ListAgentsForUser(ctx, "", agent->ProjectID, "");
  if (!listed) return ReplyStorageFailure(c, listed.error(), "failed to read agent", "FLEET_GET_FAILED");
  if (const auto* a = findAgent(*listed, agentID)) return SendSortedDocument(c, 200, *a);
  // Reached when the row was read but the listing lacks it, for instance when the agent was
  // deleted between the two queries.
  return ReplyError(c, 404, "agent not found");
}

// Fills in the callbacks and leaves the sequence to DeleteOwnedAgent. That function calls them
// before it returns and keeps none, which is why they may capture this function's locals by
// reference.
quarn::Status AgentManagerHandler::DeleteAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  OwnedAgentDeletion how;
  how.Hint =
      "Stop the agent process (systemctl stop quarn-ebpf-agent / quarn-waf-agent) or retry with ?force=1 to "
      "delete anyway.";
  how.ReplyFailure = [](net::Ctx& c, const Error& e) {
    return ReplyStorageFailure(c, e, "failed to delete agent", "FLEET_DELETE_FAILED");
  };
  how.Deleted = [&](const repository::EBPFAgent& a, bool forced) {
    // The row is already gone here; project, name and kind come from the copy read before the
    // delete.
    LogAudit(c, repo, a.ProjectID, "agent.deleted", "agent", a.ID, a.Name,
             json{{"kind", a.Kind}, {"forced", forced}}.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  // Deleting an agent deletes its whole decision history: the project's owners decide.
  std::string userID(c.Local("user_id"));
  how.MayDelete = [&](const repository::EBPFAgent& a) { return mayAccess(a, userID, "owner"); };
  return DeleteOwnedAgent(c, repo, Now(), how);
}

// Path, project, body and kind are checked before a key is generated, so a refused request stores
// nothing. The key is handed to the caller in the 201 reply; the audit entry carries kind and name
// but not the key.
quarn::Status AgentManagerHandler::RegisterAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id")), projectID(c.Param("id"));
  if (projectID.empty()) return ReplyError(c, 400, "project id required");
  auto ctx = RequestContext();
  if (!repo.Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");

  std::string name, kind;
  {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the 400 below instead of a throw.
    auto j = json::parse(c.Body(), nullptr, false);
    bool decoded = j.is_object();
    // Absent and null leave the target as it was; any other non-string clears decoded. So
    // {"name":"a","kind":null} registers an "ebpf" agent called a, while {"name":7} is refused.
    auto text = [&](const char* key, std::string& out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_string()) decoded = false;
      else out = it->get<std::string>();
    };
    if (decoded) {
      text("name", name);
      text("kind", kind);
    }
    if (!decoded || name.empty()) return ReplyError(c, 400, "name is required");
  }
  if (kind.empty()) kind = "ebpf";
  if (kind != "ebpf" && kind != "waf") return ReplyError(c, 400, "kind must be 'ebpf' or 'waf'");
  auto apiKey = NewAgentAPIKey();
  if (!apiKey) return ReplyError(c, 500, "key gen failed");
  auto agent = repo.EBPF.RegisterAgentKind(ctx, userID, projectID, name, *apiKey, kind);
  if (!agent) {
    // 23505 is PostgreSQL's unique violation. Leaving the duplicate check to the insert means no
    // earlier lookup can go stale between two simultaneous registrations of one name.
    if (repository::SQLState(agent.error()) == "23505")
      return ReplyError(c, 409, "An agent with this name already exists in this project.", "CONFLICT");
    return ReplyStorageFailure(c, agent.error(), "failed to register agent", "AGENT_REGISTER_FAILED");
  }
  LogAudit(c, repo, projectID, "agent.registered", "agent", agent->ID, agent->Name,
           json{{"kind", kind}, {"name", name}}.dump(-1, ' ', false, json::error_handler_t::replace));
  return SendSortedDocument(c, 201, {{"agent", *agent}, {"api_key", *apiKey}, {"kind", kind}});
}

// The stored row settles which agent the path means and supplies the name and project by which the
// fetcher's reports are matched.
quarn::Status AgentManagerHandler::GetAgentSecurityData(net::Ctx& c) {
  std::string projectID(c.Param("id")), agentID(c.Param("agentId"));
  auto agent = Repo->Repo->EBPF.GetAgentByID(RequestContext(), agentID);
  // The agent is looked up by id alone, so its project must be compared with the path's; an agent
  // of another project gets the same 404 as an unknown one.
  if (!agent || agent->ProjectID != projectID) return ReplyError(c, 404, "agent not found");
  // Names are unique only within a project: another project's agent of the same name is not this one.
  for (const auto& r : AgentFetcher->GetAgentComponentStatusPerAgent()) {
    if (r.agent_name != agent->Name || r.project_id != agent->ProjectID) continue;
    json components = json::object();
    for (const auto& [name, info] : r.components) {
      components[name] = {{"exists", info.exists},
                          {"size_bytes", info.size_bytes},
                          {"modified_at", info.modified_at},
                          {"path", info.path}};
    }
    return SendSortedDocument(c, 200,
                    {{"agent_name", r.agent_name},
                     {"credential_id", r.credential_id},
                     {"components", std::move(components)},
                     {"online", true}});
  }
  // "online" here means that a report was found for the agent; the 90-second window that guards
  // deletion plays no part.
  return SendSortedDocument(c, 200, {{"agent_name", agent->Name}, {"components", json::object()}, {"online", false}});
}

}  // namespace quarn::api
