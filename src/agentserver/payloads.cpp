/*
 * Builds two JSON documents for agents and normalises the version they report. Both builders use
 * ordered_json, so members keep the order in which they are added, and print without whitespace.
 * Invalid UTF-8 in stored text is replaced instead of making dump() throw, so one bad string can't
 * block a whole document.
 */
#include "agentserver/payloads.h"

#include <nlohmann/json.hpp>

namespace quarn::agentserver {

using nlohmann::ordered_json;

std::string TracePoliciesDocument(const std::vector<repository::TracePolicyRow>& rows) {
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
    // Left out when unset rather than sent as 0, because 0 is a real uid (root).
    if (r.MatchUID) e["match_uid"] = *r.MatchUID;
    e["match_dest_port"] = r.MatchDestPort;
    e["action"] = r.Action;
    // Either flag is enough: a request alone already reaches the agent as true.
    e["kernel_enforce"] = r.KernelEnforce || r.KernelEnforceRequested;
    // Empty text leaves the key out altogether, so the agent sees it as absent.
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
  // The double braces make an object with one member, since the inner pair starts with a string.
  return ordered_json{{"trace_policies", std::move(list)}}.dump(-1, ' ', false,
                                                                 ordered_json::error_handler_t::replace);
}

std::string UnblockDocument(const std::vector<UnblockEntry>& entries) {
  auto list = ordered_json::array();
  for (const auto& u : entries) {
    ordered_json e;
    e["type"] = u.Type;
    // An entry without a scope carries only type and key.
    if (!u.Scope.empty()) e["scope"] = u.Scope;
    e["key"] = u.Key;
    list.push_back(std::move(e));
  }
  return ordered_json{{"management_only", true}, {"unblock_entries", std::move(list)}}.dump(
      -1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ReportedVersion(const std::string& agentVersion) {
  std::string v = agentVersion.empty() ? "dev" : agentVersion;
  // Only the first slash counts: "agent/1.2" gives "1.2", "a/b/c" gives "b/c", and text without a
  // slash stays whole.
  if (auto slash = v.find('/'); slash != std::string::npos) v.erase(0, slash + 1);
  return v;
}

}  // namespace quarn::agentserver
