#pragma once
// The JSON answers of the store records that the APIs send as they are, and the documents the
// agents store keeps in the agents' rows. Brings in nlohmann.
#include <string_view>

#include <nlohmann/json.hpp>

#include "repository/app_repo.h"
#include "repository/audit_repo.h"
#include "repository/ebpf_records.h"
#include "repository/host_repo.h"

namespace quarn::repository {

void to_json(nlohmann::json& j, const Host& h);
void to_json(nlohmann::json& j, const App& a);
void to_json(nlohmann::json& j, const Deployment& d);
void to_json(nlohmann::json& j, const AuditEvent& e);
void to_json(nlohmann::json& j, const EBPFAgent& a);
void to_json(nlohmann::json& j, const AgentWithHostInfo& a);
void to_json(nlohmann::json& j, const EBPFMetricsRow& m);
void to_json(nlohmann::json& j, const EBPFEventRow& e);
void to_json(nlohmann::json& j, const EBPFConnectionRow& c);
void to_json(nlohmann::json& j, const EBPFBandwidthRow& b);
void to_json(nlohmann::json& j, const FirewallTopIPRow& r);
void to_json(nlohmann::json& j, const TraceEventRow& e);
void to_json(nlohmann::json& j, const EnforcementLogRow& e);

// A stored metrics document. Missing keys and nulls leave the field at zero; a value of the
// wrong type, or text that is no JSON object, is an error.
Result<EBPFMetricsRow> DecodeMetrics(std::string_view text);

}  // namespace quarn::repository
