/*
 * Answers the firewall's HTTP requests by matching method and path against a fixed table and
 * running the row's handler on the manager. A handler decodes the body or the query, calls the
 * manager and writes one JSON document. A body that does not decode ends as 400 and a failed
 * manager call mostly as 500, while requests that carry several entries answer 200 and count or
 * list the failures. The dispatcher checks that the dataplane runs, so handlers do not repeat the
 * test. Without a manager it answers from the stored idle status and reason and calls no handler.
 */
#include "ebpf/firewall_http_handler.h"

#include <charconv>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "common/url.h"
#include "ebpf/documents_json.h"
#include "ebpf/manager.h"
#include "ebpf/request_documents.h"

namespace quarn::ebpf {

// Envelope members are written in ascending key order, as a generic JSON map is encoded.
void writeJSON(net::HttpResponse& resp, int status, const nlohmann::ordered_json& doc) {
  // The text is built before resp is touched, so a failed encoding can still replace both status
  // and body.
  std::string body;
  try {
    // invalid UTF-8 (an address text echoed back) becomes U+FFFD instead of failing the answer
    body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    status = 500;
    body = R"({"error":"json marshal failed"})";
  }
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(body);
}

void writeNotRunning(net::HttpResponse& resp, std::string_view error, std::string_view code, std::string_view reason) {
  // The library reads a list of pairs that begin with text as an object. "reason" is added only
  // when there is one; requireRunning passes none.
  nlohmann::ordered_json doc{{"error", error}, {"code", code}};
  if (!reason.empty()) doc["reason"] = reason;
  writeJSON(resp, 503, doc);
}

void writeError(net::HttpResponse& resp, int status, std::string_view message) {
  writeJSON(resp, status, nlohmann::ordered_json{{"error", message}});
}

namespace {

using nlohmann::ordered_json;
using net::HttpRequest;
using net::HttpResponse;

constexpr std::string_view kPrefix = "/api/ebpf";
// Clients see these two wordings: config, blocklist, allowlist and geo routes use this one,
// port-policy and egress routes the shorter one.
constexpr std::string_view kRequestBodyPrefix = "invalid request body: ";
constexpr std::string_view kBodyPrefix = "invalid body: ";
constexpr std::string_view kNotRunningError = "eBPF dataplane is not running";
constexpr std::string_view kNotRunningCode = "EBPF_NOT_RUNNING";

// On false the 503 is already written, so the caller must return without writing anything more.
bool requireRunning(const Manager& m, HttpResponse& resp) {
  if (m.IsRunning()) return true;
  writeNotRunning(resp, kNotRunningError, kNotRunningCode, "");
  return false;
}

// Writes "count" before key, so key has to sort after "count" to keep the envelope's order. The
// count is that of the items in this answer, which a limit may have cut short.
template <class T>
void writeListing(HttpResponse& resp, const Listing<T>& listing, const char* key) {
  // An error wins over items: whatever was read before it is not sent.
  if (listing.Err) return writeError(resp, 500, listing.Err->message);
  ordered_json doc;
  doc["count"] = listing.Items.size();
  doc[key] = ToJSON(listing.Items);
  writeJSON(resp, 200, doc);
}

ordered_json stringArray(const std::vector<std::string>& items) {
  auto out = ordered_json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Stands in for a config that cannot be read while policies are listed: disabled, with "allow" in
// both directions.
PortPolicyConfigAPI defaultPortPolicyConfig() { return {false, "allow", "allow"}; }

using Route = void (*)(Manager&, HttpRequest&, HttpResponse&);

// Its row does not ask for a running dataplane, so the manager passed here may be stopped.
void getStatus(Manager& m, HttpRequest&, HttpResponse& resp) { writeJSON(resp, 200, ToJSON(m.Status())); }

void getMetrics(Manager& m, HttpRequest&, HttpResponse& resp) {
  auto metrics = m.ReadMetrics();
  if (!metrics) return writeError(resp, 500, metrics.error().message);
  writeJSON(resp, 200, ToJSON(*metrics));
}

void getConfig(Manager& m, HttpRequest&, HttpResponse& resp) {
  auto cfg = m.GetFullConfig();
  if (!cfg) return writeError(resp, 500, cfg.error().message);
  writeJSON(resp, 200, ToJSON(*cfg));
}

// The whole body must decode before the manager is called, so a 400 means that nothing was
// changed. A 500 comes from the manager's own refusal.
void putConfig(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto cfg = DecodeFullConfig(req.body);
  if (!cfg) return writeError(resp, 400, std::string(kRequestBodyPrefix) + cfg.error().message);
  if (auto ok = m.UpdateFullConfig(*cfg); !ok) return writeError(resp, 500, ok.error().message);
  writeJSON(resp, 200, {{"status", "ok"}});
}

void listBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  writeListing(resp, m.ListBlocklist(queryInt(req, "limit", 1000)), "entries");
}

void listAllowlist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  writeListing(resp, m.ListAllowlist(queryInt(req, "limit", 1000)), "entries");
}

void listEgressBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  writeListing(resp, m.ListEgressBlocklist(queryInt(req, "limit", 1000)), "entries");
}

