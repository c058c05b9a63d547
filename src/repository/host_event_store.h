#pragma once
// The host event store as the agents store uses it: in-memory firewall event rings and latest
// metrics, 30-second firewall and security rollups, sampled trace events, enforcement records
// and the connection and bandwidth snapshots of the agents' rows. The server start-up makes
// one and attaches it with EBPFRepo::SetHostEventStore.
//
// The intake operations never fail and never wait for the database. The rollup queries never
// report an error: a failed read gives the empty or zero result.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/context.h"
#include "repository/ebpf_records.h"

namespace quarn::repository {

class HostEventStore {
 public:
  virtual ~HostEventStore() = default;

  // Keeps the record itself as the agent's latest metrics, replacing the previous one.
  virtual void SetLatestMetrics(const std::string& agentID, std::shared_ptr<const EBPFMetricsRow> metrics) = 0;
  // Null when none was handed over since the process started.
  virtual std::shared_ptr<const EBPFMetricsRow> GetLatestMetrics(const std::string& agentID) = 0;

  // Appends to the agent's ring (the newest 1,000 stay) and counts into its firewall window.
  virtual void InsertFirewallEvents(const std::string& agentID, std::vector<fwEventInMem> events) = 0;
  // Newest first; a limit of 0 or less means all. Empty when the agent has no ring.
  virtual std::vector<fwEventInMem> RecentFirewallEventsAll(const std::string& agentID, int64_t limit) = 0;
  // Events of a second after since, newest first.
  virtual std::vector<fwEventInMem> RecentFirewallEventsSince(const std::string& agentID, int64_t sinceUnix,
                                                              int64_t limit) = 0;
  // The listed agents' events merged newest first; a limit of 0 or less means 100.
  virtual std::vector<fwEventInMem> RecentFirewallEventsMultiRing(const std::vector<std::string>& agentIDs,
                                                                  int64_t limit) = 0;

  // The snapshots live in the agent's row (last_connections_json, last_bandwidth_json). A load
  // of an agent without a row gives the no-rows error; a NULL or empty column no rows.
  virtual Status SaveConnectionsSnapshot(const domain::Context& ctx, const std::string& agentID,
                                         const std::vector<EBPFConnectionRow>& rows) = 0;
  virtual Result<std::vector<EBPFConnectionRow>> LoadConnectionsSnapshot(const domain::Context& ctx,
                                                                         const std::string& agentID) = 0;
  virtual Status SaveBandwidthSnapshot(const domain::Context& ctx, const std::string& agentID,
                                       const std::vector<EBPFBandwidthRow>& rows) = 0;
  virtual Result<std::vector<EBPFBandwidthRow>> LoadBandwidthSnapshot(const domain::Context& ctx,
                                                                      const std::string& agentID) = 0;

  // Counts every event into the agent's security window and queues every fifth for storage.
  virtual void InsertSecurityEvents(const std::string& agentID, const std::vector<TraceEventRow>& rows) = 0;
  // Queues every record for storage; a full queue drops it.
  virtual void InsertEnforcementEntries(const std::string& agentID, const std::vector<EnforcementLogRow>& rows) = 0;

  // Stored security events, newest first; a limit of 0 or less means 100.
  virtual Result<std::vector<TraceEventRow>> QuerySecurityEvents(const domain::Context& ctx,
                                                                 const std::string& agentID, int64_t limit) = 0;
  virtual Result<std::vector<TraceEventRow>> QuerySecurityEventsByCategory(const domain::Context& ctx,
                                                                           const std::string& agentID,
                                                                           const std::string& category,
                                                                           int64_t limit) = 0;
  // After the time; at least the minimum severity when it is above 0.
  virtual Result<std::vector<TraceEventRow>> QuerySecurityEventsSince(const domain::Context& ctx,
                                                                      const std::string& agentID, TimePoint since,
                                                                      int64_t limit, int64_t minSeverity) = 0;
  virtual Result<std::vector<TraceEventRow>> QuerySecurityEventsMulti(const domain::Context& ctx,
                                                                      const std::vector<std::string>& agentIDs,
                                                                      int64_t minSeverity, int64_t limit) = 0;

  // Sums over the security rollups of the last minutes (all of them when minutes <= 0).
  virtual Result<SeverityCounts> QuerySecFeatureSeverityCounts(const domain::Context& ctx,
                                                               const std::string& agentID, int64_t minutes) = 0;
  virtual Result<SeverityCounts> QuerySecFeatureSeverityCountsMulti(const domain::Context& ctx,
                                                                    const std::vector<std::string>& agentIDs,
                                                                    int64_t minutes) = 0;
  virtual Result<std::map<std::string, int64_t>> QuerySecFeatureCategoriesMulti(
      const domain::Context& ctx, const std::vector<std::string>& agentIDs, int64_t minutes) = 0;

  // Stored enforcement records, newest first; a limit of 0 or less means 100.
  virtual Result<std::vector<EnforcementLogRow>> QueryEnforcementLog(const domain::Context& ctx,
                                                                     const std::string& agentID, int64_t limit) = 0;
  virtual Result<std::vector<EnforcementLogRow>> QueryEnforcementLogSince(const domain::Context& ctx,
                                                                          const std::string& agentID,
                                                                          TimePoint since, int64_t limit) = 0;

  // Firewall rollups. since and until are Unix seconds, open when 0; since is exclusive.
  virtual Result<DropsSummary> QueryFWFeatureDropsSummaryRange(const domain::Context& ctx,
                                                               const std::vector<std::string>& agentIDs,
                                                               int64_t since, int64_t until) = 0;
  virtual Result<PeakHours> QueryFWFeaturePeakHours(const domain::Context& ctx,
                                                    const std::vector<std::string>& agentIDs, int64_t since) = 0;
  virtual Result<std::vector<FirewallTopIPEntry>> QueryFWFeatureTopIPsRange(const domain::Context& ctx,
                                                                            const std::vector<std::string>& agentIDs,
                                                                            int64_t since, int64_t limit) = 0;
  virtual Result<int64_t> QueryFWFeatureUniqueIPCount(const domain::Context& ctx,
                                                      const std::vector<std::string>& agentIDs, int64_t since) = 0;
  virtual Result<int64_t> CountFWFeatureDropsSince(const domain::Context& ctx,
                                                   const std::vector<std::string>& agentIDs, int64_t minutes) = 0;
};

}  // namespace quarn::repository
