/*
 * Collects what two managers report into one JSON document and posts it to the server from a
 * single loop. Run calls pushAll once, then pushFast and pushMedium as they fall due; each builds
 * a fresh PushPayload, lets the collectors fill it and passes it to send. Collecting takes
 * enforcement records out of the trace manager's log, so a payload that holds some must go through
 * send, the one place that hands undelivered records back. A missing manager or a failed listing
 * leaves its keys out and does not stop the push.
 */
#include "ebpf/push_client.h"

#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "ebpf/documents_json.h"
#include "ebpf/host_info.h"
#include "ebpf/manager.h"
#include "ebpf/trace_json.h"
#include "net/http_client.h"

namespace quarn::ebpf {
namespace {

using nlohmann::ordered_json;

template <class T>
void appendAll(std::vector<ordered_json>& out, const std::vector<T>& items) {
  for (const auto& item : items) out.push_back(ToJSON(item));
}

// A failed listing and an empty one look the same to the server: the key is absent.
template <class T>
void putList(ordered_json& doc, const char* key, const Listing<T>& l) {
  if (!l.Err && !l.Items.empty()) doc[key] = ToJSON(l.Items);
}

void putArray(ordered_json& doc, const char* key, const std::vector<ordered_json>& items) {
  if (!items.empty()) doc[key] = ordered_json(items);
}

void putObject(ordered_json& doc, const char* key, const std::optional<ordered_json>& v) {
  if (v) doc[key] = *v;
}

}  // namespace

// ordered_json keeps insertion order, so the sequence of calls here is the key order on the wire.
// Drained is not written, because Enforcement already holds the same records as JSON.
ordered_json ToJSON(const PushPayload& p) {
  auto doc = ordered_json::object();
  putObject(doc, "host_info", p.HostInfo);
  putObject(doc, "ebpf_status", p.EbpfStatus);
  putObject(doc, "trace_status", p.TraceStatus);
  putObject(doc, "metrics", p.Metrics);
  putArray(doc, "events", p.Events);
  putArray(doc, "connections", p.Connections);
  putArray(doc, "bandwidth", p.Bandwidth);
  putArray(doc, "trace_events", p.TraceEvents);
  putObject(doc, "trace_stats", p.TraceStats);
  putArray(doc, "enforcement", p.Enforcement);
  putObject(doc, "rule_stats", p.RuleStats);
  return doc;
}

// Either manager may be null, and the code below checks before each use. The client does not own
// them, so they must outlive Run.
PushClient::PushClient(std::string serverURL, std::string apiKey, std::string listenAddr, quarn::ebpf::Manager* ebpfMgr,
                       TraceManager* traceMgr, Logger log)
    : serverURL_(std::move(serverURL)),
      apiKey_(std::move(apiKey)),
      listenAddr_(std::move(listenAddr)),
      ebpfMgr_(ebpfMgr),
      traceMgr_(traceMgr),
      log_(std::move(log)) {
  containerEnricher = std::make_unique<ContainerEnricher>();
  waitUntil = [](std::stop_token ctx, TimePoint at) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false and nothing notifies cv, so the wait ends at the instant
    // or on a stop request and returns false for both; the check of the token tells them apart.
    return !cv.wait_until(lock, ctx, at, [] { return false; }) && !ctx.stop_requested();
  };
  if (!log_) log_ = [](std::string_view m) { log::Line(std::string(m)); };
}

void PushClient::collectFast(PushPayload& doc) const {
  if (ebpfMgr_) {
    if (auto m = ebpfMgr_->ReadMetrics()) doc.Metrics = ToJSON(*m);
    appendAll(doc.Events, ebpfMgr_->DrainRecentEvents(maxItems));
  }
  if (traceMgr_) {
    for (auto& e : traceMgr_->DrainRecentTraceEvents(maxItems)) {
      // only these copies gain container fields, not the manager's own events
      enrichTraceEvent(*containerEnricher, e);
      doc.TraceEvents.push_back(ToJSON(e));
    }
    auto drained = traceMgr_->DrainEnforcementLog(maxItems);
    // The JSON copies are made first, since the insert below moves the records out of drained.
    appendAll(doc.Enforcement, drained);
    doc.Drained.insert(doc.Drained.end(), std::make_move_iterator(drained.begin()),
                       std::make_move_iterator(drained.end()));
  }
}

