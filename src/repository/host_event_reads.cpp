// Read side of the host event store: the firewall rings, the rollup queries, the stored
// security and enforcement events, and the connection and bandwidth snapshots.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "repository/host_event_store_pg.h"
#include "repository/records_json.h"
#include "repository/sql.h"

namespace quarn::repository {
namespace {

// Row count for event, log and ring reads when the caller gives no positive limit.
// QueryFWFeatureTopIPsRange uses its own fallback of 20.
constexpr int64_t kDefaultLimit = 100;
// Bounds the rollup rows whose JSON is parsed in this process. If an agent writes one row per
// default 30-second sweep, that is 2,880 rows a day, so the cap reaches back about 3.5 days for
// one agent and about 8 hours for ten. Both users order by ts descending, so the oldest rows of
// the period are the ones left out.
constexpr int64_t kRollupRowCap = 10'000;

// Zero and negative limits select the fallback; a positive one passes through with no upper bound.
// With a fallback of 100, -5 gives 100 and 5000 stays 5000.
int64_t limitOrDefault(int64_t limit, int64_t fallback) { return limit <= 0 ? fallback : limit; }

// Ends at WHERE, so each caller appends its whole condition, the agent filter included.
// scanTraceRows reads the columns by position, 0 to 33, so the list and the scanner have to change
// together.
const char* const kSecuritySelect =
    "SELECT agent_id, event_time, pid, tid, ppid, uid, gid, event_type, event_name, category, severity, "
    "severity_name, comm, filename, args, flags, ret_val, detail, port, addr_family, addr, description, action, "
    "action_name, policy_id, parent_comm, grandparent_comm, container_id, container_image, container_name, "
    "is_container, is_privileged, k8s_pod, k8s_namespace FROM host_security_events WHERE ";

// Decodes the result of a kSecuritySelect query in row order. The try block sits inside the loop,
// so one bad row costs only itself, and the result can be shorter than the number of rows that
// matched.
std::vector<TraceEventRow> scanTraceRows(const pqxx::result& res) {
  std::vector<TraceEventRow> out;
  out.reserve(res.size());
  for (const auto& r : res) {
    try {
      TraceEventRow e;
      // Column 0 is agent_id, which is selected but not copied, so reading starts at 1.
      e.EventTime = AsTime(r[1]);
      e.PID = AsInt(r[2]);
      e.TID = AsInt(r[3]);
      e.PPID = AsInt(r[4]);
      e.UID = AsInt(r[5]);
      e.GID = AsInt(r[6]);
      e.EventType = AsInt(r[7]);
      e.EventName = AsText(r[8]);
      e.Category = AsText(r[9]);
      e.Severity = AsInt(r[10]);
      e.SeverityName = AsText(r[11]);
      e.Comm = AsText(r[12]);
      e.Filename = AsText(r[13]);
      e.Args = AsText(r[14]);
      e.Flags = AsInt(r[15]);
      e.RetVal = AsInt(r[16]);
      e.Detail = AsInt(r[17]);
      e.Port = AsInt(r[18]);
      e.AddrFamily = AsInt(r[19]);
      e.Addr = AsText(r[20]);
      e.Description = AsText(r[21]);
      e.Action = AsInt(r[22]);
      e.ActionName = AsText(r[23]);
      e.PolicyID = AsInt(r[24]);
      e.ParentComm = AsText(r[25]);
      e.GrandparentComm = AsText(r[26]);
      e.ContainerID = AsText(r[27]);
      e.ContainerImage = AsText(r[28]);
      e.ContainerName = AsText(r[29]);
      e.IsContainer = AsBool(r[30]);
      e.IsPrivileged = AsBool(r[31]);
      e.K8sPod = AsText(r[32]);
      e.K8sNamespace = AsText(r[33]);
      // Reached only after all the reads above succeeded, so a half-filled row never gets into the
      // result.
      out.push_back(std::move(e));
    } catch (const std::exception&) {
      // a row that does not decode is skipped
    }
  }
  return out;
}

// Counterpart of scanTraceRows for kEnforcementSelect, reading columns 0 to 13 by position. A row
// that throws is skipped in the same way.
std::vector<EnforcementLogRow> scanEnforcementRows(const pqxx::result& res) {
  std::vector<EnforcementLogRow> out;
  out.reserve(res.size());
  for (const auto& r : res) {
    try {
      EnforcementLogRow e;
      e.EventTime = AsTime(r[0]);
      e.RecordedAt = AsTime(r[1]);
      e.PolicyID = AsInt(r[2]);
      e.PolicyName = AsText(r[3]);
      e.Action = AsText(r[4]);
      e.Success = AsBool(r[5]);
      e.Mode = AsText(r[6]);
      e.FailureReason = AsText(r[7]);
      e.EventData = AsText(r[8]);
      // An empty string is not valid JSON, so a record without event data carries the JSON null
      // instead.
      if (e.EventData.empty()) e.EventData = "null";
      e.MITRETechniqueID = AsText(r[9]);
      e.MITRETechniqueName = AsText(r[10]);
      e.MITRETactic = AsText(r[11]);
      e.Severity = AsText(r[12]);
      e.Tags = AsText(r[13]);
      // Same reason as for EventData, but with an empty array, so that a reader of Tags still
      // finds a list.
      if (e.Tags.empty()) e.Tags = "[]";
      out.push_back(std::move(e));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// Already filters on the agent as $1, so callers continue with AND or ORDER BY and number their
// own placeholders from $2.
const char* const kEnforcementSelect =
    "SELECT event_time, recorded_at, policy_id, policy_name, action, success, mode, failure_reason, event_data, "
    "mitre_technique_id, mitre_technique_name, mitre_tactic, severity, tags FROM host_enforcement_events "
    "WHERE agent_id = $1";

// "ts > since" and "ts <= until" for the bounds above 0.
std::string rangeClause(Params& p, int64_t since, int64_t until) {
  std::string out;
  // The lower bound is exclusive and the upper one inclusive, so adjoining ranges share no row:
  // with 100 to 200 and then 200 to 300, a row at 200 counts only in the first.
  if (since > 0) out += " AND ts > to_timestamp(" + p.Add(since) + ")";
  if (until > 0) out += " AND ts <= to_timestamp(" + p.Add(until) + ")";
  return out;
}

// The period is measured back from the database's clock, not this process's. make_interval takes
// mins as a 32-bit integer, hence the cast; a number beyond that range makes the statement fail.
std::string minutesClause(Params& p, int64_t minutes) {
  return " AND ts >= now() - make_interval(mins => " + p.Add(minutes) + "::integer)";
}


int64_t jsonInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// Shared by the one-agent and the many-agent query. Sums without GROUP BY yield exactly one row
// even when nothing matches, so OneRow has its row, and COALESCE turns the NULL sum of no rows
// into 0.
Result<SeverityCounts> severityCounts(Pool& pool, const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                      int64_t minutes) {
  Params p;
  std::string sql =
      "SELECT COALESCE(SUM(sev_info),0), COALESCE(SUM(sev_low),0), COALESCE(SUM(sev_medium),0), "
      "COALESCE(SUM(sev_high),0), COALESCE(SUM(sev_critical),0) FROM host_sec_features WHERE agent_id = ANY(" +
      p.Add(agentIDs) + "::uuid[])";
  // At 0 or below no time condition is added, and the sums take in all stored rows of the agents.
  if (minutes > 0) sql += minutesClause(p, minutes);
  auto got = Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, sql, p));
    SeverityCounts out;
    // Same order as the five sums in the SELECT, because r[i] is filed under names[i]. Total is
    // built from them: 4, 3, 2, 1 and 0 give 10.
    const char* names[] = {"info", "low", "medium", "high", "critical"};
    for (int i = 0; i < 5; ++i) {
      out.Counts[names[i]] = AsInt(r[i]);
      out.Total += out.Counts[names[i]];
    }
    return out;
  });
  // The error is dropped here, and the caller gets a default-constructed value in its place.
  return got ? *got : SeverityCounts{};
}

// Reads one JSON column of the agent's row and hands the array elements to decode. A column name
// cannot be a bound parameter, so it is spliced into the SQL and must stay a literal in the code,
// as it is in both callers. A failed query is returned as an error, while content that is not a
// JSON array gives no rows.
template <class Row>
Result<std::vector<Row>> loadSnapshot(Pool& pool, const domain::Context& ctx, const char* column,
                                      const std::string& agentID, Row (*decode)(const nlohmann::json&)) {
  auto text = Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, std::string("SELECT ") + column + "::text FROM agents WHERE id = $1", agentID))[0]);
  });
  if (!text) return tl::unexpected(text.error());
  std::vector<Row> out;
  if (text->empty()) return out;
  // With exceptions switched off, bad text yields a discarded value, which the is_array test turns
  // into an empty result.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& item : doc) {
    // An array of two objects, a number and a third object gives two rows.
    if (!item.is_object()) break;  // the rows decoded so far
    out.push_back(decode(item));
  }
  return out;
}

