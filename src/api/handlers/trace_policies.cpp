// Trace enforcement policies of a host agent: the server numbers and stores them, and after
// every change the control server sends the agent its whole list.
#include <nlohmann/json.hpp>

#include "api/audit.h"
#include "api/handlers/host_policy.h"
#include "api/middleware/access.h"
#include "api/policy_pusher.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "common/time_format.h"
#include "ebpf/trace_json.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

using ebpf::EnforcementPolicy;
using nlohmann::ordered_json;

// Policies carry their times as text, so a new time is written in the same RFC 3339 UTC form that
// rowToPolicy gives stored ones; a client then sees one format from both paths.
std::string nowText() { return common::FormatRFC3339(std::chrono::system_clock::now(), common::TimeZone::UTC); }

// Copies the settings a client may send, plus the number. HitCount, CreatedAt and UpdatedAt are
// not copied and keep the row's defaults, so the times a handler puts on the policy reach its
// answer but not the store through this row. A new policy field has to be added here and in
// rowToPolicy, or it is lost on one of the two ways.
repository::TracePolicyRow policyToRow(const std::string& agentID, const EnforcementPolicy& p) {
  repository::TracePolicyRow r;
  r.AgentID = agentID;
  r.PolicyID = p.ID;
  r.Name = p.Name;
  r.Description = p.Description;
  r.Enabled = p.Enabled;
  r.EventTypes = p.EventTypes;
  r.MinSeverity = p.MinSeverity;
  r.MatchComm = p.MatchComm;
  r.MatchFilename = p.MatchFilename;
  r.MatchUID = p.MatchUID;
  r.MatchDestPort = p.MatchDestPort;
  r.Action = p.Action;
  r.KernelEnforce = p.KernelEnforce;
  r.KernelEnforceRequested = p.KernelEnforceRequested;
  r.AutoDowngraded = p.AutoDowngraded;
  r.EnforcementMode = p.EnforcementMode;
  r.MITRETechniqueID = p.MITRETechniqueID;
  r.MITRETechniqueName = p.MITRETechniqueName;
  r.MITRETactic = p.MITRETactic;
  r.Severity = p.Severity;
  r.Tags = p.Tags;
  return r;
}

// The way back from the store, used for listing and reading. Besides the settings it fills the hit
// count and the two times, which policyToRow leaves out.
EnforcementPolicy rowToPolicy(const repository::TracePolicyRow& r) {
  EnforcementPolicy p;
  // A row without a number shows up as policy 0.
  p.ID = static_cast<uint32_t>(r.PolicyID.value_or(0));
  p.Name = r.Name;
  p.Description = r.Description;
  p.Enabled = r.Enabled;
  p.EventTypes = r.EventTypes;
  p.MinSeverity = r.MinSeverity;
  p.MatchComm = r.MatchComm;
  p.MatchFilename = r.MatchFilename;
  p.MatchUID = r.MatchUID;
  p.MatchDestPort = r.MatchDestPort;
  p.Action = r.Action;
  p.KernelEnforce = r.KernelEnforce;
  p.KernelEnforceRequested = r.KernelEnforceRequested;
  p.AutoDowngraded = r.AutoDowngraded;
  p.EnforcementMode = r.EnforcementMode;
  p.MITRETechniqueID = r.MITRETechniqueID;
  p.MITRETechniqueName = r.MITRETechniqueName;
  p.MITRETactic = r.MITRETactic;
  p.Severity = r.Severity;
  p.Tags = r.Tags;
  // The stored count is signed and the policy's is not: a negative value is cut to 0 first,
  // because -1 cast directly would read as 18446744073709551615.
  p.HitCount = static_cast<uint64_t>(std::max<int64_t>(r.HitCount, 0));
  p.CreatedAt = common::FormatRFC3339(r.CreatedAt, common::TimeZone::UTC);
  p.UpdatedAt = common::FormatRFC3339(r.UpdatedAt, common::TimeZone::UTC);
  return p;
}

Status sendJSON(net::Ctx& c, int status, const ordered_json& j) {
  // The replace handler puts a substitute character where a text holds invalid UTF-8; the
  // library's default is to throw from dump, which would lose the whole answer over one bad name.
  return c.SendJSON(status, j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// A whole number, or none.
std::optional<int64_t> policyWholeNumber(std::string_view s) {
  // The limit of 18 digits stands in for an overflow check: the largest value that passes,
  // 999999999999999999, is well below the int64_t maximum of about 9.22e18, so the sum below
  // cannot wrap.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    // A sign, a space or a decimal point refuses the whole text, so no result is negative.
    if (ch < '0' || ch > '9') return std::nullopt;
    // Digits are taken from the left: "42" gives 4 first, then 4 * 10 + 2 = 42.
    v = v * 10 + (ch - '0');
  }
  return v;
}

// The audit target is the agent, not the policy: TargetID holds the agent's id, and the policy's
// number is found only in the metadata each caller passes.
void auditTracePolicy(net::Ctx& c, repository::Repository& repo, const std::string& projectID, const std::string& agentID,
           const char* action, const std::string& targetName, const ordered_json& metadata) {
  repository::AuditEvent e;
  e.ProjectID = projectID;
  e.Action = action;
  e.TargetType = "trace_policy";
  e.TargetID = agentID;
  e.TargetName = targetName;
  e.MetadataJSON = metadata.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  LogAudit(c, repo, std::move(e));
}

// The store's own text goes to the log only.
Status storeFailure(net::Ctx& c, const char* answer, const Error& e) {
  // The fixed answer also heads the log line, so what a client reports can be matched to its cause
  // in the log.
  log::Printf("[trace policy] {}: {}", answer, e.message);
  return ReplyError(c, 500, answer);
}

}  // namespace