// Only the blocklist reports which entries failed; the allowlist only leaves them uncounted.
void addToList(HttpRequest& req, HttpResponse& resp, bool reportErrors,
               const std::function<VoidResult(const IPEntry&)>& add) {
  auto body = DecodeListBody(req.body);
  if (!body) return writeError(resp, 400, std::string(kRequestBodyPrefix) + body.error().message);
  int added = 0;
  std::vector<std::string> errors;
  // A failed entry does not stop the ones after it. With three entries and one refused, the answer
  // is still 200 with "added" 2, and with reportErrors also one text of the form "ip: message".
  for (const auto& e : body->Entries) {
    if (auto ok = add(e)) {
      ++added;
    } else if (reportErrors) {
      errors.push_back(e.IP + ": " + ok.error().message);
    }
  }
  ordered_json doc;
  doc["added"] = added;
  // Absent when nothing failed, and for the allowlist in any case.
  if (!errors.empty()) doc["errors"] = stringArray(errors);
  writeJSON(resp, 200, doc);
}

// Failures show only as a lower count: three entries with one failed removal give "removed" 2 and
// no error text.
void removeFromList(HttpRequest& req, HttpResponse& resp, const std::function<VoidResult(const IPEntry&)>& remove) {
  auto body = DecodeListBody(req.body);
  if (!body) return writeError(resp, 400, std::string(kRequestBodyPrefix) + body.error().message);
  int removed = 0;
  for (const auto& e : body->Entries) {
    if (remove(e)) ++removed;
  }
  writeJSON(resp, 200, {{"removed", removed}});
}

void addBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  // The lambda holds m by reference, which is enough because addToList calls it before it returns.
  addToList(req, resp, true, [&](const IPEntry& e) { return m.AddToBlocklist(e.IP, TTLFromMs(e.TTLMs)); });
}

void addAllowlist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  addToList(req, resp, false, [&](const IPEntry& e) { return m.AddToAllowlist(e.IP, TTLFromMs(e.TTLMs)); });
}

// Takes the same body as adding does; a TTL in it plays no part in the removal.
void deleteBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  removeFromList(req, resp, [&](const IPEntry& e) { return m.RemoveFromBlocklist(e.IP); });
}

void deleteAllowlist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  removeFromList(req, resp, [&](const IPEntry& e) { return m.RemoveFromAllowlist(e.IP); });
}

// Written out here because the items are plain texts, for which ToJSON has no overload;
// stringArray takes its place.
void listGeoBlocked(Manager& m, HttpRequest&, HttpResponse& resp) {
  auto listing = m.ListBlockedCountries();
  if (listing.Err) return writeError(resp, 500, listing.Err->message);
  ordered_json doc;
  doc["count"] = listing.Items.size();
  doc["countries"] = stringArray(listing.Items);
  writeJSON(resp, 200, doc);
}

