// Reads of the telemetry agents reported: snapshots from the agents' rows, everything else
// from the host event store and the trace event cache, and sums over several agents.
#include <future>

#include <nlohmann/json.hpp>

#include "repository/records_json.h"
#include "repository/ebpf_repo.h"
#include "repository/sql.h"

namespace quarn::repository {

namespace {

// Converts one in-memory firewall event into the row type the readers return. The fields go across
// unchanged except the time.
EBPFEventRow toEventRow(const fwEventInMem& e) {
  EBPFEventRow r;
  r.SrcIP = e.SrcIP;
  r.DstIP = e.DstIP;
  r.SrcPort = e.SrcPort;
  r.DstPort = e.DstPort;
  r.Proto = e.Proto;
  r.Action = e.Action;
  r.Reason = e.Reason;
  r.TCPFlags = e.TCPFlags;
  r.PktLen = e.PktLen;
  r.RuleID = e.RuleID;
  // Ts counts whole seconds since the epoch, so rows made here carry no fraction of a second.
  r.EventTime = TimePoint(std::chrono::seconds(e.Ts));
  return r;
}

// Keeps the order the store answered in; nothing is sorted or filtered here.
std::vector<EBPFEventRow> toEventRows(const std::vector<fwEventInMem>& events) {
  std::vector<EBPFEventRow> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(toEventRow(e));
  return out;
}

// One agent's trace statistics as far as the sum reads them; none when the document does not
// decode.
struct TraceStatsSum {
  // The same type serves as the decoded document of one agent and as the running total in
  // AggregateTraceStats, so each number has to start at zero.
  int64_t TotalEvents = 0;
  std::map<std::string, int64_t> EventCounts, BySeverity, ByCategory;
  int64_t BufferUsed = 0, BufferTotal = 0, UptimeMs = 0;
};

// Reads one integer leniently about absence and strictly about type: a missing or null key gives 0
// and succeeds, while a string or a float such as 3.0 fails and leaves out untouched. The caller
// drops the whole document on a failure.
bool readCount(const nlohmann::json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    out = 0;
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Follows the same rule as readCount for an object of counters: absent or null is an empty map,
// anything else that is not an object fails. One value that is not an integer fails the whole
// object, and out may then hold the entries read before it, so it must not be used after false.
bool readCounts(const nlohmann::json& doc, const char* key, std::map<std::string, int64_t>& out) {
  out.clear();
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_number_integer()) return false;
    out[k] = v.get<int64_t>();
  }
  return true;
}

std::optional<TraceStatsSum> decodeTraceStats(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing. That
  // value is not an object, so the next check covers broken JSON as well as arrays, numbers and a
  // plain null.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  TraceStatsSum s;
  // All or nothing: the first field of the wrong type stops the chain and rejects the document, so
  // an agent is never added to a sum with only part of its counters.
  if (!readCount(doc, "total_events", s.TotalEvents) || !readCount(doc, "buffer_used", s.BufferUsed) ||
      !readCount(doc, "buffer_total", s.BufferTotal) || !readCount(doc, "uptime_ms", s.UptimeMs) ||
      !readCounts(doc, "event_counts", s.EventCounts) || !readCounts(doc, "by_severity", s.BySeverity) ||
      !readCounts(doc, "by_category", s.ByCategory)) {
    return std::nullopt;
  }
  return s;
}

// A key not yet in the total starts at 0 through operator[]. Adding {a: 3, b: 1} to {a: 2} leaves
// {a: 5, b: 1}.
void addCounts(std::map<std::string, int64_t>& into, const std::map<std::string, int64_t>& from) {
  for (const auto& [k, v] : from) into[k] += v;
}

nlohmann::json countsObject(const std::map<std::string, int64_t>& counts) {
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed
  // value would be written as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : counts) j[k] = v;
  return j;
}

}  // namespace

