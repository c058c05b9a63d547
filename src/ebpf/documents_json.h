#pragma once
// The JSON form of the firewall documents, members in a fixed order. Times are RFC 3339 in
// the host's local zone with up to nine fractional digits; port-policy times are texts
// already.
#include <nlohmann/json.hpp>

#include "ebpf/documents.h"

namespace quarn::ebpf {

nlohmann::ordered_json ToJSON(const GlobalConfigAPI& c);
nlohmann::ordered_json ToJSON(const RateConfigAPI& c);
nlohmann::ordered_json ToJSON(const AnomalyConfigAPI& c);
nlohmann::ordered_json ToJSON(const PortScanConfigAPI& c);
nlohmann::ordered_json ToJSON(const FullConfigAPI& c);
nlohmann::ordered_json ToJSON(const PortPolicyAPI& p);
nlohmann::ordered_json ToJSON(const PortPolicyConfigAPI& c);
nlohmann::ordered_json ToJSON(const PortPoliciesSnapshot& s);
nlohmann::ordered_json ToJSON(const Event& e);
nlohmann::ordered_json ToJSON(const Metrics& m);
nlohmann::ordered_json ToJSON(const Status& s);
nlohmann::ordered_json ToJSON(const BlocklistEntry& e);
nlohmann::ordered_json ToJSON(const CountryEntry& e);
nlohmann::ordered_json ToJSON(const Connection& c);
nlohmann::ordered_json ToJSON(const BandwidthEntry& b);

// A JSON array of any of the above.
template <class T>
nlohmann::ordered_json ToJSON(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

// A document time: RFC 3339 in the local zone with the fraction trimmed.
std::string FormatTime(TimePoint t);

}  // namespace quarn::ebpf