// A missing key or a value of another type gives an empty string, where a plain get would throw.
std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text that ParseTimestamp rejects leaves the default TimePoint rather than failing the row.
TimePoint jsonTime(const nlohmann::json& j, const char* key) {
  auto t = ParseTimestamp(jsonText(j, key));
  return t ? *t : TimePoint{};
}

// The keys must be the ones that the JSON conversion behind saveSnapshot writes. A key that
// differs raises no error; its field just comes back as 0, empty or the default time.
EBPFConnectionRow decodeConnection(const nlohmann::json& j) {
  EBPFConnectionRow c;
  c.SrcIP = jsonText(j, "src_ip");
  c.DstIP = jsonText(j, "dst_ip");
  c.SrcPort = jsonInt(j, "src_port");
  c.DstPort = jsonInt(j, "dst_port");
  c.Proto = jsonText(j, "proto");
  c.State = jsonText(j, "state");
  c.FirstSeen = jsonTime(j, "first_seen");
  c.LastSeen = jsonTime(j, "last_seen");
  c.Packets = jsonInt(j, "packets");
  c.Bytes = jsonInt(j, "bytes");
  return c;
}

// Bound to the stored keys in the same way as decodeConnection. The rates go through jsonInt too,
// so a fractional rate loses its fraction.
EBPFBandwidthRow decodeBandwidth(const nlohmann::json& j) {
  EBPFBandwidthRow b;
  b.IP = jsonText(j, "ip");
  b.IngressBytes = jsonInt(j, "ingress_bytes");
  b.EgressBytes = jsonInt(j, "egress_bytes");
  b.IngressPackets = jsonInt(j, "ingress_packets");
  b.EgressPackets = jsonInt(j, "egress_packets");
  b.IngressBPS = jsonInt(j, "ingress_bps");
  b.EgressBPS = jsonInt(j, "egress_bps");
  return b;
}

