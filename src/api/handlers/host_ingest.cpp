// The telemetry ingest of host agents: one document, from the agent route or the control
// stream, spread over the stores. Lists are decoded item by item, so one bad item costs only
// itself; only the writes of status, metrics, events, trace events and trace statistics make
// the answer partial.
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/desired_state.h"
#include "api/handlers/hosts.h"
#include "api/host_facts_json.h"
#include "api/host_ingest.h"
#include "api/middleware/access.h"
#include "api/policy_pusher.h"
#include "api/reply.h"
#include "api/storage.h"
#include "api/trace_event_json.h"
#include "common/log.h"
#include "domain/deadline.h"
#include "repository/pg_text.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Deadlines of the posted background tasks. Each task builds its own context from one of these,
// because the ingest that posted it may be finished by the time it runs.
constexpr auto kResyncTimeout = std::chrono::seconds(10);
constexpr auto kRuleHitTimeout = std::chrono::seconds(5);

using reader = FieldReader;
using agentHostInfo = AgentHostInfo;

// Text that does not parse gives the default time point, so the row is kept with that time instead
// of being dropped.
TimePoint parseTime(const std::string& text) {
  auto t = repository::ParseTimestamp(text);
  return t ? *t : TimePoint{};
}

// ---- the document ----

struct ipHit {
  std::string ip;
  uint64_t hits = 0;
};
struct portHit {
  uint64_t port = 0;
  std::string proto, direction;
  uint64_t hits = 0;
};
struct policyHitCount {
  uint64_t policyID = 0;
  uint64_t hits = 0;
};

// The counters an agent reports for its rules. The three address lists share one item shape, port
// policies are told apart by port, protocol and direction together, and trace policies by number.
struct ingestRuleStats {
  std::vector<ipHit> blocklist, allowlist, egressBlocklist;
  std::vector<portHit> portPolicies;
  std::vector<policyHitCount> tracePolicies;
};

// A document decoded only as far as it can fail as a whole. Host facts and rule statistics are
// fully read, so a bad value there refuses the document. Metrics and list items stay JSON until
// their own step in run, and the statuses and trace statistics stay JSON text.
struct ingestPayload {
  std::optional<agentHostInfo> hostInfo;
  std::optional<std::string> ebpfStatus, traceStatus, traceStats;
  std::optional<json> metrics;
  std::vector<json> events, connections, bandwidth, traceEvents, enforcement;
  std::optional<ingestRuleStats> ruleStats;
};

// A list key: absent or null is no list; anything but a list fails the document.
Status takeList(json& doc, const char* key, std::vector<json>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string(key) + ": want a list");
  // Takes the array's storage instead of copying the items, which is why the document is passed as
  // mutable. The key must not be read again afterwards.
  out = std::move(it->get_ref<json::array_t&>());
  return {};
}

// Decodes a list all or nothing: the first item that fails is returned as the error of the whole
// list. decodeEach is the lenient counterpart, which skips such items.
template <class T, class Fill>
Status readList(const json& doc, const char* key, std::vector<T>& out, Fill fill) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string(key) + ": want a list");
  for (const auto& item : *it) {
    if (item.is_null()) {
      // A null item counts as a record with default values and does not fail the list.
      out.emplace_back();
      continue;
    }
    auto v = DecodeObject(item, key, fill);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return {};
}

Result<ingestRuleStats> decodeRuleStats(const json& j) {
  if (auto st = RequireObject(j, "rule_stats"); !st) return tl::unexpected(st.error());
  ingestRuleStats s;
  auto ip = [](reader& r) {
    ipHit h;
    r.text("ip", h.ip);
    // Limited to 32 bits because applyIPHits narrows the count to that size when it writes it to
    // an entry.
    r.unsignedInt("hit_count", h.hits, std::numeric_limits<uint32_t>::max());
    return h;
  };
  for (auto [key, list] : {std::pair{"blocklist", &s.blocklist}, std::pair{"allowlist", &s.allowlist},
                           std::pair{"egress_blocklist", &s.egressBlocklist}}) {
    if (auto st = readList(j, key, *list, ip); !st) return tl::unexpected(st.error().Wrap("rule_stats"));
  }
  auto pp = [](reader& r) {
    portHit h;
    r.unsignedInt("port", h.port, std::numeric_limits<uint16_t>::max());
    r.text("proto", h.proto);
    r.text("direction", h.direction);
    // No 32-bit limit here: applyPortHits assigns the count without narrowing it.
    r.unsignedInt("hit_count", h.hits);
    return h;
  };
  if (auto st = readList(j, "port_policies", s.portPolicies, pp); !st)
    return tl::unexpected(st.error().Wrap("rule_stats"));
  auto tp = [](reader& r) {
    policyHitCount h;
    // Limited to 32 bits because updateRuleHitCounts uses the number as a 32-bit map key.
    r.unsignedInt("policy_id", h.policyID, std::numeric_limits<uint32_t>::max());
    r.unsignedInt("hit_count", h.hits);
    return h;
  };
  if (auto st = readList(j, "trace_policies", s.tracePolicies, tp); !st)
    return tl::unexpected(st.error().Wrap("rule_stats"));
  return s;
}

