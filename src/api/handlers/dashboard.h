/*
 * Declares the dashboard's routes as methods over two shared dependencies; each takes one request
 * and answers it with a JSON document or an error.
 */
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
  // May be null: places are then unknown, and the country lists count all addresses under the
  // dash.
  std::shared_ptr<geo::GeoEnricher> Geo;

  quarn::Status Overview(net::Ctx& c);
  quarn::Status Logs(net::Ctx& c);
  quarn::Status Summary(net::Ctx& c);
  quarn::Status ByAction(net::Ctx& c);
  quarn::Status ByCategory(net::Ctx& c);
  quarn::Status ByAnalyzeMethod(net::Ctx& c);
  quarn::Status ByMethod(net::Ctx& c);
  quarn::Status ByCountry(net::Ctx& c);
  quarn::Status TimeSeries(net::Ctx& c);
  quarn::Status TopURIs(net::Ctx& c);
  quarn::Status TopIPs(net::Ctx& c);
  quarn::Status TopCountries(net::Ctx& c);
  quarn::Status GeoLocations(net::Ctx& c);
  quarn::Status AppGeoLocations(net::Ctx& c);
};

}  // namespace quarn::api