// Shared read behind LatestStatus and LatestTraceStats. The column name is joined into the SQL
// because a name cannot be bound as a parameter, so callers must pass fixed column names, as both
// do; only the agent id is bound.
Result<StoredDocument> EBPFRepo::latestDocument(const domain::Context& ctx, const std::string& column,
                                                const std::string& agentID) {
  // Taken before the query as the fallback time for a row whose last_state_at is null. Both kinds
  // of document share that one column, so At does not tell which of them was written last.
  TimePoint at = now();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // OneRow turns an unknown agent into the no-rows error. An agent that exists but has nothing
    // in the column still succeeds, with an empty Document.
    auto r = OneRow(Exec(tx, "SELECT " + column + "::text, last_state_at FROM agents WHERE id = $1", agentID));
    return StoredDocument{AsText(r[0]), AsOptTime(r[1]).value_or(at)};
  });
}

// Reads one column for many agents in a single statement, keyed by agent id. Agents that do not
// exist or have no document are simply missing from the map, so callers must look ids up rather
// than expect an entry for each. As in latestDocument, the column has to be a fixed name.
Result<std::map<std::string, std::string>> EBPFRepo::batchDocuments(const domain::Context& ctx,
                                                                   const std::string& column,
                                                                   const std::vector<std::string>& agentIDs) {
  // No ids means no matches, so the pool is not used at all.
  if (agentIDs.empty()) return std::map<std::string, std::string>();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::map<std::string, std::string> out;
    for (const auto& r : Exec(tx,
                              "SELECT id::text, " + column + "::text FROM agents WHERE id = ANY($1::uuid[]) AND " +
                                  column + " IS NOT NULL",
                              agentIDs)) {
      std::string doc = AsText(r[1]);
      if (!doc.empty()) out[AsText(r[0])] = std::move(doc);
    }
    return out;
  });
}

Result<StoredDocument> EBPFRepo::LatestStatus(const domain::Context& ctx, const std::string& agentID) {
  return latestDocument(ctx, "last_status_json", agentID);
}

Result<std::map<std::string, std::string>> EBPFRepo::BatchLatestStatus(const domain::Context& ctx,
                                                                      const std::vector<std::string>& agentIDs) {
  return batchDocuments(ctx, "last_status_json", agentIDs);
}

Result<StoredDocument> EBPFRepo::LatestTraceStats(const domain::Context& ctx, const std::string& agentID) {
  return latestDocument(ctx, "last_trace_stats_json", agentID);
}

Result<std::map<std::string, std::string>> EBPFRepo::BatchLatestTraceStats(const domain::Context& ctx,
                                                                          const std::vector<std::string>& agentIDs) {
  return batchDocuments(ctx, "last_trace_stats_json", agentIDs);
}

// Asks the event store first and the agent's row second. InsertMetrics hands the column to a
// background writer, so the row can be behind the newest metrics; it answers when there is no
// store or the store has nothing for this agent.
Result<EBPFMetricsRow> EBPFRepo::LatestMetrics(const domain::Context& ctx, const std::string& agentID) {
  if (events_) {
    if (auto m = events_->GetLatestMetrics(agentID)) return *m;
  }
  auto doc = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT last_metrics_json::text FROM agents WHERE id = $1", agentID))[0]);
  });
  // An unknown agent, an empty column and a failed query all end in the same no-rows error, so
  // callers see one "no metrics" outcome. Text that is present but does not decode gives the error
  // of DecodeMetrics instead.
  if (!doc || doc->empty()) return Fail(NoRowsError());
  return DecodeMetrics(*doc);
}

// The result type has no room for an error: without an attached store the answer is an empty list,
// the same as for an agent without events.
std::vector<EBPFEventRow> EBPFRepo::RecentEvents(const domain::Context&, const std::string& agentID, int64_t limit) {
  if (!events_) return {};
  return toEventRows(events_->RecentFirewallEventsAll(agentID, limit));
}

