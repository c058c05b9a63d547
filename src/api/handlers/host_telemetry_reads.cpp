// What the host agents last reported, read back for one agent or summed over a selection of a
// project's agents, the fixed catalogue of trace event types, and clearing an enforcement log.
// Store failures are logged and answered with the generic 500: their text never reaches a client.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/handlers/json_body.h"
#include "api/audit.h"
#include "api/handlers/host_policy.h"
#include "api/handlers/host_telemetry.h"
#include "api/middleware/access.h"
#include "api/query_int.h"
#include "api/storage.h"
#include "common/time_format.h"
#include "ebpf/trace_events.h"
#include "repository/errors.h"
#include "repository/records_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The most rows GetTraceEvents reads when it has to filter by severity after the read. Matches
// that lie outside the rows read are missing from the answer, so raising this trades load for
// completeness.
constexpr int64_t kTraceScanCap = 5000;
// One window for agents and hosts alike, since both go through agentIsOnline.
constexpr auto kHostOnlineWindow = std::chrono::seconds(90);

template <class J>
Status sendTelemetry(net::Ctx& c, const J& j) {
  // The replace handler turns invalid UTF-8 in reported text into the replacement character; the
  // default handler would throw, and one bad process name could fail the whole answer. J is
  // deduced so that ordered_json keeps its insertion order, while plain json sorts its keys.
  return c.SendJSON(200, j.dump(-1, ' ', false, J::error_handler_t::replace));
}

// Missing or empty: the default; anything that is not a decimal number: 0.
int64_t telemetryQueryNumber(const net::Ctx& c, std::string_view key, int64_t def) {
  // The two fallbacks differ on purpose of the call: with a default of 100, a missing limit gives
  // 100, but limit=abc gives 0. A caller that cannot use 0 has to correct it itself, as
  // GetTraceEvents does.
  if (c.Query(key).empty()) return def;
  return QueryInt(c, key, 0);
}

Status readFailed(const Error& err, std::string_view what) { return Fail(err.Wrap(std::string(what))); }

// Lists are answered as [] when empty, never as null.
template <class Rows>
json telemetryRowsJSON(const Rows& rows) {
  // A default-constructed json is null and would stay null if the loop added nothing.
  json out = json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// "count" is the number of rows in this answer, after any limit, not the number stored.
json listReply(const char* key, const auto& rows) { return json{{key, telemetryRowsJSON(rows)}, {"count", rows.size()}}; }

// The body for an agent without a stored status, sent with 200 rather than as an error.
// "agent_online" can still be true here, because liveness comes from last contact and not from the
// status document. The agent's own members are left out when its record could not be read, and the
// last contact when there is none.
ordered_json neverReported(const AgentLiveness& l) {
  ordered_json j;
  j["running"] = false;
  j["never_reported"] = true;
  j["agent_online"] = l.Online;
  if (l.Agent) {
    j["agent_id"] = l.Agent->ID;
    j["agent_name"] = l.Agent->Name;
    if (l.Agent->LastSeen) j["agent_last_seen"] = JSONTime(*l.Agent->LastSeen);
  }
  return j;
}

// "running" of the member is a boolean and true.
bool memberRunning(const json& doc, const char* member) {
  auto part = doc.find(member);
  if (part == doc.end() || !part->is_object()) return false;
  auto running = part->find("running");
  // The type is checked before get<bool>, which throws on any other type. A "running" of 1 or of
  // the string "true" therefore counts as not running.
  return running != part->end() && running->is_boolean() && running->get<bool>();
}

}  // namespace

bool agentIsOnline(TimePoint now, const std::optional<TimePoint>& lastSeen) {
  // No recorded contact is offline. A contact slightly ahead of now gives a negative difference
  // and counts as online, so clock skew does not put an agent offline.
  return lastSeen && now - *lastSeen <= kHostOnlineWindow;
}

// Matching is by exact case, so text from a client has to be lowered first if "High" is to mean 3.
int64_t severityNameToInt(std::string_view name) { return ebpf::TraceSeverityCode(name); }

AgentCapability ReadAgentCapability(TimePoint now, const repository::EBPFAgent& agent,
                                    const std::map<std::string, std::string>& statusDocs) {
  AgentCapability cap;
  // Only the agent's own contact counts here; unlike ReadAgentLiveness this asks the store
  // nothing, which lets an aggregate call it for each agent without further reads.
  cap.Online = agentIsOnline(now, agent.LastSeen);
  if (auto it = statusDocs.find(agent.ID); it != statusDocs.end()) {
    // With exceptions off, a document that does not parse becomes a discarded value, which is not
    // an object, and both capabilities stay false. They are set regardless of Online: an offline
    // agent whose last document said running remains capable.
    auto doc = json::parse(it->second, nullptr, false);
    if (doc.is_object()) {
      cap.Firewall = memberRunning(doc, "ebpf");
      cap.Trace = memberRunning(doc, "trace");
    }
  }
  return cap;
}

