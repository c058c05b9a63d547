/*
 * Generates agent keys and carries out the deletion of an agent for routes that supply their own
 * wording, permission check and audit step through OwnedAgentDeletion. A deletion reads the row,
 * asks MayDelete, applies the online check and only then deletes, so a caller without access
 * cannot tell from the refusal whether the agent exists or is running.
 */
#include "api/handlers/agent_enrolment.h"

#include <openssl/rand.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "api/middleware/access.h"
#include "api/reply.h"
#include "common/encoding.h"
#include "common/log.h"
#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

constexpr auto kOnlineWindow = std::chrono::seconds(90);

// A malformed id names no agent either.
bool namesNoAgent(const Error& e) { return repository::IsNoRows(e) || repository::SQLState(e) == "22P02"; }

}  // namespace

Status ReplyStorageFailure(net::Ctx& c, const Error& err, std::string_view message, std::string_view code) {
  log::Printf("[api] {} {}: {} ({})", c.Method(), c.Path(), message, err.message);
  return ReplyError(c, 500, message, code);
}

std::optional<std::string> NewAgentAPIKey() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

Status DeleteOwnedAgent(net::Ctx& c, repository::Repository& repo, TimePoint now, const OwnedAgentDeletion& how) {
  std::string agentID(c.Param("agentId"));
  std::string force = c.Query("force");
  bool forced = force == "1" || force == "true";
  auto ctx = RequestContext();
  auto agent = repo.EBPF.GetAgentByID(ctx, agentID);
  if (!agent) {
    if (namesNoAgent(agent.error())) return ReplyError(c, 404, "agent not found");
    return how.ReplyFailure(c, agent.error());
  }
  // An unset MayDelete refuses, so a route that leaves it out deletes nothing.
  if (!how.MayDelete || !how.MayDelete(*agent)) return ReplyError(c, 404, "agent not found");
  // An agent without a LastSeen is not held back. The bound is inclusive: seen exactly 90 seconds
  // ago still refuses, 91 seconds ago passes.
  if (!forced && agent->LastSeen && now - *agent->LastSeen <= kOnlineWindow) {
    nlohmann::ordered_json refusal = {
        {"error", "Agent sedang aktif. Matikan agent di komputer Linux terlebih dahulu sebelum menghapus."},
        {"code", "AGENT_ONLINE"},
        {"hint", how.Hint}};
    return c.SendJSON(409, refusal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (auto st = repo.EBPF.DeleteAgentOfProject(ctx, agentID, agent->ProjectID); !st) {
    if (namesNoAgent(st.error())) return ReplyError(c, 404, "agent not found");
    return how.ReplyFailure(c, st.error());
  }
  // forced reports the query flag alone, so it is true even for an agent that was long offline.
  if (how.Deleted) how.Deleted(*agent, forced);
  return c.SendJSON(200, R"({"status":"ok"})");
}

}  // namespace quarn::api