void updateGeoBlocked(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto body = DecodeGeoBody(req.body);
  if (!body) return writeError(resp, 400, std::string(kRequestBodyPrefix) + body.error().message);
  std::vector<std::string> errors;
  // Each country carries its own flag, so one request can block some and unblock others. Countries
  // not named are not touched. "status" is "ok" even when some failed, so a client has to look at
  // "errors".
  for (const auto& c : body->Countries) {
    auto ok = c.Blocked ? m.BlockCountry(c.Code) : m.UnblockCountry(c.Code);
    if (!ok) errors.push_back(c.Code + ": " + ok.error().message);
  }
  ordered_json doc;
  if (!errors.empty()) doc["errors"] = stringArray(errors);
  doc["status"] = "ok";
  writeJSON(resp, 200, doc);
}

// "connections" sorts before "count", so writeListing, which puts the count first, does not fit
// here.
void listConnections(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto listing = m.ListConnections(queryInt(req, "limit", 100));
  if (listing.Err) return writeError(resp, 500, listing.Err->message);
  ordered_json doc;
  doc["connections"] = ToJSON(listing.Items);
  doc["count"] = listing.Items.size();
  writeJSON(resp, 200, doc);
}

void listBandwidth(Manager& m, HttpRequest& req, HttpResponse& resp) {
  writeListing(resp, m.ListBandwidth(queryInt(req, "limit", 100)), "entries");
}

// The manager hands back a plain list with no error to test, so this handler has no 500 path.
void getEvents(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto events = m.DrainRecentEvents(queryInt(req, "limit", 100));
  ordered_json doc;
  doc["count"] = events.size();
  doc["events"] = ToJSON(events);
  writeJSON(resp, 200, doc);
}

void listPortPolicies(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto listing = m.ListPortPolicies(queryInt(req, "limit", 4096));
  if (listing.Err) return writeError(resp, 500, listing.Err->message);
  // A config that cannot be read does not fail the listing; the default is shown in its place.
  auto cfg = m.GetPortPolicyConfig();
  ordered_json doc;
  doc["config"] = ToJSON(cfg ? *cfg : defaultPortPolicyConfig());
  doc["count"] = listing.Items.size();
  doc["policies"] = ToJSON(listing.Items);
  writeJSON(resp, 200, doc);
}

void addPortPolicy(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto policies = parsePortPolicyBody(req.body);
  if (!policies) return writeError(resp, 400, std::string(kBodyPrefix) + policies.error().message);
  // A body that yields no policy at all is refused, so a 200 means that at least one policy was
  // looked at.
  if (policies->empty()) {
    return writeError(resp, 400, R"(body must contain a port policy (single object, array, or {"policies":[...]}))");
  }
  int added = 0;
  std::vector<std::string> errors;
  // Taken by copy, because the defaults are filled in before the policy goes to the manager.
  for (auto p : *policies) {
    // Port 0 counts as not given. Only this policy is skipped; the rest of the body is still
    // processed.
    if (p.Port == 0) {
      errors.emplace_back("port is required");
      continue;
    }
    // A policy that names only port 22 reaches the manager as tcp, ingress, drop.
    if (p.Proto.empty()) p.Proto = "tcp";
    if (p.Direction.empty()) p.Direction = "ingress";
    if (p.Action.empty()) p.Action = "drop";
    p.TTLMs = NormalTTLMs(p.TTLMs);
    if (auto ok = m.AddPortPolicy(p)) {
      ++added;
    } else {
      errors.push_back(ok.error().message);
    }
  }
  ordered_json doc;
  doc["added"] = added;
  if (!errors.empty()) doc["errors"] = stringArray(errors);
  doc["status"] = "ok";
  writeJSON(resp, 200, doc);
}

