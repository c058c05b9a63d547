#pragma once
// Host agents, their desired state, trace policies, detection rules and telemetry reads.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::geo {
class GeoEnricher;
}

namespace quarn::api {

struct HostPolicyHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<geo::GeoEnricher> Geo;

  quarn::Status RegisterAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListAgents(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteAgent(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetStatus(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetMetrics(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status PutConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status AddBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListAllowlist(net::Ctx&) { return NotBuilt(); }
  quarn::Status AddAllowlist(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteAllowlist(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListGeoBlocked(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdateGeoBlocked(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListConnections(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListBandwidth(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetEvents(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListPortPolicies(net::Ctx&) { return NotBuilt(); }
  quarn::Status AddPortPolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeletePortPolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetPortPolicyConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdatePortPolicyConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListEgressBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status AddEgressBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteEgressBlocklist(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAggregateStatus(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAggregateMetrics(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAggregateFirewallEvents(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAggregateTraceStats(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetAggregateTraceEvents(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetFirewallTopIPs(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetFirewallDropsSummary(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetFirewallAnalytics(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceStatus(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status PutTraceConfig(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceEvents(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceEventsByCategory(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceStats(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetTraceTypes(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListPolicies(net::Ctx&) { return NotBuilt(); }
  quarn::Status CreatePolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetPolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdatePolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeletePolicy(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetEnforcementLog(net::Ctx&) { return NotBuilt(); }
  quarn::Status ClearEnforcementLog(net::Ctx&) { return NotBuilt(); }
};

// A host's trace detection rules (handlers/detection_rules.cpp).
struct DetectionRulesHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx& c);
  quarn::Status Create(net::Ctx& c);
  quarn::Status Update(net::Ctx& c);
  quarn::Status Toggle(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
};

struct HostStreamHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status Stream(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
