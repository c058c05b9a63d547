#pragma once
// The agent-local JSON API of the runtime tracer under "/api/ebpf/trace": status, configuration,
// recent events, statistics, the event-type table, policies and the enforcement log. Like the
// firewall API it checks no caller itself: the agent's gate stands before "/api/ebpf".
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quarn::ebpf {

class TraceManager;

class TraceHTTPHandler {
 public:
  explicit TraceHTTPHandler(TraceManager* trace) : Trace(trace) {}

  // The API of a tracer that is not running (it failed to start, or was not asked for): the
  // status route answers an idle status with "reason", every other route 503 with the reason.
  static TraceHTTPHandler NotRunning(std::string reason);

  // Takes every request whose path begins with "/api/ebpf/trace"; an unknown route or method
  // gets 404 {"error":"not found"}.
  bool Handle(net::HttpRequest& req, net::HttpResponse& resp) const;

  TraceManager* Trace;  // borrowed: the agent's start-up owns it; none when not running
  std::string Reason;   // without a tracer: why it is not running
};

// queryInt, with 0 or less also giving the default.
int traceQueryInt(const net::HttpRequest& req, std::string_view name, int def);
// "low" 1, "medium" 2, "high" 3, "critical" 4 in any case; anything else 0 (no filter).
uint32_t traceQuerySeverity(const net::HttpRequest& req, std::string_view name);
// The decimal id after "/api/ebpf/trace/policies/", its low 32 bits; 0 when it is not a number
// above 0.
uint32_t extractPolicyID(std::string_view path);

}  // namespace quarn::ebpf