// Each field is taken from the body first, then from the query, then from a default; the port has
// no default. A body with port 53 sent to ?port=80&proto=udp removes port 53, udp, ingress.
void deletePortPolicy(Manager& m, HttpRequest& req, HttpResponse& resp) {
  PortPolicyDeleteBody del;
  // A blank body is not decoded, so a request that uses the query alone works.
  if (auto body = common::TrimSpace(req.body); !body.empty()) {
    auto decoded = DecodePortPolicyDelete(body);
    if (!decoded) return writeError(resp, 400, std::string(kBodyPrefix) + decoded.error().message);
    del = std::move(*decoded);
  }
  if (del.Port == 0) {
    int port = queryInt(req, "port", 0);
    // The range is tested before the cast, because 65616 would otherwise wrap to port 80. A value
    // out of range leaves the port at 0 and ends in the 400 below.
    if (port >= 1 && port <= 65535) del.Port = static_cast<uint16_t>(port);
  }
  auto query = common::ParseQuery(req.Query()).values;
  // Takes the first value of a repeated parameter; an absent one gives empty text, which lets the
  // defaults below apply.
  auto first = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  if (del.Proto.empty()) del.Proto = first("proto");
  if (del.Direction.empty()) del.Direction = first("direction");
  // Tested only after the query was read, since either source may supply the port.
  if (del.Port == 0) return writeError(resp, 400, "port is required (via JSON body or ?port=<n>)");
  // The same defaults as in addPortPolicy, so a policy added by port alone can be removed by port
  // alone.
  if (del.Proto.empty()) del.Proto = "tcp";
  if (del.Direction.empty()) del.Direction = "ingress";
  if (auto ok = m.RemovePortPolicy(del.Port, del.Proto, del.Direction); !ok) {
    return writeError(resp, 500, ok.error().message);
  }
  ordered_json doc;
  // Echoes the values that were used, defaults included. This point is reached only when the
  // manager reported no error.
  doc["direction"] = del.Direction;
  doc["port"] = del.Port;
  doc["proto"] = del.Proto;
  doc["removed"] = 1;
  doc["status"] = "ok";
  writeJSON(resp, 200, doc);
}

// Here an unreadable config is a 500, whereas listPortPolicies falls back to the default.
void getPortPolicyConfig(Manager& m, HttpRequest&, HttpResponse& resp) {
  auto cfg = m.GetPortPolicyConfig();
  if (!cfg) return writeError(resp, 500, cfg.error().message);
  writeJSON(resp, 200, ToJSON(*cfg));
}

void updatePortPolicyConfig(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto cfg = DecodePortPolicyConfig(req.body);
  if (!cfg) return writeError(resp, 400, std::string(kBodyPrefix) + cfg.error().message);
  if (auto ok = m.UpdatePortPolicyConfig(*cfg); !ok) return writeError(resp, 500, ok.error().message);
  writeJSON(resp, 200, {{"status", "ok"}});
}

// Takes a single address per request, so a manager failure fails the whole request instead of
// going into an error list.
void addEgressBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto body = DecodeEgressBody(req.body);
  if (!body) return writeError(resp, 400, std::string(kBodyPrefix) + body.error().message);
  if (body->IP.empty()) return writeError(resp, 400, "ip is required");
  if (auto ok = m.AddToEgressBlocklist(body->IP, TTLFromMs(body->TTLMs)); !ok) {
    return writeError(resp, 500, ok.error().message);
  }
  writeJSON(resp, 200, {{"status", "ok"}});
}

void deleteEgressBlocklist(Manager& m, HttpRequest& req, HttpResponse& resp) {
  auto body = DecodeEgressBody(req.body);
  if (!body) return writeError(resp, 400, std::string(kBodyPrefix) + body.error().message);
  if (auto ok = m.RemoveFromEgressBlocklist(body->IP); !ok) return writeError(resp, 500, ok.error().message);
  writeJSON(resp, 200, {{"status", "ok"}});
}

// One method and path with its handler. The running flag makes the dispatcher answer 503 before
// the handler is reached when the dataplane is down.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  Route handler;
  bool running;
};

