#pragma once
// The agent-local JSON API of the kernel firewall under "/api/ebpf": one route per manager
// operation. It checks no caller itself: the agent's local API puts its gate in front of every
// path under "/api/ebpf".
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/http.h"

namespace quarn::ebpf {

class Manager;

class FirewallHTTPHandler {
 public:
  explicit FirewallHTTPHandler(quarn::ebpf::Manager* manager) : Manager(manager) {}

  // Takes every request whose path begins with "/api/ebpf"; one that matches no route gets 404
  // with an empty body.
  bool Handle(net::HttpRequest& req, net::HttpResponse& resp) const;

  quarn::ebpf::Manager* Manager;  // borrowed: the agent's start-up owns it
};

// The first query parameter of the name as a decimal integer with an optional sign; absent,
// empty, not an integer or past 64 bits gives the default, past int's range the nearest int.
int queryInt(const net::HttpRequest& req, std::string_view name, int def);

// The status, "application/json" and the encoded document; a document that cannot be encoded
// answers 500 {"error":"json marshal failed"}.
void writeJSON(net::HttpResponse& resp, int status, const nlohmann::ordered_json& doc);

}  // namespace quarn::ebpf
