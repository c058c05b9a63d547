#pragma once
// What the host telemetry reads and the live host stream judge alike: who is online, severity
// names, and an agent's liveness by its own or its host's last contact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "domain/context.h"
#include "repository/ebpf_records.h"

namespace quarn::repository {
class Repository;
}

namespace quarn::api {

// Seen at most 90 seconds before now; exactly 90 s still counts.
bool agentIsOnline(TimePoint now, const std::optional<TimePoint>& lastSeen);

// "low" 1, "medium" 2, "high" 3, "critical" 4 (exact lower case); anything else 0, no filter.
int64_t severityNameToInt(std::string_view name);

struct AgentLiveness {
  std::optional<repository::EBPFAgent> Agent;  // none when it could not be read
  bool Online = false;
};
// Online by the agent's last contact, else by that of its host.
AgentLiveness ReadAgentLiveness(repository::Repository& repo, const domain::Context& ctx, TimePoint now,
                                const std::string& agentID);

}  // namespace quarn::api
