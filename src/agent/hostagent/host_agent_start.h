#pragma once
// The host-agent components of the agent process: kernel firewall, GeoIP enricher, runtime
// tracer, telemetry push and control stream, each started only when asked for and left out
// (logged) when it fails.
#include <stop_token>

#include "agent/config/agent_config.h"
#include "agent/service/agent_run.h"

namespace quarn::agent {

// The agent-local handlers (event stream, trace API, firewall API, in that order) and the stop
// hook that ends the background tasks, then the tracer, then the firewall.
HostAgentParts StartHostAgent(std::stop_token ctx, const Config& cfg);

}  // namespace quarn::agent