// Replaces the whole column, so only the latest list is kept, and an empty vector is stored as an
// empty JSON array. Both snapshots set the same last_state_at, which therefore does not tell which
// of them was saved.
template <class Row>
Status saveSnapshot(Pool& pool, const domain::Context& ctx, const char* column, const std::string& agentID,
                    const std::vector<Row>& rows) {
  std::string doc;
  try {
    // dump throws on strings that are not valid UTF-8. Catching that here gives a failed Status
    // before any statement runs, so the stored snapshot stays as it was.
    doc = nlohmann::json(rows).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("encode snapshot: ") + e.what());
  }
  return Statement(pool, ctx,
                   std::string("UPDATE agents SET ") + column + " = $2::json, last_state_at = now() WHERE id = $1",
                   agentID, doc);
}

}  // namespace

// The answer for an empty agent list or a failed read. Its eight keys are the ones a successful
// QueryFWFeatureDropsSummaryRange fills, so a new reason has to be added in both places.
DropsSummary ZeroDropsSummary() {
  return {{"blocklist", 0}, {"syn_flood", 0},   {"rate_limit", 0}, {"geo_block", 0},
          {"port_scan", 0}, {"port_policy", 0}, {"egress", 0},     {"other", 0}};
}

// ---- rings ----

std::vector<fwEventInMem> PostgresHostEventStore::RecentFirewallEventsSince(const std::string& agentID,
                                                                            int64_t sinceUnix, int64_t limit) {
  // Find rather than LoadOrStore: a question about an unknown agent must not leave a lasting entry
  // in the map. The shared pointer keeps the ring alive during the read.
  auto ring = recentFwEvents.Find(agentID);
  if (!ring) return {};
  return ring->since(sinceUnix, limit);
}

