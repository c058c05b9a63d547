#pragma once
// The agents store: every agent the server knows, the facts agents report about their
// machines, each agent's desired state and trace-policy rows, and the telemetry agents send,
// kept in the agents' rows or handed to the host event store and the trace event cache.
//
// Every operation is one statement (or a short fixed sequence) on the shared pool; the single
// row reads give the no-rows error when nothing matched.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/ebpf_records.h"
#include "repository/host_event_store.h"
#include "repository/host_repo.h"
#include "repository/pool.h"
#include "repository/trace_event_cache.h"

namespace quarn::repository {

// Agent rows one host may have (each name an agent sends with the host's key makes one).
inline constexpr int64_t kMaxAgentsPerHost = 32;

// A stored document with the time of the agent's last snapshot write.
struct StoredDocument {
  std::string Document;  // empty when none is stored
  TimePoint At{};
};

struct EBPFRepoOptions {
  Clock Now = SystemClock();  // decides who is online and stamps metrics sent without a time
  // Agents whose metrics wait for the column write at once; a newer document of a waiting
  // agent replaces its older one, and documents of further agents are dropped.
  size_t MetricsQueueAgents = 4096;
};

class EBPFRepo {
 public:
  explicit EBPFRepo(std::shared_ptr<Pool> pool, EBPFRepoOptions options = {});
  ~EBPFRepo();  // writes the metrics still waiting, then stops the writer
  EBPFRepo(const EBPFRepo&) = delete;
  EBPFRepo& operator=(const EBPFRepo&) = delete;

  // Attached once by the server start-up, before anything is served.
  void SetHostEventStore(std::shared_ptr<HostEventStore> store) { events_ = std::move(store); }

  // ---- registry ----
  Result<EBPFAgent> RegisterAgent(const domain::Context& ctx, const std::string& userID,
                                  const std::string& projectID, const std::string& name, const std::string& apiKey);
  // An empty kind means "ebpf". The API key is neither kept nor used.
  Result<EBPFAgent> RegisterAgentKind(const domain::Context& ctx, const std::string& userID,
                                      const std::string& projectID, const std::string& name,
                                      const std::string& apiKey, const std::string& kind);
  // An empty name means the kind. A new name on a host that has kMaxAgentsPerHost agents fails
  // with kAgentLimitCode.
  Result<std::string> UpsertAgentForHost(const domain::Context& ctx, const std::string& hostID,
                                         const std::string& userID, const std::string& projectID,
                                         const std::string& kind, const std::string& name);
  Result<std::string> UpsertUnattachedAgent(const domain::Context& ctx, const std::string& projectID,
                                            const std::string& name, const std::string& kind);
  Status LinkAgentToHost(const domain::Context& ctx, const std::string& agentID, const std::string& hostID);
  Status SetAgentHostID(const domain::Context& ctx, const std::string& agentID, const std::string& hostID);
  Result<std::string> LookupAgentIDByName(const domain::Context& ctx, const std::string& projectID,
                                          const std::string& name);
  struct AgentRef {
    std::string ID;
    std::string Kind;
  };
  // Never fails: empty when there is no such agent or anything goes wrong.
  AgentRef LookupAgentByName(const domain::Context& ctx, const std::string& projectID, const std::string& name);
  Result<EBPFAgent> GetAgentByID(const domain::Context& ctx, const std::string& agentID);
  std::string GetAgentHostID(const domain::Context& ctx, const std::string& agentID);
  std::string GetAgentProjectID(const domain::Context& ctx, const std::string& agentID);
  // Each non-empty filter adds one condition.
  Result<std::vector<AgentWithHostInfo>> ListAgentsForUser(const domain::Context& ctx, const std::string& userID,
                                                           const std::string& projectID, const std::string& kind);
  Result<std::vector<AgentWithHostInfo>> ListAgentsByHost(const domain::Context& ctx, const std::string& hostID);
  Result<std::vector<EBPFAgent>> ListAgentsByProject(const domain::Context& ctx, const std::string& projectID);
  Result<std::vector<EBPFAgent>> ListNonWAFAgentsByHost(const domain::Context& ctx, const std::string& hostID);
  Result<std::vector<EBPFAgent>> ListAgentsByUser(const domain::Context& ctx, const std::string& userID);
  Status TouchAgentLastSeen(const domain::Context& ctx, const std::string& agentID);
  Status TouchAgentLastSeenByName(const domain::Context& ctx, const std::string& projectID, const std::string& name);
  // Keeps no address: only touches last_seen.
  Status UpdateAgentCallbackURL(const domain::Context& ctx, const std::string& agentID, const std::string& url);
  Result<std::string> GetAgentCallbackURL(const domain::Context& ctx, const std::string& agentID);
  Status UpdateAgentHostInfo(const domain::Context& ctx, const std::string& agentID, const AgentHostInfoRow& info);
  // The agent's own facts, else those of the project's most recently seen host agent.
  Result<std::string> GetAgentHostInfo(const domain::Context& ctx, const std::string& agentID);
  // Only the owner's agent; the no-rows error when nothing was deleted.
  Status DeleteAgent(const domain::Context& ctx, const std::string& agentID, const std::string& userID);
  // The row of the agent in that project (none: an agent without a project); the no-rows error
  // when there is none.
  Status DeleteAgentOfProject(const domain::Context& ctx, const std::string& agentID, const std::string& projectID);
  Status DeleteUnattachedAgentsByHostname(const domain::Context& ctx, const std::string& projectID,
                                          const std::string& hostname);