Result<ingestPayload> decodePayload(std::string_view body) {
  json doc;
  // The throwing form of parse is used for its message, which Ingest passes on in the 400 reply.
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    return Fail(e.what());
  }
  ingestPayload p;
  // A bare JSON null is an accepted document with nothing in it, while an empty body fails to
  // parse above.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return Fail("want a JSON object");
  if (auto it = doc.find("host_info"); it != doc.end() && !it->is_null()) {
    auto info = DecodeObject(*it, "host_info", [](reader& r) {
      agentHostInfo h;
      h.read(r);
      return h;
    });
    if (!info) return tl::unexpected(info.error());
    p.hostInfo = std::move(*info);
  }
  reader top(doc);
  top.raw("ebpf_status", p.ebpfStatus);
  top.raw("trace_status", p.traceStatus);
  top.raw("trace_stats", p.traceStats);
  // Moved out to avoid a copy, which leaves null under the key. Any later reader of the document
  // would find no metrics.
  if (auto it = doc.find("metrics"); it != doc.end() && !it->is_null()) p.metrics = std::move(*it);
  for (auto [key, list] : {std::pair{"events", &p.events}, std::pair{"connections", &p.connections},
                           std::pair{"bandwidth", &p.bandwidth}, std::pair{"trace_events", &p.traceEvents},
                           std::pair{"enforcement", &p.enforcement}}) {
    if (auto st = takeList(doc, key, *list); !st) return tl::unexpected(st.error());
  }
  if (auto it = doc.find("rule_stats"); it != doc.end() && !it->is_null()) {
    auto stats = decodeRuleStats(*it);
    if (!stats) return tl::unexpected(stats.error());
    p.ruleStats = std::move(*stats);
  }
  return p;
}

// ---- list items ----

std::optional<repository::EBPFMetricsRow> decodeMetrics(const json& j) {
  // Metrics that do not decode give nullopt, and run then skips the insert without making the
  // answer partial.
  auto m = DecodeObject(j, "metrics", [](reader& r) {
    repository::EBPFMetricsRow m;
    r.integer("rx_packets", m.RxPackets);
    r.integer("rx_bytes", m.RxBytes);
    r.integer("tx_packets", m.TxPackets);
    r.integer("tx_bytes", m.TxBytes);
    r.integer("dropped_packets", m.DroppedPackets);
    r.integer("dropped_bytes", m.DroppedBytes);
    r.integer("ratelimited_packets", m.RatelimitedPackets);
    r.integer("synflood_drops", m.SynfloodDrops);
    r.integer("blocklist_drops", m.BlocklistDrops);
    r.integer("allowlist_passes", m.AllowlistPasses);
    r.integer("geoblock_drops", m.GeoblockDrops);
    r.integer("conntrack_entries", m.ConntrackEntries);
    r.integer("port_scan_drops", m.PortScanDrops);
    r.integer("port_policy_drops", m.PortPolicyDrops);
    r.integer("egress_ip_drops", m.EgressIPDrops);
    // The rates are read as floating point, so fractions are accepted, and the two per-second
    // rates are then turned into integers.
    double pps = 0, bps = 0, rate = 0;
    r.number("pps", pps);
    r.number("bps", bps);
    r.number("drop_rate_pct", rate);
    // Rounded half up; rates beyond the integer range are clamped rather than overflowing.
    auto round = [](double v) -> int64_t {
      // Adding a half before truncating rounds to the nearest: 2.4 becomes 2.9 and gives 2, 2.5
      // becomes 3.0 and gives 3.
      double x = std::trunc(v + 0.5);
      // Tested first because NaN fails both range comparisons below and would reach the cast,
      // which is undefined for it.
      if (std::isnan(x)) return 0;
      // 9.2e18 is a little under the largest 64-bit integer, about 9.223e18, so whatever passes
      // both tests fits the cast.
      if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(x);
    };
    m.PPS = round(pps);
    m.BPS = round(bps);
    m.DropRatePct = static_cast<float>(rate);
    return m;
  });
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Decodes what it can and drops the rest without a log line, so the result may be shorter than the
// input or empty. Order is kept.
template <class T, class Fill>
std::vector<T> decodeEach(const std::vector<json>& items, const char* what, Fill fill) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (auto v = DecodeObject(item, what, fill)) out.push_back(std::move(*v));
  }
  return out;
}