std::vector<fwEventInMem> PostgresHostEventStore::RecentFirewallEventsAll(const std::string& agentID, int64_t limit) {
  return RecentFirewallEventsSince(agentID, 0, limit);
}

// Merges whole rings, sorts, and only then cuts, because the newest events may all belong to one
// agent. With limit 3, rings holding times 9, 5 and 8, 7 give 9, 8, 7. An ID listed twice
// contributes its events twice.
std::vector<fwEventInMem> PostgresHostEventStore::RecentFirewallEventsMultiRing(
    const std::vector<std::string>& agentIDs, int64_t limit) {
  std::vector<fwEventInMem> out;
  for (const auto& id : agentIDs) {
    // For a single ring a limit of 0 means all of it; the caller's limit, where 0 means 100,
    // applies after the merge.
    auto some = RecentFirewallEventsSince(id, 0, 0);
    out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  // Stable, so events of equal time keep the order of agentIDs and, within one agent, the order
  // its ring returned.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Ts > b.Ts; });
  limit = limitOrDefault(limit, kDefaultLimit);
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// ---- snapshots ----

Status PostgresHostEventStore::SaveConnectionsSnapshot(const domain::Context& ctx, const std::string& agentID,
                                                       const std::vector<EBPFConnectionRow>& rows) {
  return saveSnapshot(*pool, ctx, "last_connections_json", agentID, rows);
}

Result<std::vector<EBPFConnectionRow>> PostgresHostEventStore::LoadConnectionsSnapshot(const domain::Context& ctx,
                                                                                       const std::string& agentID) {
  return loadSnapshot<EBPFConnectionRow>(*pool, ctx, "last_connections_json", agentID, decodeConnection);
}

Status PostgresHostEventStore::SaveBandwidthSnapshot(const domain::Context& ctx, const std::string& agentID,
                                                     const std::vector<EBPFBandwidthRow>& rows) {
  return saveSnapshot(*pool, ctx, "last_bandwidth_json", agentID, rows);
}

Result<std::vector<EBPFBandwidthRow>> PostgresHostEventStore::LoadBandwidthSnapshot(const domain::Context& ctx,
                                                                                    const std::string& agentID) {
  return loadSnapshot<EBPFBandwidthRow>(*pool, ctx, "last_bandwidth_json", agentID, decodeBandwidth);
}

// ---- stored security events ----

Result<std::vector<TraceEventRow>> PostgresHostEventStore::QuerySecurityEvents(const domain::Context& ctx,
                                                                               const std::string& agentID,
                                                                               int64_t limit) {
  // A failed query reaches the caller as an error, unlike in the rollup reads further down.
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    return scanTraceRows(Exec(tx, std::string(kSecuritySelect) + "agent_id = $1 ORDER BY event_time DESC LIMIT $2",
                              agentID, limitOrDefault(limit, kDefaultLimit)));
  });
}

Result<std::vector<TraceEventRow>> PostgresHostEventStore::QuerySecurityEventsByCategory(const domain::Context& ctx,
                                                                                         const std::string& agentID,
                                                                                         const std::string& category,
                                                                                         int64_t limit) {
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    // The category filter applies before LIMIT, so newer events of other categories do not use up
    // the limit.
    return scanTraceRows(
        Exec(tx, std::string(kSecuritySelect) + "agent_id = $1 AND category = $2 ORDER BY event_time DESC LIMIT $3",
             agentID, category, limitOrDefault(limit, kDefaultLimit)));
  });
}