std::vector<EBPFEventRow> EBPFRepo::RecentEventsSince(const domain::Context&, const std::string& agentID,
                                                      TimePoint since, int64_t limit) {
  if (!events_) return {};
  // The store is asked in whole seconds, and floor always rounds towards the earlier second: a
  // since of 10.7 s is sent as 10. Rounding up would move the start past events stamped with
  // second 10.
  auto sinceUnix = std::chrono::floor<std::chrono::seconds>(since.time_since_epoch()).count();
  return toEventRows(events_->RecentFirewallEventsSince(agentID, sinceUnix, limit));
}

std::vector<EBPFEventRow> EBPFRepo::RecentEventsMulti(const domain::Context&, const std::vector<std::string>& agentIDs,
                                                      int64_t limit) {
  if (!events_ || agentIDs.empty()) return {};
  return toEventRows(events_->RecentFirewallEventsMultiRing(agentIDs, limit));
}

Result<std::vector<EBPFConnectionRow>> EBPFRepo::ListConnections(const domain::Context& ctx,
                                                                 const std::string& agentID, int64_t) {
  if (!events_) return std::vector<EBPFConnectionRow>();
  // The snapshot comes back whole, which is why the limit parameter has no name here.
  return events_->LoadConnectionsSnapshot(ctx, agentID);
}

Result<std::vector<EBPFBandwidthRow>> EBPFRepo::ListBandwidth(const domain::Context& ctx, const std::string& agentID,
                                                              int64_t) {
  if (!events_) return std::vector<EBPFBandwidthRow>();
  return events_->LoadBandwidthSnapshot(ctx, agentID);
}

Result<std::vector<TraceEventRow>> EBPFRepo::RecentTraceEvents(const domain::Context& ctx, const std::string& agentID,
                                                               int64_t limit) {
  // Found decides, not whether Rows is empty: a cache answer with no rows is still final and the
  // store is not asked. The move is needed because Rows is a member of cached and would otherwise
  // be copied into the result.
  if (auto cached = traces_.recent(agentID, limit); cached.Found) return std::move(cached.Rows);
  if (!events_) return std::vector<TraceEventRow>();
  return events_->QuerySecurityEvents(ctx, agentID, limit);
}

// Goes straight to the store without trying the cache, unlike RecentTraceEvents.
Result<std::vector<TraceEventRow>> EBPFRepo::RecentTraceEventsByCategory(const domain::Context& ctx,
                                                                         const std::string& agentID,
                                                                         const std::string& category, int64_t limit) {
  if (!events_) return std::vector<TraceEventRow>();
  return events_->QuerySecurityEventsByCategory(ctx, agentID, category, limit);
}

Result<std::vector<TraceEventRow>> EBPFRepo::RecentTraceEventsSince(const domain::Context& ctx,
                                                                    const std::string& agentID, TimePoint since,
                                                                    int64_t limit,
                                                                    std::optional<int64_t> minSeverity) {
  // No minimum and an explicit minimum of 0 are treated alike from here on.
  int64_t minimum = minSeverity.value_or(0);
  // The cache lookup takes no severity, so its rows could include events below the minimum. Any
  // minimum other than 0 therefore skips the cache and lets the store filter.
  if (minimum == 0) {
    if (auto cached = traces_.since(agentID, since, limit); cached.Found) return std::move(cached.Rows);
  }
  if (!events_) return std::vector<TraceEventRow>();
  return events_->QuerySecurityEventsSince(ctx, agentID, since, limit, minimum);
}

Result<std::vector<TraceEventRow>> EBPFRepo::RecentTraceEventsMulti(const domain::Context& ctx,
                                                                    const std::vector<std::string>& agentIDs,
                                                                    int64_t minSeverity, int64_t limit) {
  if (!events_ || agentIDs.empty()) return std::vector<TraceEventRow>();
  return events_->QuerySecurityEventsMulti(ctx, agentIDs, minSeverity, limit);
}

