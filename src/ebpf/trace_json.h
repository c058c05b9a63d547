#pragma once
// The JSON form of the tracer's documents, members in a fixed order. Event times are RFC 3339
// in the host's local zone, enforcement log times in UTC, both with up to nine fractional
// digits. Event texts are the kernel's bytes: dump with invalid UTF-8 replaced.
// Documents that arrive (the configuration, policies) are read as the agent's other request
// documents: member names match without regard to case and unknown members are ignored.
#include <nlohmann/json.hpp>

#include <string_view>

#include "ebpf/policy_engine.h"
#include "ebpf/trace_events.h"

namespace quarn::ebpf {

nlohmann::ordered_json ToJSON(const TraceEvent& e);
nlohmann::ordered_json ToJSON(const TraceConfigAPI& c);
nlohmann::ordered_json ToJSON(const TraceStatus& s);
nlohmann::ordered_json ToJSON(const TraceStats& s);
nlohmann::ordered_json ToJSON(const EnforcementPolicy& p);
nlohmann::ordered_json ToJSON(const EnforcementLogEntry& e);

// Fails on text that is no JSON and names the first member whose value has the wrong type.
Result<TraceConfigAPI> TraceConfigFromJSON(std::string_view body);
Result<EnforcementPolicy> EnforcementPolicyFromJSON(std::string_view body);

}  // namespace quarn::ebpf
