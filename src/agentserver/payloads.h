#pragma once
// The bundle documents other than the WAF bundle, as the agents decode them.
#include <string>
#include <vector>

#include "agentserver/commands.h"
#include "repository/ebpf_records.h"

namespace quarn::agentserver {

// {"trace_policies": [...]} with every numbered policy. The list may be empty, so that deleting
// an agent's last policy clears it on the agent instead of leaving it applied.
std::string TracePoliciesDocument(const std::vector<repository::TracePolicyRow>& rows);

// {"management_only": true, "unblock_entries": [...]}: the WAF agent forgets these windows.
std::string UnblockDocument(const std::vector<UnblockEntry>& entries);

// The version a session counts as: "dev" when unreported, anything up to the first "/" removed.
std::string ReportedVersion(const std::string& agentVersion);

}  // namespace quarn::agentserver
