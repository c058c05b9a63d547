#pragma once
// Compiling the geo section's address and country lists once, when a document is parsed.
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ip.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// Fills the four compiled fields; nullptr is accepted and does nothing.
void PrepareGeoConfig(GeoConfig* config);

// Addresses become host networks (IPv4 and IPv4-mapped as /32, IPv6 as /128), CIDR prefixes
// networks with their host bits cleared. Entries are trimmed; blank and unreadable ones are
// skipped (the validation reports them).
std::vector<common::IPNetwork> parseIPNets(const std::vector<std::string>& entries);

// Trimmed, upper-cased codes; blanks skipped. Not checked against the country table.
std::unordered_set<std::string> normalizeCountrySet(const std::vector<std::string>& entries);

}  // namespace quarn::engine