void HostStatusCounts::Add(const AgentCapability& a) {
  // The booleans add as 0 or 1. An offline agent whose document says the firewall runs raises
  // Total and FirewallCapable only; once online it raises Online and FirewallRunning too. Running
  // thus never exceeds capable or online.
  ++Total;
  Online += a.Online;
  FirewallCapable += a.Firewall;
  TraceCapable += a.Trace;
  FirewallRunning += a.Firewall && a.Online;
  TraceRunning += a.Trace && a.Online;
}

ordered_json HostStatusCounts::JSON() const {
  // Ordered, so the members keep this sequence and GetAggregateStatus can append its agent list
  // after the counts.
  ordered_json out;
  out["total_agents"] = Total;
  out["agents_online"] = Online;
  out["firewall_running"] = FirewallRunning;
  out["firewall_capable"] = FirewallCapable;
  out["trace_running"] = TraceRunning;
  out["trace_capable"] = TraceCapable;
  return out;
}

AgentLiveness ReadAgentLiveness(repository::Repository& repo, const domain::Context& ctx, TimePoint now,
                                const std::string& agentID) {
  AgentLiveness l;
  // A failed read is not reported to the caller: Agent stays empty and the host's contact alone
  // decides Online.
  if (auto a = repo.EBPF.GetAgentByID(ctx, agentID)) l.Agent = std::move(*a);
  l.Online = l.Agent && agentIsOnline(now, l.Agent->LastSeen);
  // The host is asked only when the agent's own contact does not suffice, which spares two reads
  // in the usual online case. An agent last seen five minutes ago on a host seen 20 seconds ago is
  // online, though Agent->LastSeen still shows the older time.
  if (!l.Online) {
    if (auto hostID = repo.EBPF.GetAgentHostID(ctx, agentID); !hostID.empty()) {
      auto seen = repo.Host.GetLastSeenByID(ctx, hostID);
      l.Online = seen && agentIsOnline(now, *seen);
    }
  }
  return l;
}

// ---- choosing the agents of an aggregate ----

Result<std::vector<repository::EBPFAgent>> HostPolicyHandler::resolveProjectAgentList(net::Ctx& c) {
  // The project is settled first because each later check compares against it. The selection then
  // narrows by precedence: agent_id wins over host_id, and with neither the whole project is
  // taken.
  auto project = resolveProjectID(c);
  if (!project) return tl::unexpected(project.error());
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  // An agent or host of another project names nothing here: refused as not found, the same
  // answer as for an id that names nothing at all.
  if (std::string agentID = c.Query("agent_id"); !agentID.empty()) {
    auto a = repo.EBPF.GetAgentByID(ctx, agentID);
    // Only an error that means "no such row" may become a 404; any other is a store failure and
    // must not be passed off as a missing agent.
    if (!a && !namesNoRow(a.error())) return Fail(a.error().Wrap("read agent"));
    if (!a || a->ProjectID != *project) return resolverError(404, "agent not found");
    return std::vector<repository::EBPFAgent>{std::move(*a)};
  }
  if (std::string hostID = c.Query("host_id"); !hostID.empty()) {
    // The host is looked up within the project before its agents are listed. This separates an
    // unknown host, answered 404, from a known host without agents, which yields an empty
    // selection and a normal answer.
    auto host = repo.Host.GetByID(ctx, *project, hostID);
    if (!host && !namesNoRow(host.error())) return Fail(host.error().Wrap("read host"));
    if (!host) return resolverError(404, "host not found");
    auto agents = repo.EBPF.ListNonWAFAgentsByHost(ctx, hostID);
    if (!agents) return Fail(agents.error().Wrap("list agents of host"));
    // The host belonging to the project does not settle where its agents belong, so each agent's
    // own project is checked as well.
    std::erase_if(*agents, [&](const repository::EBPFAgent& a) { return a.ProjectID != *project; });
    return agents;
  }
  return repo.EBPF.ListAgentsByProject(ctx, *project);
}

