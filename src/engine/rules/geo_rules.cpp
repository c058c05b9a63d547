/*
 * Turns the geo lists into lookup structures and answers whether an address or a country code is
 * listed. PrepareGeoConfig fills the compiled fields, and each query prefers its compiled field,
 * falling back to scanning the raw strings on every call. The four queries know nothing of each
 * other, so precedence between allow and block is the caller's decision.
 */
#include "engine/rules/geo_rules.h"

#include <algorithm>

#include "common/unicode.h"
#include "geo/address.h"

namespace quarn::engine {

std::vector<common::IPNetwork> parseIPNets(const std::vector<std::string>& entries) {
  std::vector<common::IPNetwork> out;
  out.reserve(entries.size());
  for (const auto& raw : entries) {
    std::string_view entry = common::TrimSpace(raw);
    if (entry.empty()) continue;
    if (entry.find('/') == std::string_view::npos) {
      auto ip = common::ParseIP(entry);
      if (!ip) continue;
      common::IPAddress host = ip->Unmap();
      out.push_back(common::IPNetwork{host, host.is4 ? 32 : 128});
    } else if (auto net = common::ParseCIDR(entry)) {
      out.push_back(*net);
    }
  }
  return out;
}

std::unordered_set<std::string> normalizeCountrySet(const std::vector<std::string>& entries) {
  std::unordered_set<std::string> out;
  for (const auto& raw : entries) {
    std::string_view entry = common::TrimSpace(raw);
    if (!entry.empty()) out.insert(common::ToUpperASCII(entry));
  }
  return out;
}

void PrepareGeoConfig(GeoConfig* config) {
  if (config == nullptr) return;
  config->compiledAllowNets = parseIPNets(config->AllowIPs);
  config->compiledBlockNets = parseIPNets(config->BlockIPs);
  config->compiledAllowCountriesSet = normalizeCountrySet(config->AllowCountries);
  config->compiledBlockCountriesSet = normalizeCountrySet(config->BlockCountries);
}

namespace {

bool inNets(const std::vector<common::IPNetwork>& nets, const common::IPAddress& ip) {
  return std::any_of(nets.begin(), nets.end(), [&](const common::IPNetwork& n) { return n.Contains(ip); });
}

// Blank entries are skipped as in the compiled set, so an unresolved country ("") is never
// listed by a stray blank entry.
bool inRawCodes(const std::vector<std::string>& entries, std::string_view code) {
  // Only the entry is normalized, not the code: the entry " us" matches "US", while the code "us"
  // matches nothing.
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
    std::string_view t = common::TrimSpace(e);
    return !t.empty() && common::ToUpperASCII(t) == code;
  });
}

}  // namespace

bool GeoConfig::IPAllowed(const common::IPAddress& ip) const {
  // A compiled list that is present but empty still decides, with false; the raw list is then not
  // consulted.
  if (compiledAllowNets) return inNets(*compiledAllowNets, ip);
  return geo::IPInList(ip.ToString(), AllowIPs);
}

bool GeoConfig::IPBlocked(const common::IPAddress& ip) const {
  if (compiledBlockNets) return inNets(*compiledBlockNets, ip);
  return geo::IPInList(ip.ToString(), BlockIPs);
}

bool GeoConfig::CountryAllowListed(std::string_view code) const {
  // The raw list is tested even when a compiled set exists, so emptying AllowCountries switches
  // the listing off.
  if (AllowCountries.empty()) return false;
  if (compiledAllowCountriesSet) return compiledAllowCountriesSet->count(std::string(code)) != 0;
  return inRawCodes(AllowCountries, code);
}

bool GeoConfig::CountryBlocked(std::string_view code) const {
  if (compiledBlockCountriesSet) return compiledBlockCountriesSet->count(std::string(code)) != 0;
  return inRawCodes(BlockCountries, code);
}

}  // namespace quarn::engine
