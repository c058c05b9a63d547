/*
 * Fills an Enrichment from up to two databases, either of which may be absent. Opening happens in
 * one helper used by both the factory and Reload, so a pair is taken over only when each given
 * path has opened. One mutex guards both readers: Enrich holds it for its lookups, while Reload
 * and Close hold it just to move the pointers.
 */
#include "geo/enricher.h"

#include "common/ip.h"
#include "common/unicode.h"
#include "geo/mmdb_reader.h"

namespace quarn::geo {

namespace {

struct ReaderPair {
  std::unique_ptr<MMDBReader> city;
  std::unique_ptr<MMDBReader> asn;
};

Result<ReaderPair> openPair(std::string_view cityPath, std::string_view asnPath) {
  ReaderPair out;
  std::string city(common::TrimSpace(cityPath));
  std::string asn(common::TrimSpace(asnPath));
  if (!city.empty()) {
    auto r = MMDBReader::Open(city);
    if (!r) return Fail(r.error());
    out.city = std::move(*r);
  }
  if (!asn.empty()) {
    auto r = MMDBReader::Open(asn);
    if (!r) return Fail(r.error());  // the city reader closes with out
    out.asn = std::move(*r);
  }
  return out;
}

// "en" when present and not empty, else the first non-empty name in stored order.
std::string pickName(const LocalizedNames& names) {
  for (const auto& [lang, name] : names)
    if (lang == "en" && !name.empty()) return name;
  // Reached when there is no usable "en" name: with "de" empty and "fr" set to "Lyon", the result
  // is "Lyon".
  for (const auto& [lang, name] : names)
    if (!name.empty()) return name;
  return {};
}

}  // namespace

MaxMindEnricher::MaxMindEnricher(std::unique_ptr<MMDBReader> city, std::unique_ptr<MMDBReader> asn)
    : cityDB(std::move(city)), asnDB(std::move(asn)) {}

MaxMindEnricher::~MaxMindEnricher() = default;

Enrichment MaxMindEnricher::Enrich(std::string_view ip) {
  Enrichment out;
  auto addr = common::ParseIP(ip);
  if (!addr) return out;
  // Held across both lookups, so the readers can't be destroyed in use and both answers come from
  // the same pair.
  std::lock_guard lock(mu);
  if (cityDB) {
    // A lookup error is dropped here and leaves the fields at their defaults; the ASN lookup still
    // runs.
    if (auto rec = cityDB->LookupCity(*addr)) {
      out.Country = rec->CountryISOCode;
      out.City = pickName(rec->CityNames);
      // Without a city name, the first subdivision's name stands in, so City may hold a region.
      if (out.City.empty() && !rec->Subdivisions.empty()) out.City = pickName(rec->Subdivisions.front());
      out.Latitude = rec->Latitude;
      out.Longitude = rec->Longitude;
    }
  }
  if (asnDB) {
    if (auto org = asnDB->LookupASNOrganization(*addr)) out.ISP = std::move(*org);
  }
  return out;
}

Status MaxMindEnricher::Reload(std::string_view cityPath, std::string_view asnPath) {
  auto fresh = openPair(cityPath, asnPath);
  if (!fresh) return Fail(fresh.error());
  ReaderPair old;
  {
    std::lock_guard lock(mu);
    // Both pointers change under one lock, or Enrich could mix a new city reader with an old ASN
    // reader.
    old.city = std::exchange(cityDB, std::move(fresh->city));
    old.asn = std::exchange(asnDB, std::move(fresh->asn));
  }
  return {};  // old readers close here, outside the mutex
}

Status MaxMindEnricher::Close() {
  ReaderPair old;
  {
    std::lock_guard lock(mu);
    // Moving leaves the members null, so a later Enrich returns an empty result and a second Close
    // does nothing.
    old.city = std::move(cityDB);
    old.asn = std::move(asnDB);
  }
  return {};
}

Result<std::shared_ptr<GeoEnricher>> NewMaxMindEnricher(std::string_view cityPath, std::string_view asnPath) {
  auto pair = openPair(cityPath, asnPath);
  if (!pair) return Fail(pair.error());
  return std::shared_ptr<GeoEnricher>(std::make_shared<MaxMindEnricher>(std::move(pair->city), std::move(pair->asn)));
}

}  // namespace quarn::geo
