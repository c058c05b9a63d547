#pragma once
// Which apps each WAF agent fronts and in which mode, the per-agent bundle generation, each
// app's own security configuration, and the log of decisions the agents report.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"
#include "repository/waf_analytics_records.h"

namespace quarn::repository {

class Params;

inline constexpr int64_t kBundleParanoia = 1;
inline constexpr int64_t kBundleBodyLimit = 1048576;

// One enabled assignment as an entry of a WAF agent's bundle.
struct WAFBundleAppRow {
  std::string AppID;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::string Upstream;
  std::string Mode;
  int64_t Paranoia = kBundleParanoia;
  int64_t BodyLimit = kBundleBodyLimit;
  std::optional<std::string> RulesJSON;  // none without an app configuration
  int64_t Sensitivity = 0;
  int64_t ProxyMaxConns = 0;
  int64_t ProxyConnWaitMs = 0;
  int64_t ProxyReadBuf = 0;
  int64_t ProxyWriteBuf = 0;
  std::string FCGIDocRoot;
  std::string FCGIIndex;
};

// One enabled assignment as a route of a WAF agent.
struct AgentRouteRow {
  std::string AppID;
  std::string Name;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::string Upstream;
  std::string Mode;
  int64_t Paranoia = kBundleParanoia;
  int64_t BodyLimit = kBundleBodyLimit;
  int64_t ProxyMaxConns = 0;
  int64_t ProxyConnWaitMs = 0;
  int64_t ProxyReadBuf = 0;
  int64_t ProxyWriteBuf = 0;
  std::string FCGIDocRoot;
  std::string FCGIIndex;
};

struct AppConfig {
  std::string AppID;
  std::optional<std::string> RulesJSON;
  int64_t Sensitivity = 0;
  int64_t Generation = 0;  // saves of this configuration
  TimePoint UpdatedAt{};
};

struct WAFDecision {
  std::string ProjectID;  // the reporting agent's project; not stored
  std::string AgentID;
  std::string AppID;  // stored only when it has the shape of a UUID
  std::string Host;
  std::string Method;
  std::string URI;
  std::string RemoteAddr;
  std::string CountryCode;
  std::string UserAgent;
  std::string ContentType;
  std::string Action;
  int64_t Score = 0;
  std::optional<std::vector<std::string>> Categories;
  std::string CWE;
  std::string MatchDetail;
  std::string AnalyzeMethod;
  int64_t BodySize = 0;
  int64_t LatencyUS = 0;
  std::string BodyPreview;
  TimePoint EventTime{};
};

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere (any version digit).
bool IsUUIDShape(std::string_view s);

// One decision as a line of COPY's text format (no line end), in the column order of the
// decision log's bulk insert: what InsertDecisions stores for it. NUL bytes are dropped from
// the texts; the app id is kept only when it has the shape of a UUID.
std::string EncodeDecisionRow(const WAFDecision& d);
using DecisionRowIter = std::vector<std::string>::const_iterator;

// Exactly "block" or "monitor"; anything else is "block".
std::string ReduceWAFMode(std::string_view mode);

class WAFRepo {
 public:
  explicit WAFRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Enables the pair with the reduced mode, then raises the agent's generation.
  Status AssignApp(const domain::Context& ctx, const std::string& agentID, const std::string& appID,
                   const std::string& mode);
  // Disables the pair if it exists; the generation is raised either way.
  Status UnassignApp(const domain::Context& ctx, const std::string& agentID, const std::string& appID);
  // Enabled assignments whose app has an upstream, in the agent's priority order.
  Result<std::vector<WAFBundleAppRow>> ListAssignmentsForAgent(const domain::Context& ctx,
                                                              const std::string& agentID);
  // An agent on which the app is enabled; the no-rows error when there is none.
  Result<std::string> GetAgentForApp(const domain::Context& ctx, const std::string& appID);
  // Every enabled assignment of the agent, upstream or not.
  Result<std::vector<AgentRouteRow>> ListRoutesForAgent(const domain::Context& ctx, const std::string& agentID);
  // The project's agents of kind "waf".
  Result<std::vector<std::string>> ListAgentsOfProject(const domain::Context& ctx, const std::string& projectID);
  // The agents on which the app is enabled.
  Result<std::vector<std::string>> ListAgentsForApp(const domain::Context& ctx, const std::string& appID);
  // Raises the generation of every agent on which the app is enabled.
  Status BumpBundleForApp(const domain::Context& ctx, const std::string& appID);

  Result<AppConfig> GetAppConfig(const domain::Context& ctx, const std::string& appID);
  // An empty document is stored as none. Raises the generations of the app's agents.
  Status UpsertAppConfig(const domain::Context& ctx, const std::string& appID, const std::string& rulesJSON,
                         int64_t sensitivity);

  // 0 when the agent has no port; the no-rows error when there is no such agent.
  Result<int64_t> GetAgentProxyListenPort(const domain::Context& ctx, const std::string& agentID);
  // A port of 0 or less clears it; then the agent's generation is raised.
  Status SetAgentProxyListenPort(const domain::Context& ctx, const std::string& agentID, int64_t port);

  // 0 with the no-rows error when the agent has no bundle row yet.
  Result<int64_t> GetBundleGeneration(const domain::Context& ctx, const std::string& agentID);
  Status BumpBundleGeneration(const domain::Context& ctx, const std::string& agentID);
  // Records a pull; creates the row with generation 1 when missing, never changes it otherwise.
  Status MarkBundlePulled(const domain::Context& ctx, const std::string& agentID);

