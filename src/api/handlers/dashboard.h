#pragma once
// The traffic dashboard over a project's WAF decisions.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::geo {
class GeoEnricher;
}

namespace quarn::api {

struct DashboardHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<geo::GeoEnricher> Geo;

  quarn::Status Overview(net::Ctx&) { return NotBuilt(); }
  quarn::Status Logs(net::Ctx&) { return NotBuilt(); }
  quarn::Status Summary(net::Ctx&) { return NotBuilt(); }
  quarn::Status ByAction(net::Ctx&) { return NotBuilt(); }
  quarn::Status ByCategory(net::Ctx&) { return NotBuilt(); }
  quarn::Status ByAnalyzeMethod(net::Ctx&) { return NotBuilt(); }
  quarn::Status ByMethod(net::Ctx&) { return NotBuilt(); }
  quarn::Status ByCountry(net::Ctx&) { return NotBuilt(); }
  quarn::Status TimeSeries(net::Ctx&) { return NotBuilt(); }
  quarn::Status TopURIs(net::Ctx&) { return NotBuilt(); }
  quarn::Status TopIPs(net::Ctx&) { return NotBuilt(); }
  quarn::Status TopCountries(net::Ctx&) { return NotBuilt(); }
  quarn::Status GeoLocations(net::Ctx&) { return NotBuilt(); }
  quarn::Status AppGeoLocations(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
