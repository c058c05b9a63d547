#pragma once
// WAF agent routes, per-app WAF views and the project overview.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/handlers/handler.h"
#include "api/overview_cache.h"

namespace quarn::agentserver {
class BundlePusher;
}
namespace quarn::geo {
class GeoEnricher;
}

namespace quarn::api {

class ProjectOverviews;

struct WAFAgentHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<geo::GeoEnricher> Geo;
  std::shared_ptr<quarn::api::OverviewCache> OverviewCache;
  // Fresh bundles to the project's connected agents after a route change; none: no push.
  std::shared_ptr<agentserver::BundlePusher> AgentServer;
  std::vector<std::string> SocketDirs;  // where a route's upstream unix socket may lie

  // handlers/waf_agent_routes.cpp
  quarn::Status Bundle(net::Ctx& c);
  quarn::Status Ingest(net::Ctx& c);
  quarn::Status ListAgentRoutes(net::Ctx& c);
  quarn::Status CreateAgentRoute(net::Ctx& c);
  quarn::Status UpdateAgentRoute(net::Ctx& c);
  quarn::Status DeleteAgentRoute(net::Ctx& c);
  quarn::Status GetAppAgent(net::Ctx& c);
  quarn::Status AssignAppAgent(net::Ctx& c);
  quarn::Status UnassignAppAgent(net::Ctx& c);
  quarn::Status AppDecisions(net::Ctx& c);
  quarn::Status AppSummary(net::Ctx& c);
  quarn::Status AppTimeline(net::Ctx& c);
  quarn::Status AppTop(net::Ctx& c);
  quarn::Status ProjectOverview(net::Ctx& c);
  // Fills the overview cache for every project shortly after start, on a thread of its own.
  void WarmOverviewCache(std::stop_token serverStop);
  std::shared_ptr<ProjectOverviews> Overviews;  // the overview's computations, with the cache
  quarn::Status ProjectSummary(net::Ctx& c);
  quarn::Status ProjectRecent(net::Ctx& c);
  quarn::Status ProjectTimeline(net::Ctx& c);
  quarn::Status ProjectTop(net::Ctx& c);
};

}  // namespace quarn::api