  // All stored, or none: one COPY in one transaction. NUL bytes are dropped from the texts.
  Status InsertDecisions(const domain::Context& ctx, const std::vector<WAFDecision>& decisions);
  // The same for rows made by EncodeDecisionRow.
  Status InsertDecisionRows(const domain::Context& ctx, DecisionRowIter first, DecisionRowIter last);

  // Analytics over a window of minutes back from now (by recorded_at); minutes of 0 or less
  // mean 60. agentID empty means every agent of the project.
  Result<WAFDecisionPage> ListDecisionsForApp(const domain::Context& ctx, const std::string& appID,
                                              const std::string& action, int64_t limit, int64_t offset);
  Result<AppWAFSummary> SummarizeApp(const domain::Context& ctx, const std::string& appID, int64_t minutes);
  Result<std::vector<WAFTimelineBucket>> TimelineForApp(const domain::Context& ctx, const std::string& appID,
                                                        int64_t minutes, int64_t bucketSecs);
  Result<std::vector<WAFTopRow>> TopIPsForApp(const domain::Context& ctx, const std::string& appID, int64_t minutes,
                                              int64_t limit, bool attackersOnly);
  Result<std::vector<WAFTopRow>> TopURIsForApp(const domain::Context& ctx, const std::string& appID, int64_t minutes,
                                               int64_t limit);
  Result<std::vector<WAFTopRow>> TopCategoriesForApp(const domain::Context& ctx, const std::string& appID,
                                                     int64_t minutes, int64_t limit);
  Result<std::vector<WAFTopRow>> TopUserAgentsForApp(const domain::Context& ctx, const std::string& appID,
                                                     int64_t minutes, int64_t limit);
  Result<ProjectWAFSummary> SummarizeProject(const domain::Context& ctx, const std::string& projectID,
                                             const std::string& agentID, int64_t minutes);
  // The window of the same length just before the current one; trigger counts stay 0.
  Result<ProjectWAFSummary> SummarizeProjectPrev(const domain::Context& ctx, const std::string& projectID,
                                                 const std::string& agentID, int64_t minutes);
  // Both at once on two connections; a failed previous window is dropped, not reported.
  Result<ProjectWAFSummaryPair> SummarizeProjectBoth(const domain::Context& ctx, const std::string& projectID,
                                                     const std::string& agentID, int64_t minutes);
  Result<std::vector<WAFTopRow>> TopIPsForProject(const domain::Context& ctx, const std::string& projectID,
                                                  const std::string& agentID, int64_t minutes, int64_t limit,
                                                  bool attackersOnly);
  Result<std::vector<WAFTopRow>> TopURIsForProject(const domain::Context& ctx, const std::string& projectID,
                                                   const std::string& agentID, int64_t minutes, int64_t limit);
  Result<std::vector<WAFTopRow>> TopCategoriesForProject(const domain::Context& ctx, const std::string& projectID,
                                                         const std::string& agentID, int64_t minutes, int64_t limit);
  Result<std::vector<WAFTopRow>> TopHostsForProject(const domain::Context& ctx, const std::string& projectID,
                                                    const std::string& agentID, int64_t minutes, int64_t limit);
  Result<std::vector<WAFTimelineBucket>> TimelineForProject(const domain::Context& ctx, const std::string& projectID,
                                                            const std::string& agentID, int64_t minutes,
                                                            int64_t bucketSecs);
  Result<std::vector<WAFDecisionRow>> ListDecisionsForProject(const domain::Context& ctx,
                                                              const std::string& projectID, const std::string& action,
                                                              int64_t limit);

  // Dashboard reads over [from, to] in Unix seconds by event_time, both ends included.
  Result<DashboardOverview> DashboardOverviewFromDecisions(const domain::Context& ctx, const std::string& projectID,
                                                           int64_t from, int64_t to, int64_t bucketSecs);
  Result<std::vector<dashboardBucket>> DecisionsByCategory(const domain::Context& ctx, const std::string& projectID,
                                                           int64_t from, int64_t to, int64_t limit);
  Result<std::vector<dashboardBucket>> DecisionsByMethod(const domain::Context& ctx, const std::string& projectID,
                                                         int64_t from, int64_t to);
  Result<std::vector<dashboardBucket>> DecisionsTopURIs(const domain::Context& ctx, const std::string& projectID,
                                                        int64_t from, int64_t to, const std::string& action,
                                                        int64_t limit);
  Result<std::vector<dashboardBucket>> DecisionsTopIPs(const domain::Context& ctx, const std::string& projectID,
                                                       int64_t from, int64_t to, const std::string& action,
                                                       int64_t limit);
  Result<std::map<std::string, int64_t>> DecisionsCountByRemoteAddr(const domain::Context& ctx,
                                                                    const std::string& projectID, int64_t from,
                                                                    int64_t to);
  Result<WAFDecisionLogPage> DecisionsLogsPage(const domain::Context& ctx, const std::string& projectID, int64_t from,
                                               int64_t to, const std::string& action, const std::string& search,
                                               int64_t limit, int64_t offset);
  Result<std::vector<WAFGeoAggRow>> DecisionsGeoAggregatesForApp(const domain::Context& ctx,
                                                                 const std::string& projectID,
                                                                 const std::string& appID, int64_t from, int64_t to);
  Result<std::vector<WAFGeoAggRow>> DecisionsGeoAggregates(const domain::Context& ctx, const std::string& projectID,
                                                           int64_t from, int64_t to);

 private:
  // A top-N query whose rows are a label and a count.
  Result<std::vector<WAFTopRow>> scanTopRows(const domain::Context& ctx, const std::string& sql, const Params& args);

  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