Result<std::vector<TraceEventRow>> PostgresHostEventStore::QuerySecurityEventsSince(const domain::Context& ctx,
                                                                                    const std::string& agentID,
                                                                                    TimePoint since, int64_t limit,
                                                                                    int64_t minSeverity) {
  // Params hands out a placeholder with each value, which suits the optional severity condition:
  // the limit is the third value without it and the fourth with it.
  Params p;
  // Strictly later than since, so a caller that passes the time of the newest row it holds does
  // not get that row again.
  std::string sql = std::string(kSecuritySelect) + "agent_id = " + p.Add(agentID) + " AND event_time > " +
                    p.Add(since) + "::timestamptz";
  if (minSeverity > 0) sql += " AND severity >= " + p.Add(minSeverity);
  sql += " ORDER BY event_time DESC LIMIT " + p.Add(limitOrDefault(limit, kDefaultLimit));
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) { return scanTraceRows(Exec(tx, sql, p)); });
}

Result<std::vector<TraceEventRow>> PostgresHostEventStore::QuerySecurityEventsMulti(
    const domain::Context& ctx, const std::vector<std::string>& agentIDs, int64_t minSeverity, int64_t limit) {
  // With no agents nothing can match, so the database is not asked.
  if (agentIDs.empty()) return std::vector<TraceEventRow>();
  Params p;
  // The IDs travel as one array parameter, whatever their number. One ID that is not a valid uuid
  // makes the cast, and with it the whole query, fail.
  std::string sql = std::string(kSecuritySelect) + "agent_id = ANY(" + p.Add(agentIDs) + "::uuid[])";
  if (minSeverity > 0) sql += " AND severity >= " + p.Add(minSeverity);
  // One limit covers all agents together, so a busy agent can fill it and leave no room for quiet
  // ones.
  sql += " ORDER BY event_time DESC LIMIT " + p.Add(limitOrDefault(limit, kDefaultLimit));
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) { return scanTraceRows(Exec(tx, sql, p)); });
}

// ---- security rollups ----

Result<SeverityCounts> PostgresHostEventStore::QuerySecFeatureSeverityCounts(const domain::Context& ctx,
                                                                             const std::string& agentID,
                                                                             int64_t minutes) {
  // A one-element list lets the single agent share the SQL of the multi-agent query.
  return severityCounts(*pool, ctx, {agentID}, minutes);
}

Result<SeverityCounts> PostgresHostEventStore::QuerySecFeatureSeverityCountsMulti(
    const domain::Context& ctx, const std::vector<std::string>& agentIDs, int64_t minutes) {
  if (agentIDs.empty()) return SeverityCounts{};
  return severityCounts(*pool, ctx, agentIDs, minutes);
}

// Adds the per-window counters key by key in this process: rows with file 3 and with file 2, net 1
// give file 5 and net 1. Only the newest kRollupRowCap rows take part.
Result<std::map<std::string, int64_t>> PostgresHostEventStore::QuerySecFeatureCategoriesMulti(
    const domain::Context& ctx, const std::vector<std::string>& agentIDs, int64_t minutes) {
  std::map<std::string, int64_t> out;
  if (agentIDs.empty()) return out;
  Params p;
  std::string sql = "SELECT cat_counts::text FROM host_sec_features WHERE agent_id = ANY(" + p.Add(agentIDs) +
                    "::uuid[])";
  if (minutes > 0) sql += minutesClause(p, minutes);
  sql += " ORDER BY ts DESC LIMIT " + p.Add(kRollupRowCap);
  (void)pool->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    for (const auto& r : Exec(tx, sql, p)) {
      auto doc = nlohmann::json::parse(AsText(r[0]), nullptr, false);
      // Text that does not parse, or is no JSON object, is passed over and the next row is read.
      if (!doc.is_object()) continue;
      for (const auto& [k, v] : doc.items()) {
        // Fractional and non-numeric values are left out of the sums.
        if (v.is_number_integer()) out[k] += v.get<int64_t>();
      }
    }
  });
  return out;
}

