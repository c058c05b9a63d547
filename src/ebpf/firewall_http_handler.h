#pragma once
// The agent-local JSON API of the kernel firewall under "/api/ebpf": one route per manager
// operation. It checks no caller itself: the agent's local API puts its gate in front of every
// path under "/api/ebpf".
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ebpf/documents.h"
#include "net/http.h"

namespace quarn::ebpf {

class Manager;

class FirewallHTTPHandler {
 public:
  explicit FirewallHTTPHandler(quarn::ebpf::Manager* manager) : Manager(manager) {}

  // The API of a firewall that is not running (it failed to start, or was not asked for): the
  // status route answers idle's document with "reason", every other route 503 with the reason.
  static FirewallHTTPHandler NotRunning(ebpf::Status idle, std::string reason);

  // Takes every request whose path begins with "/api/ebpf"; one that matches no route gets 404
  // with an empty body.
  bool Handle(net::HttpRequest& req, net::HttpResponse& resp) const;

  quarn::ebpf::Manager* Manager;  // borrowed: the agent's start-up owns it; none when not running
  ebpf::Status Idle;              // without a manager: the status document
  std::string Reason;             // without a manager: why the firewall is not running
};

// 503 {"error": error, "code": code, "reason": reason}: a component that is not running, and why.
void writeNotRunning(net::HttpResponse& resp, std::string_view error, std::string_view code, std::string_view reason);

// The first query parameter of the name as a decimal integer with an optional sign; absent,
// empty, not an integer or past 64 bits gives the default, past int's range the nearest int.
int queryInt(const net::HttpRequest& req, std::string_view name, int def);

// The status, "application/json" and the encoded document; a document that cannot be encoded
// answers 500 {"error":"json marshal failed"}.
void writeJSON(net::HttpResponse& resp, int status, const nlohmann::ordered_json& doc);

// status {"error": message}
void writeError(net::HttpResponse& resp, int status, std::string_view message);

}  // namespace quarn::ebpf
