/*
 * Answers the tracer's HTTP routes from one constant table whose rows pair a method and path with
 * a function. Handle decodes the path, finds the row and runs its function on the borrowed
 * TraceManager; without a manager it writes the idle status or the not-running error itself. The
 * query and id helpers turn unusable input into a default or 0, and the route functions decide
 * what that means. Nothing is kept here between requests: the data comes from the manager or the
 * constant event-type table.
 */
#include "ebpf/trace_http_handler.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/url.h"
#include "ebpf/firewall_http_handler.h"
#include "ebpf/trace_json.h"
#include "ebpf/trace_manager.h"

namespace quarn::ebpf {
namespace {

using nlohmann::ordered_json;
using net::HttpRequest;
using net::HttpResponse;

constexpr std::string_view kTracePrefix = "/api/ebpf/trace";
constexpr std::string_view kPolicyPrefix = "/api/ebpf/trace/policies/";

template <class T>
ordered_json array(const std::vector<T>& items) {
  // Starting from array() makes an empty list come out as [] and not as null.
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(ToJSON(item));
  return out;
}

void getEvents(TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view category) {
  int limit = traceQueryInt(req, "limit", 200);
  uint32_t minimum = traceQuerySeverity(req, "min_severity");
  // "info" and unknown severity words also give 0, so they count as no filter. With
  // min_severity=high and no category, minimum is 3 and the filtering call runs with an empty
  // category.
  if (category.empty() && minimum == 0) return writeJSON(resp, 200, array(t.DrainRecentTraceEvents(limit)));
  writeJSON(resp, 200, array(t.FilterRecentEvents(category, minimum, limit)));
}

ordered_json eventTypes() {
  auto out = ordered_json::array();
  // Starts at 1 because row 0 of the table is the empty row for unknown ids.
  for (uint32_t id = 1; id <= QUARN_TRACE_EVENT_TYPES; ++id) {
    const auto& info = TraceEventType(id);
    out.push_back(ordered_json{{"id", id},
                               {"name", info.Name},
                               {"category", categoryName(info.Category)},
                               {"description", info.Description}});
  }
  return out;
}

using TraceRoute = void (*)(TraceManager&, const HttpRequest&, HttpResponse&, std::string_view path);

template <class T>
void answer(HttpResponse& resp, const Result<T>& doc) {
  if (!doc) return writeError(resp, 500, doc.error().message);
  writeJSON(resp, 200, ToJSON(*doc));
}

// An id that cannot be read is the caller's error, 400; any failure of GetPolicy is answered as
// 404 with its message.
void getPolicy(TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view path) {
  uint32_t id = extractPolicyID(path);
  if (id == 0) return writeError(resp, 400, "invalid policy id");
  auto p = t.GetPolicy(id);
  if (!p) return writeError(resp, 404, p.error().message);
  writeJSON(resp, 200, ToJSON(*p));
}

struct TraceRouteRow {
  std::string_view method;
  std::string_view path;
  bool prefix;  // the path begins with it (a policy id follows)
  TraceRoute handler;
};

// Lambdas without captures convert to plain function pointers, so the table can be constexpr and a
// route gets its data only through its parameters. The exact "policies" row and the prefix row do
// not overlap: "policies/" with nothing after it reaches getPolicy and gets 400.
constexpr TraceRouteRow kTraceRoutes[] = {
    {"GET", "/api/ebpf/trace/status", false,
     [](TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view) {
       writeJSON(resp, 200, ToJSON(t.Status()));
     }},
    {"GET", "/api/ebpf/trace/config", false,
     [](TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view) { answer(resp, t.GetConfig()); }},
    {"GET", "/api/ebpf/trace/events", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) { getEvents(t, req, resp, ""); }},
    {"GET", "/api/ebpf/trace/events/process", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) {
       getEvents(t, req, resp, "process");
     }},
    {"GET", "/api/ebpf/trace/events/file", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) {
       getEvents(t, req, resp, "file");
     }},
    {"GET", "/api/ebpf/trace/events/network", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) {
       getEvents(t, req, resp, "network");
     }},
    {"GET", "/api/ebpf/trace/events/security", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) {
       getEvents(t, req, resp, "security");
     }},
    {"GET", "/api/ebpf/trace/stats", false,
     [](TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view) { answer(resp, t.GetStats()); }},
    {"GET", "/api/ebpf/trace/types", false,
     [](TraceManager&, const HttpRequest&, HttpResponse& resp, std::string_view) { writeJSON(resp, 200, eventTypes()); }},
    {"GET", "/api/ebpf/trace/policies", false,
     [](TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view) {
       writeJSON(resp, 200, array(t.ListPolicies()));
     }},
    {"GET", kPolicyPrefix, true, getPolicy},
    {"GET", "/api/ebpf/trace/enforcement-log", false,
     [](TraceManager& t, const HttpRequest& req, HttpResponse& resp, std::string_view) {
       writeJSON(resp, 200, array(t.GetEnforcementLog(traceQueryInt(req, "limit", 200))));
     }},
    {"DELETE", "/api/ebpf/trace/enforcement-log", false,
     [](TraceManager& t, const HttpRequest&, HttpResponse& resp, std::string_view) {
       t.ClearEnforcementLog();
       writeJSON(resp, 200, ordered_json{{"status", "cleared"}});
     }},
};

}  // namespace