// Paths are compared whole, and no method and path pair occurs twice, so the order of rows does
// not matter. A row with running false is answered with the idle status document when there is no
// manager, which fits only the status route.
constexpr RouteRow kRoutes[] = {
    {"GET", "/api/ebpf/status", getStatus, false},
    {"GET", "/api/ebpf/metrics", getMetrics, true},
    {"GET", "/api/ebpf/config", getConfig, true},
    {"PUT", "/api/ebpf/config", putConfig, true},
    {"GET", "/api/ebpf/blocklist", listBlocklist, true},
    {"POST", "/api/ebpf/blocklist", addBlocklist, true},
    {"DELETE", "/api/ebpf/blocklist", deleteBlocklist, true},
    {"GET", "/api/ebpf/allowlist", listAllowlist, true},
    {"POST", "/api/ebpf/allowlist", addAllowlist, true},
    {"DELETE", "/api/ebpf/allowlist", deleteAllowlist, true},
    {"GET", "/api/ebpf/geo/blocked", listGeoBlocked, true},
    {"PUT", "/api/ebpf/geo/blocked", updateGeoBlocked, true},
    {"GET", "/api/ebpf/connections", listConnections, true},
    {"GET", "/api/ebpf/bandwidth", listBandwidth, true},
    {"GET", "/api/ebpf/events", getEvents, true},
    {"GET", "/api/ebpf/port-policies", listPortPolicies, true},
    {"POST", "/api/ebpf/port-policies", addPortPolicy, true},
    {"DELETE", "/api/ebpf/port-policies", deletePortPolicy, true},
    {"GET", "/api/ebpf/port-policies/config", getPortPolicyConfig, true},
    {"PUT", "/api/ebpf/port-policies/config", updatePortPolicyConfig, true},
    {"GET", "/api/ebpf/egress-blocklist", listEgressBlocklist, true},
    {"POST", "/api/ebpf/egress-blocklist", addEgressBlocklist, true},
    {"DELETE", "/api/ebpf/egress-blocklist", deleteEgressBlocklist, true},
};

}  // namespace

int queryInt(const HttpRequest& req, std::string_view name, int def) {
  auto values = common::ParseQuery(req.Query()).values;
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return def;
  std::string_view text = it->second.front();
  // from_chars takes a minus sign but no plus, so the plus is removed here. Without the second
  // test "+-5" would then be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return def;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "10x" gives the default. 99999999999 fits 64 bits and is
  // clamped below, while a number of twenty nines fails here and gives the default.
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  // limits past int's range ask for everything, as a 64-bit limit would
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The null manager is what makes Handle use Idle and Reason. Running is forced to false whatever
// the given status says.
FirewallHTTPHandler FirewallHTTPHandler::NotRunning(ebpf::Status idle, std::string reason) {
  FirewallHTTPHandler h(nullptr);
  idle.Running = false;
  h.Idle = std::move(idle);
  h.Reason = std::move(reason);
  return h;
}

bool FirewallHTTPHandler::Handle(HttpRequest& req, HttpResponse& resp) const {
  // the path as the client meant it: "%2d" and the like are decoded before matching
  std::string path = common::PathUnescapeOrKeep(req.Path());
  // False leaves resp untouched, so the caller can offer the request to another handler.
  if (!path.starts_with(kPrefix)) return false;
  std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  for (const auto& row : kRoutes) {
    // A known path with a method it has no row for matches nothing and ends in the 404, not in a
    // 405.
    if (row.path != path || row.method != method) continue;
    if (!Manager) {
      // The stored reason goes out here; a manager that exists but is stopped gets the same 503
      // without one.
      if (row.running) return writeNotRunning(resp, kNotRunningError, kNotRunningCode, Reason), true;
      // the status route: the only one that answers without a manager
      auto doc = ToJSON(Idle);
      doc["reason"] = Reason;
      return writeJSON(resp, 200, doc), true;
    }
    if (row.running && !requireRunning(*Manager, resp)) return true;
    row.handler(*Manager, req, resp);
    return true;
  }
  resp.status = 404;
  // Returns true even for the 404: the prefix belongs to this handler and the request is finished.
  resp.body.clear();
  return true;
}

}  // namespace quarn::ebpf