  // ---- desired state ----
  // "{}" when none is stored; on an error "{}" together with the error.
  struct DesiredState {
    std::string Document = "{}";
    std::optional<Error> Err;
  };
  DesiredState GetDesiredState(const domain::Context& ctx, const std::string& agentID);
  Status SetDesiredState(const domain::Context& ctx, const std::string& agentID, const std::string& document);
  // Every writer of one agent's document goes through here: the agent's row stays locked
  // (FOR UPDATE) from the read to the store, so concurrent writers never build on the same
  // earlier document. change gets the stored text ("{}" when none, or no such row) and returns
  // the text to store, or none to store nothing. The result is what was stored, or none.
  Result<std::optional<std::string>> UpdateDesiredState(
      const domain::Context& ctx, const std::string& agentID,
      const std::function<Result<std::optional<std::string>>(const std::string& current)>& change);

  // ---- trace policies ----
  Result<std::string> UpsertTracePolicy(const domain::Context& ctx, const TracePolicyRow& row);
  Result<std::vector<TracePolicyRow>> ListTracePoliciesByAgent(const domain::Context& ctx,
                                                               const std::string& agentID);
  // 1 when the agent has no numbered row, and on any error.
  int64_t NextTracePolicyID(const domain::Context& ctx, const std::string& agentID);
  // Numbers the policy (the agent's highest id plus 1) and inserts it in one transaction that
  // holds the agent's row, so two creations never share an id. The id given; the no-rows error
  // when there is no such agent.
  Result<int64_t> CreateTracePolicy(const domain::Context& ctx, const TracePolicyRow& row);
  Status DeleteTracePolicyByPolicyID(const domain::Context& ctx, const std::string& agentID, int64_t policyID);
  Result<int64_t> CountTracePolicies(const domain::Context& ctx, const std::string& agentID);
  Status UpdateTracePolicyAfterResync(const domain::Context& ctx, const std::string& rowID, int64_t policyID,
                                      bool kernelEnforce, bool kernelEnforceRequested, bool autoDowngraded,
                                      const std::string& enforcementMode);
  // Stops at the first failing statement.
  Status UpdateTracePolicyHitCounts(const domain::Context& ctx, const std::string& agentID,
                                    const std::map<uint32_t, uint64_t>& counts);
  // By policy id; when no row has it, by name, renumbering the rows found.
  Status IncrementTracePolicyHitCount(const domain::Context& ctx, const std::string& agentID, int64_t policyID,
                                      const std::string& policyName, int64_t delta);

  // ---- telemetry writes ----
  // The snapshots of one telemetry document that live in the agent's row and its host's, stored
  // in one transaction: the host facts (in both rows, marking them seen), the status and the
  // trace statistics. A part the store refuses costs only itself, the others are still written.
  struct AgentReport {
    std::string HostID;  // empty: only the agent's row takes the facts
    std::optional<AgentHostInfoRow> HostInfo;
    std::optional<std::string> Status, TraceStats;  // JSON documents
  };
  // Each part's outcome; a transaction that fails as a whole fails every part.
  struct AgentReportResult {
    quarn::Status Facts, Status, TraceStats;
  };
  AgentReportResult StoreAgentReport(const domain::Context& ctx, const std::string& agentID,
                                     const AgentReport& report);
  Status InsertStatus(const domain::Context& ctx, const std::string& agentID, const std::string& document);
  // Kept in memory at once; the column is written soon after by a background writer.
  Status InsertMetrics(const domain::Context& ctx, const std::string& agentID, EBPFMetricsRow metrics);
  Status InsertEvents(const domain::Context& ctx, const std::string& agentID, const std::vector<EBPFEventRow>& rows);
  Status InsertConnections(const domain::Context& ctx, const std::string& agentID,
                           const std::vector<EBPFConnectionRow>& rows);
  Status InsertBandwidth(const domain::Context& ctx, const std::string& agentID,
                         const std::vector<EBPFBandwidthRow>& rows);
  Status InsertTraceEvents(const domain::Context& ctx, const std::string& agentID,
                           const std::vector<TraceEventRow>& rows);
  Status InsertTraceStats(const domain::Context& ctx, const std::string& agentID, const std::string& document);
  Status InsertEnforcementLog(const domain::Context& ctx, const std::string& agentID,
                              const std::vector<EnforcementLogRow>& rows);
  Status ClearEnforcementLog(const domain::Context& ctx, const std::string& agentID);