Result<SeverityCounts> EBPFRepo::AdjustedSeverityStats(const domain::Context& ctx, const std::string& agentID,
                                                       int64_t minutes) {
  // Without a store the counts are a default SeverityCounts and the call succeeds, so callers need
  // no special case for it.
  if (!events_) return SeverityCounts{};
  return events_->QuerySecFeatureSeverityCounts(ctx, agentID, minutes);
}

Result<std::vector<EnforcementLogRow>> EBPFRepo::RecentEnforcementLog(const domain::Context& ctx,
                                                                      const std::string& agentID, int64_t limit) {
  if (!events_) return std::vector<EnforcementLogRow>();
  return events_->QueryEnforcementLog(ctx, agentID, limit);
}

Result<std::vector<EnforcementLogRow>> EBPFRepo::RecentEnforcementLogSince(const domain::Context& ctx,
                                                                           const std::string& agentID,
                                                                           TimePoint since, int64_t limit) {
  if (!events_) return std::vector<EnforcementLogRow>();
  return events_->QueryEnforcementLogSince(ctx, agentID, since, limit);
}

// Sums the metrics documents kept in the agents' rows. It does not ask the event store as
// LatestMetrics does, so it can trail that method until the background writer has stored the
// newest documents.
Result<std::optional<EBPFMetricsRow>> EBPFRepo::AggregateMetrics(const domain::Context& ctx,
                                                                 const std::vector<std::string>& agentIDs) {
  if (agentIDs.empty()) return std::optional<EBPFMetricsRow>();
  auto docs = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : Exec(tx,
                              "SELECT last_metrics_json::text FROM agents WHERE id = ANY($1::uuid[]) "
                              "AND last_metrics_json IS NOT NULL",
                              agentIDs)) {
      out.push_back(AsText(r[0]));
    }
    return out;
  });
  // A failed query is reported as no metrics, not as an error, so callers handle it like an empty
  // list of agents.
  if (!docs) return std::optional<EBPFMetricsRow>();
  EBPFMetricsRow sum;
  int64_t rows = 0;
  for (const auto& doc : *docs) {
    if (doc.empty()) continue;
    auto m = DecodeMetrics(doc);
    // A document that does not decode leaves out only its own agent; the others are still summed.
    if (!m) continue;
    sum.RxPackets += m->RxPackets;
    sum.RxBytes += m->RxBytes;
    sum.TxPackets += m->TxPackets;
    sum.TxBytes += m->TxBytes;
    sum.DroppedPackets += m->DroppedPackets;
    sum.DroppedBytes += m->DroppedBytes;
    sum.RatelimitedPackets += m->RatelimitedPackets;
    sum.SynfloodDrops += m->SynfloodDrops;
    sum.BlocklistDrops += m->BlocklistDrops;
    sum.AllowlistPasses += m->AllowlistPasses;
    sum.GeoblockDrops += m->GeoblockDrops;
    sum.ConntrackEntries += m->ConntrackEntries;
    sum.PortScanDrops += m->PortScanDrops;
    sum.PortPolicyDrops += m->PortPolicyDrops;
    sum.EgressIPDrops += m->EgressIPDrops;
    sum.PPS += m->PPS;
    sum.BPS += m->BPS;
    // The total carries the time of its newest part, so older documents may be included under a
    // recent time.
    if (m->RecordedAt > sum.RecordedAt) sum.RecordedAt = m->RecordedAt;
    // Counts the documents that decoded, which keeps "no agent has metrics" apart from agents
    // whose counters are all zero.
    ++rows;
  }
  if (rows == 0) return std::optional<EBPFMetricsRow>();
  // Percentages do not add up: the rate is worked out again from the summed counters, the way
  // each agent works out its own (dropped over packets seen either way).
  if (double seen = static_cast<double>(sum.RxPackets) + static_cast<double>(sum.TxPackets); seen > 0) {
    // With 10 dropped of 1000 packets on one agent and 50 of 100 on another, the result is 60 /
    // 1100, about 5.45 percent; averaging 1 and 50 would give 25.5. When no packets were seen the
    // division is skipped and the field keeps its initial value.
    sum.DropRatePct = static_cast<float>(static_cast<double>(sum.DroppedPackets) / seen * 100);
  }
  return std::optional<EBPFMetricsRow>(sum);
}