Status HostPolicyHandler::ListPolicies(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto rows = repo.EBPF.ListTracePoliciesByAgent(RequestContext(), *agentID);
  if (!rows) return storeFailure(c, "failed to list policies", rows.error());
  auto list = ordered_json::array();
  // The list starts as an explicit array, so an agent without policies gets [] and not null.
  for (const auto& r : *rows) list.push_back(ebpf::ToJSON(rowToPolicy(r)));
  return sendJSON(c, 200, list);
}

Status HostPolicyHandler::CreatePolicy(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  // Handlers that change policies resolve the project along with the agent, because the audit
  // entry and the push need both; the reading ones need only the agent.
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto policy = ebpf::EnforcementPolicyFromJSON(c.Body());
  if (!policy) return ReplyError(c, 400, "invalid policy body: " + policy.error().message);
  // Enforcing in the kernel implies that it was asked for, so a body that sets only the first flag
  // still gets both stored.
  if (policy->KernelEnforce) policy->KernelEnforceRequested = true;
  policy->CreatedAt = policy->UpdatedAt = nowText();
  // numbered and stored in one step: two creations at once never share an id
  auto id = repo.EBPF.CreateTracePolicy(RequestContext(), policyToRow(target->AgentID, *policy));
  if (!id) return storeFailure(c, "failed to save policy", id.error());
  // The number the store returned replaces whatever id the body carried, so the log, the audit
  // entry and the answer name the policy as it was stored.
  policy->ID = static_cast<uint32_t>(*id);
  log::Printf("[trace policy] agent offline \u2014 policy \"{}\" saved to DB (id={})", policy->Name, policy->ID);
  auditTracePolicy(c, repo, target->ProjectID, target->AgentID, "trace.policy_created", policy->Name,
        ordered_json{{"policy_id", policy->ID},
                     {"policy_name", policy->Name},
                     {"enabled", policy->Enabled},
                     {"kernel_enforce", policy->KernelEnforce}});
  // Started only after the store call succeeded, since the agent is sent its stored list and a
  // push begun earlier could miss this change.
  StartTracePoliciesPush(GRPCSrv, target->AgentID, target->ProjectID);
  return sendJSON(c, 201, ebpf::ToJSON(*policy));
}

Status HostPolicyHandler::GetPolicy(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  int64_t wanted = policyWholeNumber(c.Param("policyId")).value_or(0);
  // The policy is searched for within this agent's own list, so a number that exists only under
  // another agent ends in the 404 below.
  auto rows = repo.EBPF.ListTracePoliciesByAgent(RequestContext(), *agentID);
  if (!rows) return storeFailure(c, "failed to list policies", rows.error());
  for (const auto& r : *rows) {
    if (r.PolicyID.value_or(0) == wanted) return sendJSON(c, 200, ebpf::ToJSON(rowToPolicy(r)));
  }
  return ReplyError(c, 404, "policy not found");
}

Status HostPolicyHandler::UpdatePolicy(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  auto pathID = policyWholeNumber(c.Param("policyId"));
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto policy = ebpf::EnforcementPolicyFromJSON(c.Body());
  if (!policy) return ReplyError(c, 400, "invalid policy body: " + policy.error().message);
  // A path id from 1 to 4294967295 wins over an id in the body. The upper bound protects the
  // narrowing cast: 4294967297 would otherwise turn into policy 1.
  if (pathID && *pathID > 0 && *pathID <= std::numeric_limits<uint32_t>::max())
    policy->ID = static_cast<uint32_t>(*pathID);
  policy->UpdatedAt = nowText();
  // The body is written as the complete policy, with no earlier read to merge it into, so a field
  // the client leaves out is stored as the parser's default and does not keep its former value.
  auto stored = repo.EBPF.UpsertTracePolicy(RequestContext(), policyToRow(target->AgentID, *policy));
  if (!stored) return storeFailure(c, "failed to update policy", stored.error());
  log::Printf("[trace policy] agent offline \u2014 policy {} updated in DB", policy->ID);
  auditTracePolicy(c, repo, target->ProjectID, target->AgentID, "trace.policy_updated", policy->Name,
        ordered_json{{"policy_id", policy->ID}, {"policy_name", policy->Name}, {"enabled", policy->Enabled}});
  StartTracePoliciesPush(GRPCSrv, target->AgentID, target->ProjectID);
  return sendJSON(c, 200, ebpf::ToJSON(*policy));
}

Status HostPolicyHandler::DeletePolicy(net::Ctx& c) {
  auto& repo = *Repo->Repo;
  auto id = policyWholeNumber(c.Param("policyId"));
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  // Checked after the agent is resolved, so a caller who is refused there gets that answer
  // whatever the id looks like.
  if (!id) return ReplyError(c, 400, "invalid policy id");
  if (auto st = repo.EBPF.DeleteTracePolicyByPolicyID(RequestContext(), target->AgentID, *id); !st)
    return storeFailure(c, "failed to delete policy", st.error());
  log::Printf("[trace policy] agent offline \u2014 policy {} deleted from DB", *id);
  // The policy is not read before it is deleted, so there is no name to record and the number
  // alone identifies it.
  auditTracePolicy(c, repo, target->ProjectID, target->AgentID, "trace.policy_deleted", "", ordered_json{{"policy_id", *id}});
  StartTracePoliciesPush(GRPCSrv, target->AgentID, target->ProjectID);
  return sendJSON(c, 200, ordered_json{{"status", "deleted"}, {"policy_id", *id}});
}

}  // namespace quarn::api