void PushClient::collectMedium(PushPayload& doc) const {
  doc.HostInfo = ToJSON(CollectHostInfo("ebpf"));
  if (ebpfMgr_) doc.EbpfStatus = ToJSON(ebpfMgr_->Status());
  if (traceMgr_) doc.TraceStatus = ToJSON(traceMgr_->Status());
  if (ebpfMgr_) {
    if (auto l = ebpfMgr_->ListConnections(maxItems); !l.Err) appendAll(doc.Connections, l.Items);
    if (auto l = ebpfMgr_->ListBandwidth(maxItems); !l.Err) appendAll(doc.Bandwidth, l.Items);
  }
  if (traceMgr_) {
    if (auto s = traceMgr_->GetStats()) doc.TraceStats = ToJSON(*s);
  }
  // Without a manager rule_stats stays absent; with one it is sent even when every list is empty,
  // as {}.
  if (!ebpfMgr_ && !traceMgr_) return;
  auto rules = ordered_json::object();
  if (ebpfMgr_) {
    putList(rules, "blocklist", ebpfMgr_->ListBlocklist(0));
    putList(rules, "allowlist", ebpfMgr_->ListAllowlist(0));
    putList(rules, "port_policies", ebpfMgr_->ListPortPolicies(0));
    putList(rules, "egress_blocklist", ebpfMgr_->ListEgressBlocklist(0));
  }
  if (traceMgr_) {
    auto hits = ordered_json::array();
    for (const auto& p : traceMgr_->ListPolicies()) hits.push_back({{"policy_id", p.ID}, {"hit_count", p.HitCount}});
    if (!hits.empty()) rules["trace_policies"] = std::move(hits);
  }
  doc.RuleStats = std::move(rules);
}

bool PushClient::send(std::stop_token ctx, PushPayload& doc) {
  bool stored = false;
  std::string body;
  try {
    // Text that is not valid UTF-8 gets replacement characters instead of making dump throw. If
    // encoding throws all the same, the empty body skips the POST and the records go back below.
    body = ToJSON(doc).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    body.clear();
  }
  if (!body.empty() && !ctx.stop_requested()) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = serverURL_ + "/api/internal/host/ingest";
    req.timeout = std::chrono::seconds(10);
    req.noProxy = true;
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    auto header = [&](const char* name, const std::string& value) {
      if (!value.empty()) req.headers.emplace_back(name, value);
    };
    header("X-Quarn-Host-Key", HostKey);
    header("X-Agent-Key", apiKey_);
    header("X-Quarn-Agent-Name", AgentName);
    header("X-Agent-Listen", listenAddr_);
    auto resp = http_.Do(req);
    if (!resp) {
      log_("[push] server unreachable: " + resp.error().message);
    } else {
      if (resp->status != 200 && resp->status != 204) log_("[push] server returned " + std::to_string(resp->status));
      // 207: the records were stored though another write failed
      stored = resp->status == 200 || resp->status == 204 || resp->status == 207;
    }
  }
  if (!stored && traceMgr_ && !doc.Drained.empty()) {
    // The count is taken before the move because the log line needs it: 500 records with 20 lost
    // reads "20 of 500".
    size_t n = doc.Drained.size();
    size_t lost = traceMgr_->ReturnEnforcementLog(std::move(doc.Drained));
    doc.Drained.clear();
    if (lost > 0) {
      dropped_ += lost;
      log_("[push] enforcement log full: " + std::to_string(lost) + " of " + std::to_string(n) +
           " undelivered records dropped");
    }
  }
  return stored;
}

void PushClient::pushAll(std::stop_token ctx) {
  PushPayload doc;
  collectFast(doc);
  collectMedium(doc);
  send(ctx, doc);
}

void PushClient::pushFast(std::stop_token ctx) {
  PushPayload doc;
  collectFast(doc);
  // Drained is filled together with Enforcement, so leaving here without send loses no records.
  if (!doc.Metrics && doc.Events.empty() && doc.TraceEvents.empty() && doc.Enforcement.empty()) return;
  send(ctx, doc);
}

void PushClient::pushMedium(std::stop_token ctx) {
  PushPayload doc;
  collectMedium(doc);
  send(ctx, doc);
}

void PushClient::Run(std::stop_token ctx) {
  (void)containerEnricher->Start(ctx);  // without Docker, events simply carry no container fields
  auto now = clock();
  TimePoint nextFast = now + std::chrono::seconds(1);
  TimePoint nextMedium = now + std::chrono::seconds(3);
  pushAll(ctx);
  while (!ctx.stop_requested()) {
    // When both are due the medium push goes first and nextFast stays in the past, so the next
    // wait ends at once. At 3 s medium runs and nextMedium becomes 6 s, then fast runs and
    // nextFast becomes 4 s.
    if (!waitUntil(ctx, std::min(nextFast, nextMedium))) break;
    now = clock();
    // a tick missed while a push ran is not made up
    if (now >= nextMedium) {
      pushMedium(ctx);
      while (nextMedium <= now) nextMedium += std::chrono::seconds(3);
    } else if (now >= nextFast) {
      pushFast(ctx);
      while (nextFast <= now) nextFast += std::chrono::seconds(1);
    }
  }
}

}  // namespace quarn::ebpf