// Sums the latest trace statistics of the listed agents into one JSON document. No agents, a
// failed read and no document that decodes all give "{}" as a success, so the error side is not
// used here.
Result<std::string> EBPFRepo::AggregateTraceStats(const domain::Context& ctx,
                                                  const std::vector<std::string>& agentIDs) {
  if (agentIDs.empty()) return std::string("{}");
  auto docs = BatchLatestTraceStats(ctx, agentIDs);
  if (!docs) return std::string("{}");
  TraceStatsSum sum;
  bool any = false;
  for (const auto& [id, text] : *docs) {
    auto s = decodeTraceStats(text);
    if (!s) continue;
    any = true;
    sum.TotalEvents += s->TotalEvents;
    sum.BufferUsed += s->BufferUsed;
    sum.BufferTotal += s->BufferTotal;
    // Uptimes run side by side, so the longest one is taken: agents up for 5000 and 8000 ms give
    // 8000, not 13000.
    sum.UptimeMs = std::max(sum.UptimeMs, s->UptimeMs);
    addCounts(sum.EventCounts, s->EventCounts);
    addCounts(sum.BySeverity, s->BySeverity);
    addCounts(sum.ByCategory, s->ByCategory);
  }
  if (!any) return std::string("{}");
  // ordered_json writes the top-level keys in the order they are assigned below. The nested count
  // objects are built from sorted maps.
  nlohmann::ordered_json out;
  out["total_events"] = sum.TotalEvents;
  out["event_counts"] = countsObject(sum.EventCounts);
  out["by_severity"] = countsObject(sum.BySeverity);
  out["by_category"] = countsObject(sum.ByCategory);
  out["buffer_used"] = sum.BufferUsed;
  out["buffer_total"] = sum.BufferTotal;
  out["uptime_ms"] = sum.UptimeMs;
  return out.dump();
}

// Answers from the event store for the last minutes when it can, and otherwise falls back to the
// stored snapshots. Those are not limited to the window, so the fallback, also used for minutes of
// 0 or less, can report larger totals than the window holds.
Result<std::string> EBPFRepo::AggregateTraceStatsSince(const domain::Context& ctx,
                                                       const std::vector<std::string>& agentIDs, int64_t minutes) {
  if (agentIDs.empty()) return std::string("{}");
  if (events_ && minutes > 0) {
    auto store = events_;
    // The category query runs on its own thread while this one runs the severity query, so the
    // wait is about that of the slower one. ctx and agentIDs are captured by reference, which
    // requires the task to finish before this method returns.
    auto categories = std::async(std::launch::async, [&ctx, &agentIDs, store, minutes] {
      return store->QuerySecFeatureCategoriesMulti(ctx, agentIDs, minutes);
    });
    auto severities = store->QuerySecFeatureSeverityCountsMulti(ctx, agentIDs, minutes);
    // Waits for the task whatever the severity query gave, before the references it holds can go
    // out of scope.
    auto cats = categories.get();
    // The severity counts decide whether the windowed answer is used, since the total comes from
    // them. A failed category query costs only by_category, which is then an empty object.
    if (severities) {
      nlohmann::ordered_json out;
      out["total_events"] = severities->Total;
      out["by_severity"] = countsObject(severities->Counts);
      // The two queries give no counts per event, so the key is kept with an empty object. The
      // buffer and uptime keys of AggregateTraceStats are left out of this form.
      out["event_counts"] = nlohmann::json::object();
      out["by_category"] = cats ? countsObject(*cats) : nlohmann::json::object();
      return out.dump();
    }
  }
  return AggregateTraceStats(ctx, agentIDs);
}

