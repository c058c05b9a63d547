#pragma once
// The agent's local HTTP API: the analysis routes web servers ask for verdicts, and the
// request handler that dispatches to them after the agent-local handlers.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/service/executor.h"
#include "agent/service/local_api_gate.h"
#include "common/error.h"
#include "net/http.h"

namespace quarn::agent {

class UpstreamPool;

// The verdict, or an error document with its HTTP status.
struct PayloadAnswer {
  int status = 200;
  std::string body;
  bool error = false;
};

// The fail-open verdict (79 bytes).
inline constexpr std::string_view kFailOpenVerdict =
    R"({"action":"allow","error":"upstream_unreachable","code":"UPSTREAM_UNREACHABLE"})";

PayloadAnswer analyzePayload(const localExecutor* exec, UpstreamPool* pool, std::string_view mode, bool failOpen,
                             std::string_view payload);

void handleAnalyzeNginx(const net::HttpRequest& req, net::HttpResponse& resp, const localExecutor* exec,
                        UpstreamPool* pool, std::string_view mode, bool failOpen);

// A handler of the host-agent components; true when it took the request. Requests under
// "/api/ebpf" reach them only through the local API gate.
using LocalHandler = std::function<bool(net::HttpRequest&, net::HttpResponse&)>;

// The answer of "/internal/config": the inline proxy's last applied bundle, if any.
using BundleSource = std::function<std::string()>;

struct AgentHandlerDeps {
  std::vector<LocalHandler> localHandlers;
  std::shared_ptr<const localExecutor> exec;
  std::shared_ptr<UpstreamPool> pool;
  std::string mode;
  bool failOpen = true;
  BundleSource lastBundle;  // empty: no bundle was ever applied
  uid_t ownUID = 0;         // the agent's own user, allowed to read the bundle over the unix socket
  LocalAPIGateOptions apiGate;  // before every path under "/api/ebpf", host-agent handlers or not
};

net::Handler agentHandler(AgentHandlerDeps deps);

// Who may read "/internal/config": loopback peers on TCP, root or the agent's user on the socket.
bool configReaderAllowed(const net::Peer& peer, uid_t ownUID);

}  // namespace quarn::agent
