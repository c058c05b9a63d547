#pragma once
// A reader of one MaxMind DB file (libmaxminddb), with the three record shapes the geo module
// reads and a walk over every network of the file. A reader is safe for concurrent lookups;
// closing it (destruction) must wait until no lookup uses it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <maxminddb.h>

#include "common/error.h"
#include "common/ip.h"

namespace quarn::geo {

// Language to name, in the order the database stores them.
using LocalizedNames = std::vector<std::pair<std::string, std::string>>;

struct CityRecord {
  LocalizedNames CityNames;
  std::vector<LocalizedNames> Subdivisions;
  std::string CountryISOCode;
  double Latitude = 0;
  double Longitude = 0;
};

class MMDBReader {
 public:
  static Result<std::unique_ptr<MMDBReader>> Open(const std::string& path);
  ~MMDBReader();
  MMDBReader(const MMDBReader&) = delete;
  MMDBReader& operator=(const MMDBReader&) = delete;

  // "country" -> "iso_code" as stored; empty when the address or the key is not in the file.
  Result<std::string> LookupCountryCode(const common::IPAddress& ip) const;
  // A missing address gives an empty record.
  Result<CityRecord> LookupCity(const common::IPAddress& ip) const;
  // "autonomous_system_organization"; empty when missing.
  Result<std::string> LookupASNOrganization(const common::IPAddress& ip) const;

  // Calls back once per network that holds data, IPv4 subtree included once; its aliases
  // elsewhere in an IPv6 tree are skipped. Networks of the IPv4 subtree are reported as IPv4.
  // Stops at the first broken node and reports it; the callbacks made stand.
  using NetworkVisitor = std::function<void(const common::IPNetwork&, MMDB_entry_s&)>;
  Status WalkNetworks(const NetworkVisitor& visit) const;

  // The country code of a walked entry, or an error when its data does not decode as one.
  static Result<std::string> CountryCodeOfEntry(MMDB_entry_s& entry);

  int IPVersion() const { return mmdb_.metadata.ip_version; }

 private:
  MMDBReader() = default;
  Result<MMDB_lookup_result_s> lookup(const common::IPAddress& ip) const;

  MMDB_s mmdb_{};
};

}  // namespace quarn::geo