// Keeps the order and the refusals of resolveProjectAgentList. An empty list is a success, so
// callers pass it on to the store.
Result<std::vector<std::string>> HostPolicyHandler::resolveProjectAgentIDs(net::Ctx& c) {
  auto agents = resolveProjectAgentList(c);
  if (!agents) return tl::unexpected(agents.error());
  std::vector<std::string> ids;
  ids.reserve(agents->size());
  for (const auto& a : *agents) ids.push_back(a.ID);
  return ids;
}

// ---- one agent ----

quarn::Status HostPolicyHandler::GetStatus(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  // Read before the status because both outcomes need it: the never-reported body and the stored
  // document.
  auto live = ReadAgentLiveness(repo, ctx, Now(), *agentID);
  auto stored = repo.EBPF.LatestStatus(ctx, *agentID);
  if (!stored) {
    if (repository::IsNoRows(stored.error())) return sendTelemetry(c, neverReported(live));
    return readFailed(stored.error(), "read status");
  }
  auto doc = ordered_json::parse(stored->Document, nullptr, false);
  ordered_json out = ordered_json::object();
  if (doc.is_object()) {
    auto ebpfPart = doc.find("ebpf");
    // A document with an "ebpf" object is answered by that part alone:
    // {"ebpf":{"running":true},"trace":{}} gives "running" at the top level. One without it is
    // answered whole, and one that is not an object leaves only the liveness members set below.
    out = ebpfPart != doc.end() && ebpfPart->is_object() ? *ebpfPart : doc;
  }
  // Set after the copy, so that the liveness judged now replaces any member of that name in the
  // stored document.
  out["agent_online"] = live.Online;
  if (live.Agent) {
    if (live.Agent->LastSeen) out["agent_last_seen"] = JSONTime(*live.Agent->LastSeen);
    out["agent_name"] = live.Agent->Name;
  }
  return sendTelemetry(c, out);
}

quarn::Status HostPolicyHandler::GetTraceStatus(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto& repo = *Repo->Repo;
  auto ctx = RequestContext();
  auto live = ReadAgentLiveness(repo, ctx, Now(), *agentID);
  auto stored = repo.EBPF.LatestStatus(ctx, *agentID);
  if (!stored) return sendTelemetry(c, neverReported(live));
  auto doc = ordered_json::parse(stored->Document, nullptr, false);
  // Both arms must be iterators of the same document; end() stands for "no trace part" when the
  // document is not an object.
  auto tracePart = doc.is_object() ? doc.find("trace") : doc.end();
  if (!doc.is_object() || tracePart == doc.end() || !tracePart->is_object()) {
    ordered_json out;
    // A status exists but says nothing usable about tracing, so "never_reported" is left out,
    // which lets a client tell this from an agent that sent no status.
    out["running"] = false;
    out["agent_online"] = live.Online;
    return sendTelemetry(c, out);
  }
  ordered_json out = *tracePart;
  out["agent_online"] = live.Online;
  if (live.Agent && live.Agent->LastSeen) out["agent_last_seen"] = JSONTime(*live.Agent->LastSeen);
  return sendTelemetry(c, out);
}

quarn::Status HostPolicyHandler::GetMetrics(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto m = Repo->Repo->EBPF.LatestMetrics(RequestContext(), *agentID);
  if (!m) {
    // No metrics yet is a normal state, answered as a JSON null, so a client can tell it from
    // measured zeros.
    if (repository::IsNoRows(m.error())) return c.SendJSON(200, "null");
    return readFailed(m.error(), "read metrics");
  }
  return sendTelemetry(c, json(*m));
}

quarn::Status HostPolicyHandler::GetEvents(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  // The store returns a plain list here, not a result, so there is no error to branch on.
  auto rows = Repo->Repo->EBPF.RecentEvents(RequestContext(), *agentID, telemetryQueryNumber(c, "limit", 100));
  return sendTelemetry(c, listReply("events", rows));
}

quarn::Status HostPolicyHandler::ListConnections(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto rows = Repo->Repo->EBPF.ListConnections(RequestContext(), *agentID, 0);
  if (!rows) return readFailed(rows.error(), "read connections");
  return sendTelemetry(c, listReply("connections", *rows));
}

quarn::Status HostPolicyHandler::ListBandwidth(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto rows = Repo->Repo->EBPF.ListBandwidth(RequestContext(), *agentID, 0);
  if (!rows) return readFailed(rows.error(), "read bandwidth");
  return sendTelemetry(c, listReply("entries", *rows));
}