  // ---- telemetry reads ----
  Result<StoredDocument> LatestStatus(const domain::Context& ctx, const std::string& agentID);
  Result<std::map<std::string, std::string>> BatchLatestStatus(const domain::Context& ctx,
                                                              const std::vector<std::string>& agentIDs);
  Result<EBPFMetricsRow> LatestMetrics(const domain::Context& ctx, const std::string& agentID);
  Result<StoredDocument> LatestTraceStats(const domain::Context& ctx, const std::string& agentID);
  Result<std::map<std::string, std::string>> BatchLatestTraceStats(const domain::Context& ctx,
                                                                  const std::vector<std::string>& agentIDs);

  std::vector<EBPFEventRow> RecentEvents(const domain::Context& ctx, const std::string& agentID, int64_t limit);
  std::vector<EBPFEventRow> RecentEventsSince(const domain::Context& ctx, const std::string& agentID,
                                              TimePoint since, int64_t limit);
  std::vector<EBPFEventRow> RecentEventsMulti(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                              int64_t limit);

  // The limit is not applied: the snapshot is answered whole.
  Result<std::vector<EBPFConnectionRow>> ListConnections(const domain::Context& ctx, const std::string& agentID,
                                                         int64_t limit);
  Result<std::vector<EBPFBandwidthRow>> ListBandwidth(const domain::Context& ctx, const std::string& agentID,
                                                      int64_t limit);

  Result<std::vector<TraceEventRow>> RecentTraceEvents(const domain::Context& ctx, const std::string& agentID,
                                                       int64_t limit);
  Result<std::vector<TraceEventRow>> RecentTraceEventsByCategory(const domain::Context& ctx,
                                                                 const std::string& agentID,
                                                                 const std::string& category, int64_t limit);
  Result<std::vector<TraceEventRow>> RecentTraceEventsSince(const domain::Context& ctx, const std::string& agentID,
                                                            TimePoint since, int64_t limit,
                                                            std::optional<int64_t> minSeverity = std::nullopt);
  Result<std::vector<TraceEventRow>> RecentTraceEventsMulti(const domain::Context& ctx,
                                                            const std::vector<std::string>& agentIDs,
                                                            int64_t minSeverity, int64_t limit);
  Result<SeverityCounts> AdjustedSeverityStats(const domain::Context& ctx, const std::string& agentID,
                                               int64_t minutes);

  Result<std::vector<EnforcementLogRow>> RecentEnforcementLog(const domain::Context& ctx,
                                                              const std::string& agentID, int64_t limit);
  Result<std::vector<EnforcementLogRow>> RecentEnforcementLogSince(const domain::Context& ctx,
                                                                   const std::string& agentID, TimePoint since,
                                                                   int64_t limit);

  // None when no listed agent has stored metrics that decode.
  Result<std::optional<EBPFMetricsRow>> AggregateMetrics(const domain::Context& ctx,
                                                         const std::vector<std::string>& agentIDs);
  Result<std::string> AggregateTraceStats(const domain::Context& ctx, const std::vector<std::string>& agentIDs);
  Result<std::string> AggregateTraceStatsSince(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                               int64_t minutes);

  Result<DropsSummary> FirewallDropsSummary(const domain::Context& ctx, const std::vector<std::string>& agentIDs);
  Result<DropsSummary> FirewallDropsSummaryRange(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                                 int64_t from, int64_t to);
  Result<DropsSummary> FirewallDropsSummaryByMinutes(const domain::Context& ctx,
                                                     const std::vector<std::string>& agentIDs, int64_t minutes);
  Result<PeakHours> FirewallPeakHours(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                      int64_t since);
  Result<std::vector<FirewallTopIPRow>> FirewallTopIPs(const domain::Context& ctx,
                                                       const std::vector<std::string>& agentIDs, int64_t limit);
  Result<std::vector<FirewallTopIPRow>> FirewallTopIPsRange(const domain::Context& ctx,
                                                            const std::vector<std::string>& agentIDs, int64_t since,
                                                            int64_t limit);
  Result<int64_t> FirewallUniqueIPCount(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                        int64_t since);
  Result<int64_t> CountFirewallDropsSince(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                          int64_t minutes);

 private:
  class MetricsWriter;

  TimePoint now() const { return options_.Now(); }
  Result<StoredDocument> latestDocument(const domain::Context& ctx, const std::string& column,
                                        const std::string& agentID);
  Result<std::map<std::string, std::string>> batchDocuments(const domain::Context& ctx, const std::string& column,
                                                           const std::vector<std::string>& agentIDs);

  std::shared_ptr<Pool> pool_;
  EBPFRepoOptions options_;
  std::shared_ptr<HostEventStore> events_;
  traceEventCache traces_;
  std::unique_ptr<MetricsWriter> metricsWriter_;
};

}  // namespace quarn::repository
