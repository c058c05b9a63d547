#pragma once
// Host agents, their desired state, trace policies, detection rules and telemetry reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/handlers/firewall_analytics.h"
#include "api/handlers/handler.h"
#include "common/clock.h"
#include "api/policy_pusher.h"
#include "domain/context.h"

namespace quarn::geo {
class GeoEnricher;
}
namespace quarn::repository {
struct EBPFAgent;
}

namespace quarn::api {

class GRPCPolicyPusher;

struct HostPolicyHandler {
  std::shared_ptr<Storage> Repo;
  std::shared_ptr<geo::GeoEnricher> Geo;
  std::shared_ptr<GRPCPolicyPusher> GRPCSrv;  // never null: a no-op without a control server
  Clock Now = SystemClock();  // list entry times and their expiry

  // Which agent a host route is about (handlers/host_policy_state.cpp). A failure carries the
  // status and message for the log; the error handler answers it.
  struct AgentAndProject {
    std::string AgentID;
    std::string ProjectID;  // the agent's project
  };
  Result<std::string> resolveProjectID(net::Ctx& c);
  Result<std::string> resolveAgentID(net::Ctx& c);
  Result<AgentAndProject> resolveAgentAndProject(net::Ctx& c);
  // The agents an aggregate read is about (handlers/host_telemetry_reads.cpp): "agent_id" of the
  // path's project, else the project's non-WAF agents of "host_id", else all of the project's
  // non-WAF agents, most recently seen first. An agent or host of another project selects none.
  Result<std::vector<repository::EBPFAgent>> resolveProjectAgentList(net::Ctx& c);
  Result<std::vector<std::string>> resolveProjectAgentIDs(net::Ctx& c);

  quarn::Status RegisterAgent(net::Ctx& c);
  quarn::Status ListAgents(net::Ctx& c);
  quarn::Status DeleteAgent(net::Ctx& c);
  quarn::Status GetStatus(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetMetrics(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetConfig(net::Ctx& c);
  quarn::Status PutConfig(net::Ctx& c);
  quarn::Status ListBlocklist(net::Ctx& c);
  quarn::Status AddBlocklist(net::Ctx& c);
  quarn::Status DeleteBlocklist(net::Ctx& c);
  quarn::Status ListAllowlist(net::Ctx& c);
  quarn::Status AddAllowlist(net::Ctx& c);
  quarn::Status DeleteAllowlist(net::Ctx& c);
  quarn::Status ListGeoBlocked(net::Ctx& c);
  quarn::Status UpdateGeoBlocked(net::Ctx& c);
  quarn::Status ListConnections(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status ListBandwidth(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetEvents(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status ListPortPolicies(net::Ctx& c);
  quarn::Status AddPortPolicy(net::Ctx& c);
  quarn::Status DeletePortPolicy(net::Ctx& c);
  quarn::Status GetPortPolicyConfig(net::Ctx& c);
  quarn::Status UpdatePortPolicyConfig(net::Ctx& c);
  quarn::Status ListEgressBlocklist(net::Ctx& c);
  quarn::Status AddEgressBlocklist(net::Ctx& c);
  quarn::Status DeleteEgressBlocklist(net::Ctx& c);
  quarn::Status GetAggregateStatus(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetAggregateMetrics(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetAggregateFirewallEvents(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetAggregateTraceStats(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetAggregateTraceEvents(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetFirewallTopIPs(net::Ctx& c);  // handlers/firewall_analytics.cpp
  quarn::Status GetFirewallDropsSummary(net::Ctx& c);  // handlers/firewall_analytics.cpp
  quarn::Status GetFirewallAnalytics(net::Ctx& c);  // handlers/firewall_analytics.cpp
  quarn::Status GetTraceStatus(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetTraceConfig(net::Ctx& c);
  quarn::Status PutTraceConfig(net::Ctx& c);
  quarn::Status GetTraceEvents(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetTraceEventsByCategory(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetTraceStats(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status GetTraceTypes(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status ListPolicies(net::Ctx& c);  // handlers/trace_policies.cpp
  quarn::Status CreatePolicy(net::Ctx& c);  // handlers/trace_policies.cpp
  quarn::Status GetPolicy(net::Ctx& c);  // handlers/trace_policies.cpp
  quarn::Status UpdatePolicy(net::Ctx& c);  // handlers/trace_policies.cpp
  quarn::Status DeletePolicy(net::Ctx& c);  // handlers/trace_policies.cpp
  quarn::Status GetEnforcementLog(net::Ctx& c);  // handlers/host_telemetry_reads.cpp
  quarn::Status ClearEnforcementLog(net::Ctx& c);  // handlers/host_telemetry_reads.cpp

  // Firewall analytics (handlers/firewall_analytics.cpp). The computations encode the reply;
  // agents and ids are taken in the order given.
  Result<std::string> computeFirewallTopIPs(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                            int64_t limit, const firewallRangeWindow& w);
  Result<std::string> computeFirewallAnalytics(const domain::Context& ctx, const std::string& projectID,
                                               const std::vector<repository::EBPFAgent>& agents,
                                               const firewallRangeWindow& w);
  // Recomputes, every interval after a first delay, each project's analytics and top 20 sources
  // of "all", "24h" and "7d" that are no longer fresh, until serverStop or the handler goes.
  void StartFirewallCacheWarmer(std::stop_token serverStop, Duration delay = std::chrono::seconds(5),
                                Duration interval = std::chrono::minutes(5));
  void warmFirewallCaches(const domain::Context& ctx);  // one warm-up

  firewallReplyCache analyticsCache;
  firewallReplyCache topIPsCache;

 private:
  enum class EntryListOf { Block, Allow, Egress };
  quarn::Status listEntries(net::Ctx& c, EntryListOf which);
  quarn::Status addEntries(net::Ctx& c, EntryListOf which);
  quarn::Status deleteEntries(net::Ctx& c, EntryListOf which);

  std::jthread firewallWarmer_;  // last: stops before the members it uses go
};

// A resolver's refusal of the path or query (no such project, no such agent here), which
// answerResolver answers with its own status: a client's mistake, never a server failure.
tl::unexpected<Error> resolverError(int status, std::string_view message);
// A resolver's error as the answer: its refusal with its status and message; a storage failure
// goes on to the error handler.
quarn::Status answerResolver(net::Ctx& c, const Error& err);
// A read of one row found none, or was given an id that is no id.
bool namesNoRow(const Error& e);

// A host's trace detection rules (handlers/detection_rules.cpp).
struct DetectionRulesHandler {
  std::shared_ptr<Storage> Repo;

  quarn::Status List(net::Ctx& c);
  quarn::Status Create(net::Ctx& c);
  quarn::Status Update(net::Ctx& c);
  quarn::Status Toggle(net::Ctx& c);
  quarn::Status Delete(net::Ctx& c);
};

// One host agent's live telemetry as server-sent events (handlers/host_stream.cpp).
struct HostStreamHandler {
  std::shared_ptr<Storage> Repo;
  Clock Now = SystemClock();
  std::stop_token ServerStop;  // open streams end with the server
  // Makes a stream's tick source: each call waits for the next tick, false ends the stream.
  // Empty: a tick a second.
  std::function<std::function<bool()>()> Ticks;
  std::shared_ptr<std::atomic<int64_t>> activeConns = std::make_shared<std::atomic<int64_t>>(0);

  quarn::Status Stream(net::Ctx& c);
};

}  // namespace quarn::api
