#pragma once
// The country lookup over a MaxMind DB country database, reloadable in place while lookups run.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "domain/interfaces.h"
#include "geo/rw_lock.h"

namespace quarn::geo {

class MMDBReader;

// The lookup used when no country database is configured: every address has no country.
class NoopLookup final : public domain::GeoLookup {
 public:
  Result<std::string> Country(std::string_view ip) override;
};

class MaxMindLookup final : public domain::GeoLookup {
 public:
  MaxMindLookup(std::unique_ptr<MMDBReader> db, std::string path);
  ~MaxMindLookup() override;

  // Upper-case code of the address's country; empty for a text that is no address, an address
  // the database lacks, or a closed lookup. A reader error is returned.
  Result<std::string> Country(std::string_view ip) override;

  // Opens the new database first and keeps the old one when that fails. An empty path leaves
  // the lookup without a database. Lookups in flight finish on the old reader.
  Status Reload(std::string_view path);
  Status Close();

  // Calls back, synchronously and once each, for every network of the open database whose
  // country is one of the codes (compared upper-cased). Works on a reader of its own and holds
  // no lock meanwhile. An empty code list calls back for nothing.
  Status ForEachCountryCIDR(const std::vector<std::string>& codes,
                            const std::function<void(const common::IPNetwork&)>& callback);

 private:
  WriterPreferringRWLock mu;
  std::unique_ptr<MMDBReader> db;
  std::string path;
};

// An empty (or blank) path gives a NoopLookup; otherwise the database must open.
Result<std::shared_ptr<domain::GeoLookup>> NewMaxMindLookup(std::string_view path);

}  // namespace quarn::geo
