#include <nlohmann/json.hpp>

#include "api/policy_pusher.h"

namespace quarn::api {

std::string TracePolicyBundle(const std::vector<repository::TracePolicyRow>& rows) {
  using nlohmann::ordered_json;
  auto list = ordered_json::array();
  for (const auto& r : rows) {
    if (!r.PolicyID) continue;  // the agent knows a policy only by its number
    ordered_json e;
    e["id"] = *r.PolicyID;
    e["name"] = r.Name;
    e["description"] = r.Description;
    e["enabled"] = r.Enabled;
    e["event_types"] = r.EventTypes;
    e["min_severity"] = r.MinSeverity;
    e["match_comm"] = r.MatchComm;
    e["match_filename"] = r.MatchFilename;
    if (r.MatchUID) e["match_uid"] = *r.MatchUID;
    e["match_dest_port"] = r.MatchDestPort;
    e["action"] = r.Action;
    e["kernel_enforce"] = r.KernelEnforce || r.KernelEnforceRequested;
    auto optional = [&](const char* key, const std::string& v) {
      if (!v.empty()) e[key] = v;
    };
    optional("mitre_technique_id", r.MITRETechniqueID);
    optional("mitre_technique_name", r.MITRETechniqueName);
    optional("mitre_tactic", r.MITRETactic);
    optional("severity", r.Severity);
    if (!r.Tags.empty()) e["tags"] = r.Tags;
    list.push_back(std::move(e));
  }
  return ordered_json{{"trace_policies", std::move(list)}}.dump(-1, ' ', false,
                                                                 ordered_json::error_handler_t::replace);
}

}  // namespace quarn::api