// ---- stored enforcement records ----

Result<std::vector<EnforcementLogRow>> PostgresHostEventStore::QueryEnforcementLog(const domain::Context& ctx,
                                                                                   const std::string& agentID,
                                                                                   int64_t limit) {
  // Ordered by event_time, not recorded_at, so a record stored late still sorts by the time of its
  // event.
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    return scanEnforcementRows(Exec(tx, std::string(kEnforcementSelect) + " ORDER BY event_time DESC LIMIT $2",
                                    agentID, limitOrDefault(limit, kDefaultLimit)));
  });
}

Result<std::vector<EnforcementLogRow>> PostgresHostEventStore::QueryEnforcementLogSince(const domain::Context& ctx,
                                                                                        const std::string& agentID,
                                                                                        TimePoint since,
                                                                                        int64_t limit) {
  return Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    return scanEnforcementRows(
        Exec(tx,
             std::string(kEnforcementSelect) + " AND event_time > $2::timestamptz ORDER BY event_time DESC LIMIT $3",
             agentID, since, limitOrDefault(limit, kDefaultLimit)));
  });
}

// ---- firewall rollups ----

Result<DropsSummary> PostgresHostEventStore::QueryFWFeatureDropsSummaryRange(const domain::Context& ctx,
                                                                             const std::vector<std::string>& agentIDs,
                                                                             int64_t since, int64_t until) {
  auto out = ZeroDropsSummary();
  if (agentIDs.empty()) return out;
  Params p;
  std::string sql =
      "SELECT COALESCE(SUM(r_blocklist),0), COALESCE(SUM(r_syn_flood),0), COALESCE(SUM(r_rate_limit),0), "
      "COALESCE(SUM(r_geo_block),0), COALESCE(SUM(r_port_scan),0), COALESCE(SUM(r_port_policy),0), "
      "COALESCE(SUM(r_egress),0), COALESCE(SUM(r_other),0) FROM host_fw_features WHERE agent_id = ANY(" +
      p.Add(agentIDs) + "::uuid[])" + rangeClause(p, since, until);
  auto got = Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, sql, p));
    DropsSummary d;
    // Follows the order of the sums in the SELECT, as the index alone ties a reason to its column:
    // r[1] is syn_flood in both.
    const char* keys[] = {"blocklist", "syn_flood", "rate_limit", "geo_block",
                          "port_scan", "port_policy", "egress",     "other"};
    for (int i = 0; i < 8; ++i) d[keys[i]] = AsInt(r[i]);
    return d;
  });
  return got ? *got : out;
}

// Adds the drops of all listed agents per stored peak_hour: rows at hour 14 with 200 and 50 drops
// give 250 at index 14. Hours without rows stay 0.
Result<PeakHours> PostgresHostEventStore::QueryFWFeaturePeakHours(const domain::Context& ctx,
                                                                  const std::vector<std::string>& agentIDs,
                                                                  int64_t since) {
  PeakHours out{};
  if (agentIDs.empty()) return out;
  Params p;
  std::string sql = "SELECT peak_hour, SUM(drop_count) FROM host_fw_features WHERE agent_id = ANY(" +
                    p.Add(agentIDs) + "::uuid[])" + rangeClause(p, since, 0) + " GROUP BY peak_hour";
  // Filled inside the callback but returned only if the run succeeded, so a read that breaks off
  // halfway gives zeros, not partial sums.
  PeakHours hours{};
  auto st = pool->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    for (const auto& r : Exec(tx, sql, p)) {
      try {
        int64_t h = AsInt(r[0]);
        // Keeps the array index within 0 to 23. Plain assignment is enough, since GROUP BY yields
        // one row per hour.
        if (h >= 0 && h < 24) hours[static_cast<size_t>(h)] = AsInt(r[1]);
      } catch (const std::exception&) {
      }
    }
  });
  return st ? hours : out;
}

