// Standalone enrolment of host agents: registered by a user, listed per project, deleted only
// by the user who registered them.
#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "api/audit.h"
#include "api/db_error.h"
#include "api/handlers/agent_enrolment.h"
#include "api/handlers/host_policy.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "repository/errors.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;

}  // namespace

// Each check answers before the next step starts, so a refused request creates neither a key nor
// an agent row. The audit entry comes last because it records the ID of the stored row.
quarn::Status HostPolicyHandler::RegisterAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id"));
  auto projectID = resolveProjectID(c);
  if (!projectID) return answerResolver(c, projectID.error());
  std::string name;
  {
    // With exceptions off, a malformed body parses to a discarded value, which is no object. It
    // leaves the name empty and gets the same 400 as a missing or non-string name.
    auto j = json::parse(c.Body(), nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("name"); it != j.end() && it->is_string()) name = it->get<std::string>();
    }
  }
  if (name.empty()) return ReplyError(c, 400, "name is required");
  auto apiKey = NewAgentAPIKey();
  if (!apiKey) return ReplyError(c, 500, "failed to generate API key");
  auto agent = repo.EBPF.RegisterAgent(RequestContext(), userID, *projectID, name, *apiKey);
  if (!agent) return ReplyDBError(c, agent.error(), "agent");
  LogAudit(c, repo, *projectID, "agent.registered", "agent", agent->ID, name);
  return SendSortedDocument(c, 201,
                  {{"agent", *agent},
                   {"api_key", *apiKey},
                   {"warning", "Save this API key securely. It cannot be retrieved again."}});
}

quarn::Status HostPolicyHandler::ListAgents(net::Ctx& c) {
  auto projectID = resolveProjectID(c);
  if (!projectID) return answerResolver(c, projectID.error());
  auto agents = Repo->Repo->EBPF.ListAgentsByProject(RequestContext(), *projectID);
  if (!agents) return ReplyDBError(c, agents.error(), "agent");
  // Starts as an array so that a project without agents lists [] and not null.
  json rows = json::array();
  for (const auto& a : *agents) {
    json row = a;
    row.erase("kind");
    row.erase("callback_url");
    rows.push_back(std::move(row));
  }
  // Counted before the reply takes the rows, since a moved-from array no longer has them.
  size_t n = rows.size();
  return SendSortedDocument(c, 200, {{"agents", std::move(rows)}, {"count", n}});
}

// The ownership rule, the failure reply and the audit step are handed to DeleteOwnedAgent as
// callbacks. They capture the request and the repository by reference, so they must not be kept
// beyond this call.
quarn::Status HostPolicyHandler::DeleteAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  OwnedAgentDeletion how;
  how.Hint = "Stop the agent (systemctl stop quarn-ebpf-agent) or retry with ?force=1.";
  how.ReplyFailure = [](net::Ctx& c, const Error& e) { return ReplyDBError(c, e, "agent"); };
  how.Deleted = [&](const repository::EBPFAgent& a, bool) {
    LogAudit(c, repo, a.ProjectID, "agent.deleted", "agent", a.ID, a.Name);
  };
  // The route's role check is on the path's project: the agent must be one of that project's,
  // and the caller the one who registered it.
  how.MayDelete = [&](const repository::EBPFAgent& a) {
    // Both must match: the registering user cannot delete an agent of theirs through another
    // project's path.
    return a.ProjectID == c.Param("id") && a.UserID == c.Local("user_id");
  };
  return DeleteOwnedAgent(c, repo, Now(), how);
}

}  // namespace quarn::api
