// Standalone enrolment of host agents: registered by a user, listed per project, deleted only
// by the user who registered them.
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/db_error.h"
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

constexpr auto kOnlineWindow = std::chrono::seconds(90);

Status sendJSON(net::Ctx& c, int status, const json& j) {
  return c.SendJSON(status, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void audit(net::Ctx& c, repository::Repository& repo, const std::string& projectID, const char* action,
           const std::string& agentID, const std::string& name) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "agent";
  e.TargetID = agentID;
  e.TargetName = name;
  LogAudit(c, repo, std::move(e));
}

std::optional<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

quarn::Status HostPolicyHandler::RegisterAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id"));
  auto projectID = resolveProjectID(c);
  if (!projectID) return tl::unexpected(projectID.error());
  std::string name;
  {
    auto j = json::parse(c.Body(), nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("name"); it != j.end() && it->is_string()) name = it->get<std::string>();
    }
  }
  if (name.empty()) return ReplyError(c, 400, "name is required");
  auto apiKey = randomHex(32);
  if (!apiKey) return ReplyError(c, 500, "failed to generate API key");
  auto agent = repo.EBPF.RegisterAgent(RequestContext(), userID, *projectID, name, *apiKey);
  if (!agent) return ReplyDBError(c, agent.error(), "agent");
  audit(c, repo, *projectID, "agent.registered", agent->ID, name);
  return sendJSON(c, 201,
                  {{"agent", *agent},
                   {"api_key", *apiKey},
                   {"warning", "Save this API key securely. It cannot be retrieved again."}});
}

quarn::Status HostPolicyHandler::ListAgents(net::Ctx& c) {
  auto projectID = resolveProjectID(c);
  if (!projectID) return tl::unexpected(projectID.error());
  auto agents = Repo->Repo->EBPF.ListAgentsByProject(RequestContext(), *projectID);
  if (!agents) return ReplyDBError(c, agents.error(), "agent");
  json rows = json::array();
  for (const auto& a : *agents) {
    json row = a;
    row.erase("kind");
    row.erase("callback_url");
    rows.push_back(std::move(row));
  }
  size_t n = rows.size();
  return sendJSON(c, 200, {{"agents", std::move(rows)}, {"count", n}});
}

quarn::Status HostPolicyHandler::DeleteAgent(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  std::string userID(c.Local("user_id"));
  std::string agentID(c.Param("agentId"));
  std::string force = c.Query("force");
  bool forced = force == "1" || force == "true";
  auto ctx = RequestContext();
  auto agent = repo.EBPF.GetAgentByID(ctx, agentID);
  if (!agent) {
    // a malformed id names no agent either
    if (repository::IsNoRows(agent.error()) || repository::SQLState(agent.error()) == "22P02") {
      return ReplyError(c, 404, "agent not found");
    }
    return ReplyDBError(c, agent.error(), "agent");
  }
  if (agent->UserID != userID) return ReplyError(c, 404, "agent not found");
  if (!forced && agent->LastSeen && Now() - *agent->LastSeen <= kOnlineWindow) {
    return sendJSON(c, 409,
                    {{"error",
                      "Agent sedang aktif. Matikan agent di komputer Linux terlebih dahulu sebelum menghapus."},
                     {"code", "AGENT_ONLINE"},
                     {"hint", "Stop the agent (systemctl stop quarn-ebpf-agent) or retry with ?force=1."}});
  }
  if (auto st = repo.EBPF.DeleteAgent(ctx, agentID, userID); !st) {
    if (repository::IsNoRows(st.error())) return ReplyError(c, 404, "agent not found");
    return ReplyDBError(c, st.error(), "agent");
  }
  audit(c, repo, agent->ProjectID, "agent.deleted", agentID, agent->Name);
  return sendJSON(c, 200, {{"status", "ok"}});
}

}  // namespace quarn::api
