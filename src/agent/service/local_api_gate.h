#pragma once
// The gate in front of the agent's host-agent API (every path under "/api/ebpf": the kernel
// firewall, the tracer and its event stream). These routes change what the kernel lets through,
// so only local administrators may reach them: on the unix socket root or the agent's own user;
// on TCP loopback peers (or peers of the configured networks) that name this host in "Host",
// so a web page under a name rebound to 127.0.0.1 is refused; and a write with a body must say
// it is JSON, so no form or text/plain post from a browser gets through.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "net/http.h"

namespace quarn::agent {

struct LocalAPIGateOptions {
  uid_t ownUID = 0;
  // TCP peers allowed besides loopback ones.
  std::vector<common::IPNetwork> allowedNetworks;
  // Names of this host a Host header may give besides loopback addresses, "localhost" and the
  // address the connection arrived on (the configured listen host, when it is a name).
  std::vector<std::string> listenHosts;
};

class LocalAPIGate {
 public:
  explicit LocalAPIGate(LocalAPIGateOptions options) : options_(std::move(options)) {}

  // Paths the gate stands before: those beginning with "/api/ebpf", as received or decoded.
  static bool Covers(std::string_view path);
  // True when the request may go on; otherwise resp holds the refusal: 403 {"error":"forbidden"},
  // or 415 for a write whose body is not declared JSON.
  bool Admit(const net::HttpRequest& req, net::HttpResponse& resp) const;

 private:
  bool hostNamesUs(const net::HttpRequest& req) const;

  LocalAPIGateOptions options_;
};

// Root or the agent's own user on the unix socket; on TCP a loopback peer or one inside the
// networks.
bool localPeerAllowed(const net::Peer& peer, uid_t ownUID, const std::vector<common::IPNetwork>& networks = {});

// A comma- or space-separated list of networks ("10.0.0.0/8, 192.0.2.7"); an entry that is
// neither a network nor an address fails the list.
Result<std::vector<common::IPNetwork>> ParseNetworkList(std::string_view list);

}  // namespace quarn::agent