repository::EBPFEventRow readEvent(reader& r) {
  repository::EBPFEventRow e;
  std::string ts;
  r.text("timestamp", ts);
  r.text("src_ip", e.SrcIP);
  r.text("dst_ip", e.DstIP);
  r.integer("src_port", e.SrcPort, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.integer("dst_port", e.DstPort, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.text("proto", e.Proto);
  r.text("action", e.Action);
  r.text("reason", e.Reason);
  r.text("tcp_flags", e.TCPFlags);
  r.integer("pkt_len", e.PktLen, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.integer("rule_id", e.RuleID, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  e.EventTime = parseTime(ts);
  return e;
}

repository::EBPFConnectionRow readConnection(reader& r) {
  repository::EBPFConnectionRow c;
  std::string first, last;
  r.text("src_ip", c.SrcIP);
  r.text("dst_ip", c.DstIP);
  r.integer("src_port", c.SrcPort, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.integer("dst_port", c.DstPort, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.text("proto", c.Proto);
  r.text("state", c.State);
  r.text("first_seen", first);
  r.text("last_seen", last);
  r.integer("packets", c.Packets);
  r.integer("bytes", c.Bytes);
  c.FirstSeen = parseTime(first);
  c.LastSeen = parseTime(last);
  return c;
}

repository::EBPFBandwidthRow readBandwidth(reader& r) {
  repository::EBPFBandwidthRow b;
  r.text("ip", b.IP);
  r.integer("ingress_bytes", b.IngressBytes);
  r.integer("egress_bytes", b.EgressBytes);
  r.integer("ingress_packets", b.IngressPackets);
  r.integer("egress_packets", b.EgressPackets);
  r.integer("ingress_bps", b.IngressBPS);
  r.integer("egress_bps", b.EgressBPS);
  return b;
}

// Takes the item as well as its reader, because the event and the tags have no fixed shape and are
// carried over as JSON text. The caller checks the reader for errors after this returns.
repository::EnforcementLogRow readEnforcement(reader& r, const json& item) {
  repository::EnforcementLogRow e;
  std::string ts;
  r.text("timestamp", ts);
  r.integer("policy_id", e.PolicyID, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  r.text("policy_name", e.PolicyName);
  r.text("action", e.Action);
  r.boolean("success", e.Success);
  r.text("mode", e.Mode);
  r.text("failure_reason", e.FailureReason);
  r.text("mitre_technique_id", e.MITRETechniqueID);
  r.text("mitre_technique_name", e.MITRETechniqueName);
  r.text("mitre_tactic", e.MITRETactic);
  r.text("severity", e.Severity);
  // A record without a mode, or with an empty one, is stored as userspace.
  if (e.Mode.empty()) e.Mode = "userspace";
  auto ev = item.find("event");
  // A missing event becomes the JSON text null, the same as an explicit null, so the field holds a
  // JSON document in either case.
  e.EventData = ev == item.end() ? "null" : reader::dump(*ev);
  // tags as received; a null counts as none
  if (auto tags = item.find("tags"); tags != item.end() && !tags->is_null()) e.Tags = reader::dump(*tags);
  e.EventTime = parseTime(ts);
  return e;
}

// ---- policy resync ----

std::mutex resyncMu;
// Agents with a resync posted or running, guarded by resyncMu. It keeps a run of status reports
// from one agent from queueing a resync each.
std::unordered_set<std::string> policyResyncInFlight;

// True only for the caller that added the agent. That caller must see to it that endResync runs,
// or this process would start no further resync for the agent.
bool startResync(const std::string& agentID) {
  std::lock_guard lk(resyncMu);
  return policyResyncInFlight.insert(agentID).second;
}

void endResync(const std::string& agentID) {
  std::lock_guard lk(resyncMu);
  policyResyncInFlight.erase(agentID);
}

// Who sent a document. The agent route knows the agent's host and project from its key check
// and has already marked the host seen; the control stream knows less, and the rest is read.
struct ingestSender {
  // An empty project means the sender does not know it, and run then looks up both the project and
  // the host for trace events.
  std::string agentID, hostID, projectID;
  bool hostSeen = false;
};

// One ingest: the handler's repository and, on the agent route, its control server.
struct ingester {
  // Shared ownership, since the tasks run posts copy this handle and may outlive the ingester.
  std::shared_ptr<repository::Repository> repoHandle;
  // Null when the document came through IngestPayloadJSON. A resync that finds policies lacking
  // then logs that and pushes nothing.
  std::shared_ptr<GRPCPolicyPusher> pusher;
  bool factsStored = false;  // the facts' write also marked the agent and its host seen

  Status run(const domain::Context& ctx, const ingestSender& from, ingestPayload& p);
  void updateRuleHitCounts(const domain::Context& ctx, const std::string& agentID, const ingestRuleStats& stats);
  void maybeResyncPolicies(const std::string& agentID, const std::string& traceStatus);
  static void resyncPolicies(std::shared_ptr<repository::Repository> repo, std::shared_ptr<GRPCPolicyPusher> pusher,
                             const std::string& agentID, int64_t reported);
};

// Works through the document step by step. A failed write does not stop the later steps, so one
// failing store does not cost the data meant for the others. The result is the last counted error,
// or success if there was none.
Status ingester::run(const domain::Context& ctx, const ingestSender& from, ingestPayload& p) {
  auto& repo = *repoHandle;
  const std::string& agentID = from.agentID;
  std::string hostID = from.hostID;
  std::optional<Error> lastErr;
  // Used for the writes that make the answer partial. Each failure is logged, but only the latest
  // is kept for the return value.
  auto counted = [&](const Status& st, const std::string& logLine) {
    if (st) return;
    log::Line(logLine + st.error().message);
    lastErr = st.error();
  };

  // 1. heartbeat
  if (hostID.empty() && !agentID.empty()) hostID = repo.EBPF.GetAgentHostID(ctx, agentID);
  if (!hostID.empty() && !from.hostSeen) {
    if (auto st = repo.Host.TouchHeartbeat(ctx, hostID); !st)
      log::Printf("[ingest] host heartbeat error: {}", st.error().message);
  }

  // 2. host facts, status and trace statistics: the agent's and host's rows, one commit
  repository::EBPFRepo::AgentReport report;
  if (p.hostInfo) {
    report.HostID = hostID;
    report.HostInfo = p.hostInfo->row();
  }
  if (p.ebpfStatus || p.traceStatus) {
    // Joined as text, since both parts already are JSON. Both present give {"ebpf":X,"trace":Y}.
    // With the trace status alone the comma is left out, giving {"trace":Y}.
    std::string doc = "{";
    if (p.ebpfStatus) doc += "\"ebpf\":" + *p.ebpfStatus;
    if (p.traceStatus) doc += std::string(p.ebpfStatus ? "," : "") + "\"trace\":" + *p.traceStatus;
    doc += "}";
    report.Status = std::move(doc);
  }
  report.TraceStats = std::move(p.traceStats);
  auto stored = repo.EBPF.StoreAgentReport(ctx, agentID, report);
  // Logged but not counted: a failed facts write alone still ends in success.
  if (!stored.Facts) log::Printf("[ingest] host info update error: {}", stored.Facts.error().message);
  counted(stored.Status, "[ingest] status insert error: ");
  counted(stored.TraceStats, "[ingest] trace stats insert error: ");
  // Needs both halves: a document without facts must not pass for one whose facts were stored.
  // Ingest reads the flag once run has returned.
  factsStored = report.HostInfo && stored.Facts;
  // Posted after the report was stored. The trace status was copied into the document above, not
  // moved, so its text is still intact here.
  if (p.traceStatus) maybeResyncPolicies(agentID, *p.traceStatus);

  // 3. metrics
  if (p.metrics) {
    if (auto m = decodeMetrics(*p.metrics))
      counted(repo.EBPF.InsertMetrics(ctx, agentID, *m), "[ingest] metrics insert error: ");
  }

  // 4. firewall events
  if (!p.events.empty()) {
    // The number in the log line is that of the decoded rows, not of the items received.
    auto rows = decodeEach<repository::EBPFEventRow>(p.events, "events", readEvent);
    counted(repo.EBPF.InsertEvents(ctx, agentID, rows),
            "[ingest] events insert error (" + std::to_string(rows.size()) + "): ");
  }

  // 5. snapshots report nothing
  if (!p.connections.empty())
    (void)repo.EBPF.InsertConnections(ctx, agentID,
                                      decodeEach<repository::EBPFConnectionRow>(p.connections, "connections",
                                                                                readConnection));
  if (!p.bandwidth.empty())
    (void)repo.EBPF.InsertBandwidth(
        ctx, agentID, decodeEach<repository::EBPFBandwidthRow>(p.bandwidth, "bandwidth", readBandwidth));

  // 6. trace events after triage
  if (!p.traceEvents.empty()) {
    // A known project means the key check supplied the host too, so both lookups are saved.
    bool known = !from.projectID.empty();
    std::string projectID = known ? from.projectID : repo.EBPF.GetAgentProjectID(ctx, agentID);
    std::string agentHost = known ? from.hostID : repo.EBPF.GetAgentHostID(ctx, agentID);
    repository::RuleList rules;
    // Without a project or host, or when the rules cannot be read, the events go on with an empty
    // rule list and are not lost.
    if (!projectID.empty() && !agentHost.empty()) {
      if (auto got = repo.DetectionRules.ListRules(ctx, projectID, agentHost)) rules = *got;
    }
    // Static so that ruleList can refer to it. When there are rules, ruleList refers into what
    // rules holds, so rules must stay alive through the loop.
    static const std::vector<domain::DetectionRule> noRules;
    const auto& ruleList = rules ? *rules : noRules;
    std::vector<repository::TraceEventRow> rows;
    for (const auto& item : p.traceEvents) {
      auto ev = TraceEventPayloadFromJSON(item);
      if (!ev) continue;
      // Runs before the rules, so they are matched against the event as this step leaves it.
      applyLineageContext(*ev);
      auto outcome = applyDetectionRules(*ev, ruleList);
      // Comes before the suppression test, so a rule that suppresses an event still has its hit
      // counted. The task gets its own copy of the ID because it may run after this iteration is
      // over.
      if (!outcome.RuleID.empty()) {
        // its own short task and context: the count must not hold up or fail the ingest
        repo.DB->Post([repo = repoHandle, ruleID = std::string(outcome.RuleID)] {
          repo->DetectionRules.IncrementHitCount(domain::Within(kRuleHitTimeout), ruleID);
        });
      }
      if (outcome.Suppressed) continue;
      // The category tests match substrings, so any category containing "process" is kept. An
      // event of category "network" with severity 1 and action 0 is dropped; severity 2 or any
      // nonzero action would keep it.
      bool keep = ev->Category.find("process") != std::string::npos ||
                  ev->Category.find("security") != std::string::npos || ev->Severity >= 2 || ev->Action != 0;
      if (!keep) continue;
      repository::TraceEventRow row = *ev;
      // The event carries its time as text, so the row's time is set separately.
      row.EventTime = parseTime(ev->Timestamp);
      rows.push_back(std::move(row));
    }
    counted(repo.EBPF.InsertTraceEvents(ctx, agentID, rows),
            "[ingest] trace events insert error (" + std::to_string(rows.size()) + "): ");
  }

  // 7. enforcement records, hits summed per policy before the store is touched
  if (!p.enforcement.empty()) {
    struct policyHit {
      std::string name;
      int64_t delta = 0;
    };
    // Five records of one policy become one increment of 5, under the name in the first of them.
    std::map<int64_t, policyHit> hits;
    std::vector<repository::EnforcementLogRow> rows;
    for (const auto& item : p.enforcement) {
      if (!item.is_object()) continue;
      reader r(item);
      auto row = readEnforcement(r, item);
      // Checked only once all fields are read, because the reader notes a failure instead of
      // stopping at it. A bad record is neither stored nor counted.
      if (!r.ok()) continue;
      // Records without a positive policy number are still logged, but there is no policy to count
      // them for.
      if (row.PolicyID > 0) {
        auto [it, fresh] = hits.try_emplace(row.PolicyID);
        if (fresh) it->second.name = row.PolicyName;
        ++it->second.delta;
      }
      rows.push_back(std::move(row));
    }
    (void)repo.EBPF.InsertEnforcementLog(ctx, agentID, rows);
    // Runs whether or not the log insert succeeded. Failures here are logged and do not make the
    // answer partial.
    for (const auto& [id, h] : hits) {
      if (auto st = repo.EBPF.IncrementTracePolicyHitCount(ctx, agentID, id, h.name, h.delta); !st)
        log::Printf("[ingest] trace policy hit count increment error: {}", st.error().message);
    }
  }

  // 8. hit counts the agent read from its maps
  if (p.ruleStats) updateRuleHitCounts(ctx, agentID, *p.ruleStats);

  if (lastErr) return tl::unexpected(*lastErr);
  return {};
}

// One text key for the three fields, such as 443/tcp/ingress. Reported and stored policies both go
// through it, so they match only when all three are equal.
std::string portKey(uint64_t port, const std::string& proto, const std::string& direction) {
  return std::to_string(port) + "/" + proto + "/" + direction;
}

// Sets the hit counts of the listed entries the agent reported; true when one changed.
bool applyIPHits(std::optional<std::vector<ebpf::BlocklistEntry>>& list, const std::vector<ipHit>& reported) {
  // With nothing reported or no list stored there is nothing to match, and the list stays as it
  // is.
  if (reported.empty() || !list) return false;
  std::map<std::string, uint64_t> counts;
  for (const auto& h : reported) counts[h.ip] = h.hits;  // a repeated address keeps its last count
  bool changed = false;
  for (auto& entry : *list) {
    auto c = counts.find(entry.IP);
    // Counts are set, not added: a stored 10 and a reported 3 give 3. Entries the agent did not
    // report keep theirs, and an equal count is no change.
    if (c == counts.end() || entry.HitCount == c->second) continue;
    entry.HitCount = static_cast<uint32_t>(c->second);
    changed = true;
  }
  return changed;
}

bool applyPortHits(std::optional<std::vector<ebpf::PortPolicyAPI>>& list, const std::vector<portHit>& reported) {
  if (reported.empty() || !list) return false;
  std::map<std::string, uint64_t> counts;
  // As with addresses, the last of several reports for one policy wins.
  for (const auto& h : reported) counts[portKey(h.port, h.proto, h.direction)] = h.hits;
  bool changed = false;
  for (auto& policy : *list) {
    auto c = counts.find(portKey(policy.Port, policy.Proto, policy.Direction));
    if (c == counts.end() || policy.HitCount == c->second) continue;
    policy.HitCount = c->second;
    changed = true;
  }
  return changed;
}

void ingester::updateRuleHitCounts(const domain::Context& ctx, const std::string& agentID,
                                   const ingestRuleStats& stats) {
  auto& repo = *repoHandle;
  // Under the agent's desired-state lock, so an operator's change in between is never lost;
  // not pushed. An agent without a row reads as empty and has no policies: nothing changes.
  auto st = changeState(repo, nullptr, ctx, agentID, "", [&](ebpfDesiredState& doc) {
    // The callback's result tells changeState whether the document changed. Reports that repeat
    // the stored counts give false.
    bool changed = applyIPHits(doc.Blocklist, stats.blocklist);
    // The call stands to the left of || on purpose. The other way round, a change in the blocklist
    // would short-circuit it and leave the allowlist counts unapplied.
    changed = applyIPHits(doc.Allowlist, stats.allowlist) || changed;
    changed = applyIPHits(doc.EgressBlocklist, stats.egressBlocklist) || changed;
    return applyPortHits(doc.PortPolicies, stats.portPolicies) || changed;
  });
  if (!st) {
    log::Printf("[ingest] hit count update error: {}", st.error().message);
    // Ends the whole update, so the trace policy counts below are not written either.
    return;
  }
  std::map<uint32_t, uint64_t> counts;
  for (const auto& h : stats.tracePolicies) {
    // Zero counts are left out, so they never overwrite a stored one. For addresses and ports a
    // reported zero is applied.
    if (h.hits == 0) continue;
    counts[static_cast<uint32_t>(h.policyID)] = h.hits;
  }
  if (counts.empty()) return;
  if (auto up = repo.EBPF.UpdateTracePolicyHitCounts(ctx, agentID, counts); !up)
    log::Printf("[ingest] trace policy hit count update error: {}", up.error().message);
}

// Compares the agent's own policy total with the store in the background, so the ingest does not
// wait for it. A status that is no object, or whose total cannot be read, starts nothing.
void ingester::maybeResyncPolicies(const std::string& agentID, const std::string& traceStatus) {
  auto status = json::parse(traceStatus, nullptr, false);
  if (!status.is_object()) return;
  int64_t total = 0;
  reader r(status);
  r.integer("policies_total", total);
  if (!r.ok()) return;
  // Claimed last, after each early return, so that no path leaves the agent marked without a task
  // to clear it.
  if (!startResync(agentID)) return;
  // Captures copies and not this, because the ingester lives on the stack of a call that may have
  // returned when the task runs.
  repoHandle->DB->Post([repo = repoHandle, pusher = pusher, agentID, total] {
    resyncPolicies(repo, pusher, agentID, total);
    // Placed here and not inside resyncPolicies, so that each of its early returns also clears the
    // mark.
    endResync(agentID);
  });
}

void ingester::resyncPolicies(std::shared_ptr<repository::Repository> repo, std::shared_ptr<GRPCPolicyPusher> pusher,
                              const std::string& agentID, int64_t reported) {
  auto ctx = domain::Within(kResyncTimeout);
  auto stored = repo->EBPF.CountTracePolicies(ctx, agentID);
  if (!stored) {
    log::Printf("[trace policy resync] count failed: {}", stored.error().message);
    return;
  }
  // Pushes only when the agent has fewer than the store: 12 stored and 9 reported go on, while 9
  // stored with 9 or 10 reported stop here.
  if (*stored <= 0 || *stored <= reported) return;
  // Read only once a push is due, for the project ID the push needs.
  auto agent = repo->EBPF.GetAgentByID(ctx, agentID);
  if (!agent) {
    log::Printf("[trace policy resync] agent lookup failed: {}", agent.error().message);
    return;
  }
  if (!pusher) {
    log::Printf("[trace policy resync] no gRPC server available for agent={}", agentID);
    return;
  }
  // The number logged is the shortfall, 3 for 12 stored and 9 reported. The push itself is given
  // only the agent and project, not which policies are lacking.
  log::Printf("[trace policy resync] pushing {} policies to agent={} via gRPC", *stored - reported, agentID);
  pusher->PushTracePoliciesViaGRPC(agentID, agent->ProjectID);
}

}  // namespace

// Entry for callers without a request. It leaves the project empty and the host unseen, so run
// sends the heartbeat itself and looks up what it needs. A decode error is returned before
// anything is written; later errors come from run.
Status IngestPayloadJSON(const domain::Context& ctx, std::shared_ptr<repository::Repository> repo,
                         const std::string& agentID, const std::string& hostID, std::string_view document) {
  auto payload = decodePayload(document);
  if (!payload) return tl::unexpected(payload.error().Wrap("decode payload"));
  ingester in{std::move(repo), nullptr};
  return in.run(ctx, ingestSender{agentID, hostID, "", false}, *payload);
}

// Answers 401 without an agent, 400 when the document does not decode, 207 when a counted write
// failed and 204 otherwise. Nothing is stored in the first two cases.
Status HostIngestHandler::Ingest(net::Ctx& c) {
  std::string agentID(c.Local("agent_id"));
  if (agentID.empty()) return ReplyError(c, 401, "agent not authenticated");
  auto payload = decodePayload(c.Body());
  if (!payload) return ReplyError(c, 400, "invalid payload: " + payload.error().message);
  ingester in{Repo->Repo, GRPCSrv};
  // the key's host is the agent's (the agent was found or made under it), seen by the key check
  ingestSender from{agentID, std::string(c.Local("host_id")), std::string(c.Local("project_id")), true};
  auto st = in.run(RequestContext(), from, *payload);
  // Comes before the status check because the facts may have been stored even though another write
  // failed and the answer is partial.
  if (in.factsStored) livenessStored(agentID);
  // The body is fixed text; the details of the failure are only in the log.
  if (!st) return c.SendJSON(207, R"({"status":"partial","message":"some data ingested with errors"})");
  return c.SendStatus(204);
}

}  // namespace quarn::api
