#pragma once
// What the host telemetry reads and the live host stream judge alike: who is online, severity
// names, and an agent's liveness by its own or its host's last contact.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// An agent's liveness and what its stored status document says it runs.
struct AgentCapability {
  bool Online = false;
  bool Firewall = false;  // "ebpf" running
  bool Trace = false;     // "trace" running
};
// statusDocs: stored status documents by agent id; none or one that does not decode: capable of
// nothing.
AgentCapability ReadAgentCapability(TimePoint now, const repository::EBPFAgent& agent,
                                    const std::map<std::string, std::string>& statusDocs);

// Liveness and capability counts over a selection of host agents; running is capable and online.
struct HostStatusCounts {
  int64_t Total = 0;
  int64_t Online = 0;
  int64_t FirewallRunning = 0;
  int64_t FirewallCapable = 0;
  int64_t TraceRunning = 0;
  int64_t TraceCapable = 0;
  void Add(const AgentCapability& a);
  // "total_agents", "agents_online", "firewall_running", "firewall_capable", "trace_running",
  // "trace_capable".
  nlohmann::ordered_json JSON() const;
};

}  // namespace quarn::api