// Merges the stored per-window lists by address, then sorts and cuts. Each list holds at most 20
// addresses, so one that missed a window's list adds nothing for that window, and its total here
// can be below the real number.
Result<std::vector<FirewallTopIPEntry>> PostgresHostEventStore::QueryFWFeatureTopIPsRange(
    const domain::Context& ctx, const std::vector<std::string>& agentIDs, int64_t since, int64_t limit) {
  limit = limitOrDefault(limit, 20);
  std::vector<FirewallTopIPEntry> out;
  if (agentIDs.empty()) return out;
  Params p;
  std::string sql = "SELECT top_src_ips::text FROM host_fw_features WHERE agent_id = ANY(" + p.Add(agentIDs) +
                    "::uuid[])" + rangeClause(p, since, 0) + " ORDER BY ts DESC LIMIT " + p.Add(kRollupRowCap);
  std::map<std::string, FirewallTopIPEntry> merged;
  auto st = pool->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    for (const auto& r : Exec(tx, sql, p)) {
      auto doc = nlohmann::json::parse(AsText(r[0]), nullptr, false);
      if (!doc.is_array()) continue;
      for (const auto& item : doc) {
        if (!item.is_object()) continue;
        std::string ip = jsonText(item, "ip");
        // Without an address there is no key to merge on.
        if (ip.empty()) continue;
        auto& e = merged[ip];
        e.SrcIP = ip;
        e.Blocklist += jsonInt(item, "blocklist");
        e.RateLimit += jsonInt(item, "rate_limit");
        e.SynFlood += jsonInt(item, "syn_flood");
        e.GeoBlock += jsonInt(item, "geo_block");
        e.PortScan += jsonInt(item, "port_scan");
        e.PortPolicy += jsonInt(item, "port_policy");
        // Egress drops are added to Other here, whereas the drops summary keeps them under their
        // own key.
        e.Other += jsonInt(item, "other") + jsonInt(item, "egress");
        // Comes from the stored total and is not recomputed from the reasons above.
        e.Total += jsonInt(item, "total");
      }
    }
  });
  // After a failed run merged may hold part of the rows, so it is not used.
  if (!st) return out;
  for (auto& [ip, e] : merged) out.push_back(std::move(e));
  // Equal totals keep the map's order, which is ascending by address text.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Total > b.Total; });
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// Adds up the unique_src counts of the rollup rows. Uniqueness holds within one row only: an
// address seen in three windows, or by three agents in one, adds 3.
Result<int64_t> PostgresHostEventStore::QueryFWFeatureUniqueIPCount(const domain::Context& ctx,
                                                                    const std::vector<std::string>& agentIDs,
                                                                    int64_t since) {
  if (agentIDs.empty()) return int64_t{0};
  Params p;
  std::string sql = "SELECT COALESCE(SUM(unique_src),0) FROM host_fw_features WHERE agent_id = ANY(" +
                    p.Add(agentIDs) + "::uuid[])" + rangeClause(p, since, 0);
  auto got = Query(*pool, ctx, [&](pqxx::transaction_base& tx) { return AsInt(OneRow(Exec(tx, sql, p))[0]); });
  return got ? *got : 0;
}

// The time condition is added for whatever value minutes has, so 0 does not select all rows as it
// does in severityCounts.
Result<int64_t> PostgresHostEventStore::CountFWFeatureDropsSince(const domain::Context& ctx,
                                                                 const std::vector<std::string>& agentIDs,
                                                                 int64_t minutes) {
  if (agentIDs.empty()) return int64_t{0};
  Params p;
  std::string sql = "SELECT COALESCE(SUM(drop_count),0) FROM host_fw_features WHERE agent_id = ANY(" +
                    p.Add(agentIDs) + "::uuid[])" + minutesClause(p, minutes);
  auto got = Query(*pool, ctx, [&](pqxx::transaction_base& tx) { return AsInt(OneRow(Exec(tx, sql, p))[0]); });
  return got ? *got : 0;
}

}  // namespace quarn::repository
