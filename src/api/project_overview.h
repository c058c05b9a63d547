#pragma once
// A project's landing page in one document: its WAF traffic over a window beside the state of
// its host agents, built from storage reads run side by side, kept in the overview cache and
// pre-computed for the standard windows after start.
//
// The cached document holds only what is the same for every member of the project; the
// caller's own WAF agents ("waf_agents") are read for each request and put in their place.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/overview_cache.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/single_flight.h"
#include "common/thread_pool.h"
#include "domain/context.h"
#include "repository/ebpf_records.h"
#include "repository/host_repo.h"
#include "repository/waf_analytics_records.h"

namespace quarn::geo {
class GeoEnricher;
}
namespace quarn::repository {
class Repository;
}

namespace quarn::api {

// The store reads an overview is made of, as the store answers them. Tests derive from it to
// make single reads fail.
class OverviewReads {
 public:
  explicit OverviewReads(std::shared_ptr<repository::Repository> repo) : repo_(std::move(repo)) {}
  virtual ~OverviewReads() = default;

  using Agents = std::vector<repository::EBPFAgent>;
  using Rows = std::vector<repository::WAFTopRow>;
  using IDs = std::vector<std::string>;

  virtual Result<IDs> ListAllIDs(const domain::Context& ctx);
  virtual Result<Agents> ListNonWAFAgentsByHost(const domain::Context& ctx, const std::string& hostID);
  virtual Result<Agents> ListAgentsByProject(const domain::Context& ctx, const std::string& projectID);
  virtual Result<repository::ProjectWAFSummaryPair> SummarizeProjectBoth(const domain::Context& ctx,
                                                                         const std::string& projectID,
                                                                         const std::string& wafAgentID,
                                                                         int64_t minutes);
  virtual Result<std::vector<repository::WAFTimelineBucket>> TimelineForProject(const domain::Context& ctx,
                                                                                const std::string& projectID,
                                                                                const std::string& wafAgentID,
                                                                                int64_t minutes, int64_t bucketSecs);
  virtual Result<Rows> TopCategoriesForProject(const domain::Context& ctx, const std::string& projectID,
                                               const std::string& wafAgentID, int64_t minutes, int64_t limit);
  virtual Result<Rows> TopIPsForProject(const domain::Context& ctx, const std::string& projectID,
                                        const std::string& wafAgentID, int64_t minutes, int64_t limit,
                                        bool attackersOnly);
  virtual Result<std::vector<repository::AgentWithHostInfo>> ListAgentsForUser(const domain::Context& ctx,
                                                                              const std::string& userID,
                                                                              const std::string& projectID,
                                                                              const std::string& kind);
  virtual Result<std::map<std::string, std::string>> BatchLatestStatus(const domain::Context& ctx,
                                                                      const IDs& agentIDs);
  virtual Result<std::optional<repository::EBPFMetricsRow>> AggregateMetrics(const domain::Context& ctx,
                                                                            const IDs& agentIDs);
  virtual Result<repository::DropsSummary> FirewallDropsSummaryByMinutes(const domain::Context& ctx,
                                                                         const IDs& agentIDs, int64_t minutes);
  virtual Result<std::vector<repository::EBPFEventRow>> RecentEventsMulti(const domain::Context& ctx,
                                                                          const IDs& agentIDs, int64_t limit);
  virtual Result<std::string> AggregateTraceStatsSince(const domain::Context& ctx, const IDs& agentIDs,
                                                       int64_t minutes);
  virtual Result<std::vector<repository::TraceEventRow>> RecentTraceEventsMulti(const domain::Context& ctx,
                                                                                const IDs& agentIDs,
                                                                                int64_t minSeverity, int64_t limit);
  virtual Result<std::vector<repository::Host>> ListHostsByProject(const domain::Context& ctx,
                                                                   const std::string& projectID);

 private:
  std::shared_ptr<repository::Repository> repo_;
};

// One overview's parameters, already within their bounds.
struct overviewParams {
  std::string projectID;
  std::string wafAgentID;  // empty: every WAF agent of the project
  std::string hostID;      // empty: every host agent of the project
  int64_t minutes = 60;
  int64_t bucketSecs = 300;  // 300 means chosen by the window
  int64_t limit = 8;

  overviewCacheKey cacheKey() const;
  // Computations that overlap under this key share one result.
  std::string flightKey() const;
};

struct ProjectOverviewOptions {
  // Threads that run the reads of computations; one computation runs all its reads at once on
  // them, so concurrent computations queue here instead of holding request workers.
  size_t readThreads = 12;
  Duration warmUpDelay = std::chrono::seconds(3);
  Clock now = SystemClock();  // host agents' liveness
};

class ProjectOverviews {
 public:
  ProjectOverviews(std::shared_ptr<OverviewReads> reads, std::shared_ptr<geo::GeoEnricher> geo,
                   std::shared_ptr<OverviewCache> cache, ProjectOverviewOptions options = {});
  // Stops the warm-up and the reads under way, and waits for the background refreshes.
  ~ProjectOverviews();
  ProjectOverviews(const ProjectOverviews&) = delete;
  ProjectOverviews& operator=(const ProjectOverviews&) = delete;

  // The document for the caller: the cached or newly computed shared part with the caller's
  // WAF agents in it. None when no document could be made.
  std::shared_ptr<const std::string> Answer(const overviewParams& p, const std::string& userID);

  // Every key but "waf_agents", as JSON text. A failing read only leaves its keys at their
  // fallbacks.
  std::shared_ptr<const std::string> computeOverview(const overviewParams& p);

  // After the delay, fills the cache for every project's standard windows, one computation
  // after another, on a thread of its own; serverStop (or destruction) ends it.
  void StartWarmUp(std::stop_token serverStop);
  // Returns when the warm-up has ended (at once when none was started).
  void WaitWarmUp();

  // Callers sharing the computation under way for p (beyond the first); 0 when none runs.
  size_t SharingComputation(const overviewParams& p) { return overviewGroup.Sharers(p.flightKey()); }

 private:
  using body = std::shared_ptr<const std::string>;
  body computeShared(const overviewParams& p);  // through overviewGroup, stored in the cache
  std::string wafAgentsJSON(const std::string& userID, const std::string& projectID);
  void refresh(const overviewParams& p);
  void warmUp();

  std::shared_ptr<OverviewReads> reads_;
  std::shared_ptr<geo::GeoEnricher> geo_;
  std::shared_ptr<OverviewCache> cache_;
  ProjectOverviewOptions options_;
  std::stop_source lifetime_;  // the background context of every read
  domain::Context background_;
  common::SingleFlight<body> overviewGroup;
  common::ThreadPool readPool_;
  common::ThreadPool refreshPool_{2};
  std::optional<std::stop_callback<std::function<void()>>> onServerStop_;
  std::thread warm_;
};

// The overview of the store's reads.
std::shared_ptr<ProjectOverviews> NewProjectOverviews(std::shared_ptr<repository::Repository> repo,
                                                      std::shared_ptr<geo::GeoEnricher> geo,
                                                      std::shared_ptr<OverviewCache> cache);

}  // namespace quarn::api