Result<DropsSummary> EBPFRepo::FirewallDropsSummary(const domain::Context& ctx,
                                                    const std::vector<std::string>& agentIDs) {
  return FirewallDropsSummaryRange(ctx, agentIDs, 0, 0);
}

Result<DropsSummary> EBPFRepo::FirewallDropsSummaryRange(const domain::Context& ctx,
                                                         const std::vector<std::string>& agentIDs, int64_t from,
                                                         int64_t to) {
  if (!events_ || agentIDs.empty()) return DropsSummary{};
  return events_->QueryFWFeatureDropsSummaryRange(ctx, agentIDs, from, to);
}

Result<DropsSummary> EBPFRepo::FirewallDropsSummaryByMinutes(const domain::Context& ctx,
                                                             const std::vector<std::string>& agentIDs,
                                                             int64_t minutes) {
  if (!events_ || agentIDs.empty()) return DropsSummary{};
  // The window is turned into an absolute start using the repository's own clock, so a clock given
  // in the options also moves this window. At second 10000 with minutes 60 the start is 10000 -
  // 3600 = 6400.
  int64_t nowUnix = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  return events_->QueryFWFeatureDropsSummaryRange(ctx, agentIDs, nowUnix - minutes * 60, 0);
}

Result<PeakHours> EBPFRepo::FirewallPeakHours(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                              int64_t since) {
  if (!events_ || agentIDs.empty()) return PeakHours{};
  return events_->QueryFWFeaturePeakHours(ctx, agentIDs, since);
}

Result<std::vector<FirewallTopIPRow>> EBPFRepo::FirewallTopIPs(const domain::Context& ctx,
                                                               const std::vector<std::string>& agentIDs,
                                                               int64_t limit) {
  // The unranged form is the ranged one with a start of 0, so both share the same checks and
  // conversion.
  return FirewallTopIPsRange(ctx, agentIDs, 0, limit);
}

Result<std::vector<FirewallTopIPRow>> EBPFRepo::FirewallTopIPsRange(const domain::Context& ctx,
                                                                    const std::vector<std::string>& agentIDs,
                                                                    int64_t since, int64_t limit) {
  if (!events_ || agentIDs.empty()) return std::vector<FirewallTopIPRow>();
  auto entries = events_->QueryFWFeatureTopIPsRange(ctx, agentIDs, since, limit);
  // A store error is passed on here, unlike a missing store or an empty agent list, which give an
  // empty success.
  if (!entries) return Fail(entries.error());
  std::vector<FirewallTopIPRow> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    FirewallTopIPRow r;
    r.SrcIP = e.SrcIP;
    r.Blocklist = e.Blocklist;
    r.RateLimit = e.RateLimit;
    r.SynFlood = e.SynFlood;
    r.GeoBlock = e.GeoBlock;
    r.PortScan = e.PortScan;
    r.PortPolicy = e.PortPolicy;
    r.Other = e.Other;
    r.Total = e.Total;
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> EBPFRepo::FirewallUniqueIPCount(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                                int64_t since) {
  if (!events_ || agentIDs.empty()) return int64_t{0};
  return events_->QueryFWFeatureUniqueIPCount(ctx, agentIDs, since);
}

Result<int64_t> EBPFRepo::CountFirewallDropsSince(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                                  int64_t minutes) {
  // The window is handed over in minutes and the store works out its start, whereas
  // FirewallDropsSummaryByMinutes computes it from this repository's clock.
  if (!events_ || agentIDs.empty()) return int64_t{0};
  return events_->CountFWFeatureDropsSince(ctx, agentIDs, minutes);
}

}  // namespace quarn::repository