int traceQueryInt(const HttpRequest& req, std::string_view name, int def) {
  int v = queryInt(req, name, def);
  return v > 0 ? v : def;
}

uint32_t traceQuerySeverity(const HttpRequest& req, std::string_view name) {
  auto values = common::ParseQuery(req.Query()).values;
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return 0;
  // When the parameter is repeated the first value counts: low followed by high gives 1.
  std::string word = it->second.front();
  // tolower is undefined for negative values other than EOF, so a char above 127 must go through
  // unsigned char first.
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "low") return 1;
  if (word == "medium") return 2;
  if (word == "high") return 3;
  if (word == "critical") return 4;
  return 0;
}

uint32_t extractPolicyID(std::string_view path) {
  if (!path.starts_with(kPolicyPrefix)) return 0;
  std::string_view text = path.substr(kPolicyPrefix.size());
  // from_chars accepts a minus but no plus, so one leading plus is removed here: "+7" gives 7,
  // "++7" gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "12abc". Empty text and numbers beyond 64 bits are
  // reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return 0;
  // 4294967297 becomes 1, while 4294967296 becomes 0, which getPolicy answers with 400.
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

TraceHTTPHandler TraceHTTPHandler::NotRunning(std::string reason) {
  TraceHTTPHandler h(nullptr);
  h.Reason = std::move(reason);
  return h;
}

bool TraceHTTPHandler::Handle(HttpRequest& req, HttpResponse& resp) const {
  // matched as the firewall API matches: on the decoded path
  std::string path = common::PathUnescapeOrKeep(req.Path());
  if (!path.starts_with(kTracePrefix)) return false;
  // A request without a method is treated as GET.
  std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  for (const auto& row : kTraceRoutes) {
    // The row is matched before the tracer is looked at, so an unknown route gets 404 even when no
    // tracer runs.
    if (row.method != method || !(row.prefix ? path.starts_with(row.path) : path == row.path)) continue;
    // The one null check for all routes: their functions take a reference and rely on it. The
    // comma runs the void function and then returns true.
    if (Trace) return row.handler(*Trace, req, resp, path), true;
    if (row.path != "/api/ebpf/trace/status") {
      return writeNotRunning(resp, "runtime tracer is not running", "TRACE_NOT_RUNNING", Reason), true;
    }
    // A default TraceStatus gives the same fields as a running tracer's answer, with "reason"
    // added.
    auto doc = ToJSON(TraceStatus{});
    doc["reason"] = Reason;
    return writeJSON(resp, 200, doc), true;
  }
  resp.status = 404;
  resp.body = R"({"error":"not found"})";
  return true;
}

}  // namespace quarn::ebpf
