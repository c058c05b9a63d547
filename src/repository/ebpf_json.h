#pragma once
// JSON forms of the agents store's records: API answers and the documents kept in the agents'
// rows. Brings in nlohmann.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "repository/ebpf_records.h"

namespace quarn::repository {

void to_json(nlohmann::json& j, const EBPFAgent& a);
void to_json(nlohmann::json& j, const AgentWithHostInfo& a);
void to_json(nlohmann::json& j, const EBPFMetricsRow& m);
void to_json(nlohmann::json& j, const EBPFEventRow& e);
void to_json(nlohmann::json& j, const EBPFConnectionRow& c);
void to_json(nlohmann::json& j, const EBPFBandwidthRow& b);
void to_json(nlohmann::json& j, const FirewallTopIPRow& r);

// A stored metrics document. Missing keys and nulls leave the field at zero; a value of the
// wrong type, or text that is no JSON object, is an error.
Result<EBPFMetricsRow> DecodeMetrics(std::string_view text);

}  // namespace quarn::repository
