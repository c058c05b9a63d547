#pragma once
// WAF agent routes, per-app WAF views and the project overview.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"
#include "api/overview_cache.h"

namespace quarn::geo {
class GeoEnricher;
}

namespace quarn::api {

struct WAFAgentHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<geo::GeoEnricher> Geo;
  std::shared_ptr<quarn::api::OverviewCache> OverviewCache;

  quarn::Status Bundle(net::Ctx&) { return NotBuilt(); }
  quarn::Status Ingest(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListAgentRoutes(net::Ctx&) { return NotBuilt(); }
  quarn::Status CreateAgentRoute(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdateAgentRoute(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteAgentRoute(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAppAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status AssignAppAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status UnassignAppAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status AppDecisions(net::Ctx& c);
  quarn::Status AppSummary(net::Ctx& c);
  quarn::Status AppTimeline(net::Ctx& c);
  quarn::Status AppTop(net::Ctx& c);
  quarn::Status ProjectOverview(net::Ctx&) { return NotBuilt(); }
  quarn::Status ProjectSummary(net::Ctx& c);
  quarn::Status ProjectRecent(net::Ctx& c);
  quarn::Status ProjectTimeline(net::Ctx& c);
  quarn::Status ProjectTop(net::Ctx& c);
};

}  // namespace quarn::api
