#pragma once
// City, country, coordinates and network operator of an address, from a city and an ASN
// database. Serves the management API only, so one mutex serialises everything.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::geo {

class MMDBReader;

struct Enrichment {
  std::string City;
  std::string Country;  // as stored, no case change
  double Latitude = 0;
  double Longitude = 0;
  std::string ISP;
};

class GeoEnricher {
 public:
  virtual ~GeoEnricher() = default;
  // Never fails: what cannot be found stays empty or zero.
  virtual Enrichment Enrich(std::string_view ip) = 0;
};

class NoopEnricher final : public GeoEnricher {
 public:
  Enrichment Enrich(std::string_view) override { return {}; }
};

class MaxMindEnricher final : public GeoEnricher {
 public:
  MaxMindEnricher(std::unique_ptr<MMDBReader> cityDB, std::unique_ptr<MMDBReader> asnDB);
  ~MaxMindEnricher() override;

  Enrichment Enrich(std::string_view ip) override;
  // Opens both new databases first; on failure the old ones stay. Empty paths leave none.
  Status Reload(std::string_view cityPath, std::string_view asnPath);
  Status Close();

 private:
  std::mutex mu;
  std::unique_ptr<MMDBReader> cityDB;
  std::unique_ptr<MMDBReader> asnDB;
};

// Either path may be empty (that database is then absent); a given path must open.
Result<std::shared_ptr<GeoEnricher>> NewMaxMindEnricher(std::string_view cityPath, std::string_view asnPath);

}  // namespace quarn::geo