quarn::Status HostPolicyHandler::GetTraceEvents(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  int64_t limit = telemetryQueryNumber(c, "limit", 500);
  // a limit below 1 is taken as the default rather than answering nothing
  if (limit < 1) limit = 500;
  int64_t sinceMinutes = telemetryQueryNumber(c, "since_minutes", 0);
  std::string severityText = c.Query("min_severity");
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(severityText.begin(), severityText.end(), severityText.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  int64_t minSeverity = severityNameToInt(severityText);
  auto& store = Repo->Repo->EBPF;
  auto ctx = RequestContext();

  Result<std::vector<repository::TraceEventRow>> rows;
  if (sinceMinutes > 0) {
    // With a time bound the severity goes to the store along with the limit, so no extra rows are
    // requested. An unnamed severity is passed as no filter rather than as 0.
    rows = store.RecentTraceEventsSince(ctx, *agentID, Now() - std::chrono::minutes(sinceMinutes), limit,
                                        minSeverity > 0 ? std::optional<int64_t>(minSeverity) : std::nullopt);
  } else if (minSeverity > 0) {
    // This read takes no severity, so it asks for more than the limit to have enough left after
    // filtering: a limit of 50 reads up to 500 rows, a limit of 500 or 2000 reads up to 5000.
    rows = store.RecentTraceEvents(ctx, *agentID, std::min(limit * 10, kTraceScanCap));
    if (rows) {
      std::erase_if(*rows, [&](const repository::TraceEventRow& r) { return r.Severity < minSeverity; });
    }
  } else {
    rows = store.RecentTraceEvents(ctx, *agentID, limit);
  }
  if (!rows) return readFailed(rows.error(), "read trace events");
  // Cuts what the wider read left over: if 120 of 500 rows pass a limit of 50, the first 50 in the
  // store's order are kept.
  if (static_cast<int64_t>(rows->size()) > limit) rows->resize(static_cast<size_t>(limit));
  return sendTelemetry(c, telemetryRowsJSON(*rows));
}

quarn::Status HostPolicyHandler::GetTraceEventsByCategory(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto rows = Repo->Repo->EBPF.RecentTraceEventsByCategory(RequestContext(), *agentID, std::string(c.Param("category")),
                                                           telemetryQueryNumber(c, "limit", 500));
  if (!rows) return readFailed(rows.error(), "read trace events of category");
  return sendTelemetry(c, telemetryRowsJSON(*rows));
}

quarn::Status HostPolicyHandler::GetTraceStats(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  auto stored = Repo->Repo->EBPF.LatestTraceStats(RequestContext(), *agentID);
  // An empty string is not valid JSON, so it is replaced by an empty object. A stored document is
  // sent as the text it is, without being parsed.
  if (!stored || stored->Document.empty()) return c.SendJSON(200, "{}");
  return c.SendJSON(200, stored->Document);
}

quarn::Status HostPolicyHandler::GetEnforcementLog(net::Ctx& c) {
  auto agentID = resolveAgentID(c);
  if (!agentID) return answerResolver(c, agentID.error());
  int64_t limit = telemetryQueryNumber(c, "limit", 500);
  int64_t sinceMinutes = telemetryQueryNumber(c, "since_minutes", 0);
  auto& store = Repo->Repo->EBPF;
  auto ctx = RequestContext();
  // A missing, non-numeric, zero or negative since_minutes means no time bound; 30 reads the
  // entries after the moment half an hour ago.
  auto rows = sinceMinutes > 0
                  ? store.RecentEnforcementLogSince(ctx, *agentID, Now() - std::chrono::minutes(sinceMinutes), limit)
                  : store.RecentEnforcementLog(ctx, *agentID, limit);
  if (!rows) return readFailed(rows.error(), "read enforcement log");
  return sendTelemetry(c, telemetryRowsJSON(*rows));
}

quarn::Status HostPolicyHandler::GetTraceTypes(net::Ctx& c) {
  json out = json::array();
  // Ids start at 1 and the end is fixed here, so a type added as 28 is not listed until this bound
  // is raised.
  for (uint32_t id = 1; id <= 27; ++id) {
    const auto& t = ebpf::TraceEventType(id);
    out.push_back({{"id", id},
                   {"name", t.Name},
                   {"category", ebpf::categoryName(t.Category)},
                   {"description", t.Description}});
  }
  return sendTelemetry(c, out);
}

quarn::Status HostPolicyHandler::ClearEnforcementLog(net::Ctx& c) {
  // The project is needed besides the agent because the audit event is filed under it.
  auto target = resolveAgentAndProject(c);
  if (!target) return answerResolver(c, target.error());
  auto& repo = *Repo->Repo;
  // Taken once, so the audit event and the answer carry the same time.
  TimePoint at = Now();
  // A failed clear returns before the audit event is built, so the audit trail names only clears
  // that succeeded.
  if (auto st = repo.EBPF.ClearEnforcementLog(RequestContext(), target->AgentID); !st) {
    return readFailed(st.error(), "clear enforcement log");
  }
  repository::AuditEvent e;
  e.ProjectID = target->ProjectID;
  e.Action = "firewall.enforcement_log_cleared";
  e.TargetType = "agent";
  e.TargetID = target->AgentID;
  e.MetadataJSON = json{{"cleared_at", common::FormatRFC3339(at, common::TimeZone::UTC)}}.dump();
  LogAudit(c, repo, std::move(e));
  return sendTelemetry(c, ordered_json{{"status", "cleared"}, {"cleared_at", JSONTime(at)}});
}

// ---- aggregates ----

quarn::Status HostPolicyHandler::GetAggregateStatus(net::Ctx& c) {
  auto agents = resolveProjectAgentList(c);
  if (!agents) return answerResolver(c, agents.error());
  std::vector<std::string> ids;
  for (const auto& a : *agents) ids.push_back(a.ID);
  // without the documents every agent counts as having reported nothing
  auto docs = Repo->Repo->EBPF.BatchLatestStatus(RequestContext(), ids);
  // Puts an empty map in place of the error, which keeps *docs valid in the loop. Agents are then
  // still listed with their liveness, but none as capable.
  if (!docs) docs.emplace();
  // One time for all agents, so that no two are judged against different moments.
  TimePoint now = Now();
  HostStatusCounts counts;
  ordered_json rows = ordered_json::array();
  for (const auto& a : *agents) {
    auto cap = ReadAgentCapability(now, a, *docs);
    // The same capability feeds the totals and the row below, so the counts always agree with the
    // rows listed.
    counts.Add(cap);
    ordered_json row;
    row["id"] = a.ID;
    row["name"] = a.Name;
    row["online"] = cap.Online;
    row["firewall_running"] = cap.Firewall && cap.Online;
    row["firewall_capable"] = cap.Firewall;
    row["trace_running"] = cap.Trace && cap.Online;
    row["trace_capable"] = cap.Trace;
    if (a.LastSeen) row["last_seen"] = JSONTime(*a.LastSeen);
    rows.push_back(std::move(row));
  }
  ordered_json out = counts.JSON();
  out["agents"] = std::move(rows);
  return sendTelemetry(c, out);
}

quarn::Status HostPolicyHandler::GetAggregateMetrics(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  auto sum = Repo->Repo->EBPF.AggregateMetrics(RequestContext(), *ids);
  if (!sum) return readFailed(sum.error(), "sum metrics");
  // Two levels: the result says whether the read worked, the value inside whether there was
  // anything to sum. Without metrics the answer is null, not a sum of zeros.
  if (!*sum) return c.SendJSON(200, "null");
  return sendTelemetry(c, json(**sum));
}

quarn::Status HostPolicyHandler::GetAggregateFirewallEvents(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  auto rows = Repo->Repo->EBPF.RecentEventsMulti(RequestContext(), *ids, telemetryQueryNumber(c, "limit", 50));
  return sendTelemetry(c, listReply("events", rows));
}

quarn::Status HostPolicyHandler::GetAggregateTraceStats(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  auto doc = Repo->Repo->EBPF.AggregateTraceStats(RequestContext(), *ids);
  // The store's text is sent as it stands; with no document or an empty one the client still gets
  // an object.
  return c.SendJSON(200, doc && !doc->empty() ? *doc : std::string("{}"));
}

quarn::Status HostPolicyHandler::GetAggregateTraceEvents(net::Ctx& c) {
  auto ids = resolveProjectAgentIDs(c);
  if (!ids) return answerResolver(c, ids.error());
  std::string severity = c.Query("min_severity");
  // "info" has no code of its own in severityNameToInt and gives 0, so by default nothing is
  // filtered out; "high" would pass 3.
  if (severity.empty()) severity = "info";
  auto rows = Repo->Repo->EBPF.RecentTraceEventsMulti(RequestContext(), *ids, severityNameToInt(severity),
                                                      telemetryQueryNumber(c, "limit", 50));
  if (!rows) return readFailed(rows.error(), "read trace events of agents");
  return sendTelemetry(c, telemetryRowsJSON(*rows));
}

}  // namespace quarn::api
