#include "agent/service/analysis_api.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/service/block_response.h"
#include "agent/service/decision_queue.h"
#include "agent/service/request_document.h"
#include "agent/service/text_helpers.h"
#include "agent/upstream/upstream_pool.h"
#include "application/request_fields.h"
#include "common/ip.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kJSONType = "application/json";

void answerJSON(net::HttpResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.SetHeader("Content-Type", std::string(kJSONType));
  resp.body = std::move(body);
}

void handleAnalyze(const net::HttpRequest& req, net::HttpResponse& resp, const AgentHandlerDeps& d) {
  if (req.method != "POST") {
    resp.status = 405;
    return;
  }
  if (req.body.empty()) return answerJSON(resp, 400, R"({"error":"empty payload"})");
  auto ans = analyzePayload(d.exec.get(), d.pool.get(), d.mode, d.failOpen, req.body);
  answerJSON(resp, ans.status, std::move(ans.body));
}

// A verdict this agent judged through its API joins the proxy's decisions, with what the request
// document carries (no app, mode or body preview: the server finds the app by host).
void recordJudged(const domain::IncomingRequest& r, const domain::AnalysisResult& v,
                  std::chrono::steady_clock::time_point start, const localExecutor& exec) {
  auto& queue = DecisionQueue();
  if (queue.Unread()) return;
  // Filled in place each time: the queue hands back an old record whose buffers are reused.
  thread_local decisionRecord rec;
  rec.AppID.clear();
  rec.Host = r.Host;
  rec.Method = r.Method;
  rec.URI = r.URI;
  // The client as the pipeline judged it (a proxy in front is seen through when trusted): a block
  // window the server opens for it is lifted by this address.
  rec.RemoteAddr = application::clientIPForGeo(r, exec.cfg().TrustedProxies);
  rec.UserAgent = r.UserAgent;
  rec.ContentType = normalizeContentType(headerValue(r.Headers, "Content-Type"));
  rec.Action = v.Action;
  rec.Score = v.Score;
  rec.Categories = v.Categories;
  rec.CWE = v.CWE;
  rec.MatchDetail = v.MatchDetail;
  rec.AnalyzeMethod = v.AnalyzeMethod;
  rec.BodySize = r.BodySize;
  rec.LatencyUS =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  rec.BodyPreview.clear();
  rec.Mode.clear();
  rec.EventTime = std::chrono::system_clock::now();
  queue.OfferReusing(rec);
}

}  // namespace

PayloadAnswer analyzePayload(const localExecutor* exec, UpstreamPool* pool, std::string_view mode, bool failOpen,
                             std::string_view payload) {
  if (exec && mode != "proxy") {
    // Only what this agent judged is recorded: a remote analysis endpoint records its own.
    auto start = std::chrono::steady_clock::now();
    return {200,
            exec->Analyze(payload, [start, exec](const domain::IncomingRequest& r,
                                                 const domain::AnalysisResult& v) { recordJudged(r, v, start, *exec); }),
            false};
  }
  if (pool) {
    if (static_cast<int64_t>(payload.size()) > pool->MaxPayloadBytes())
      return {413, R"({"error":"payload too large"})", true};
    auto verdict = pool->Analyze(payload);
    if (verdict) return {200, std::move(*verdict), false};
  }
  // No path could judge the request.
  if (failOpen) return {200, std::string(kFailOpenVerdict), false};
  return {502, R"({"error":"upstream unreachable"})", true};
}

namespace {

// A thread's subrequests are described into one request, and its header map's nodes are kept
// between them: after the first few, describing a subrequest allocates nothing. What is kept is
// bounded, so one huge subrequest does not stay resident.
struct describedScratch {
  domain::IncomingRequest r;
  std::vector<domain::HeaderMap::node_type> nodes;
  std::string key;
};

constexpr size_t kKeptHeaderNodes = 32;
constexpr size_t kKeptTextBytes = 16 * 1024;

void keepBounded(std::string& s) {
  if (s.capacity() > kKeptTextBytes) std::string().swap(s);
}

void recycle(describedScratch& s) {
  auto& h = s.r.Headers;
  while (!h.empty()) {
    auto node = h.extract(h.begin());
    auto& values = node.mapped();
    if (values.size() > 1) values.resize(1);
    for (auto& v : values) keepBounded(v);
    if (s.nodes.size() < kKeptHeaderNodes && node.key().size() <= kKeptTextBytes) s.nodes.push_back(std::move(node));
  }
  for (std::string* f : {&s.r.Method, &s.r.URI, &s.r.RemoteAddr, &s.r.Host, &s.r.Body, &s.r.UserAgent})
    keepBounded(*f);
}

void addHeader(describedScratch& s, std::string_view lowerName, std::string_view value) {
  auto& h = s.r.Headers;
  common::Refill(s.key, lowerName);
  if (auto it = h.find(s.key); it != h.end()) {
    it->second.emplace_back(value);
    return;
  }
  if (s.nodes.empty()) {
    h.emplace(s.key, std::vector<std::string>{std::string(value)});
    return;
  }
  auto node = std::move(s.nodes.back());
  s.nodes.pop_back();
  common::Refill(node.key(), lowerName);
  auto& values = node.mapped();
  if (values.empty()) values.emplace_back(value);
  else common::Refill(values.front(), value);
  h.insert(std::move(node));
}

// The request nginx describes in one pass over the subrequest's headers: the X-Quarn-* ones name
// its method, URI, client, host and user agent (the first of each counts); the client's headers
// follow, names lower-cased, without the subrequest's own. Every field of s.r is set anew.
domain::IncomingRequest& describeRequest(const net::HttpRequest& req, describedScratch& s) {
  enum field { method, uri, remote, host, ua, fieldCount };
  constexpr std::array<std::string_view, fieldCount> kFields = {"method", "uri", "remote", "host", "ua"};
  constexpr std::string_view kPrefix = "x-quarn-";
  std::array<std::optional<std::string_view>, fieldCount> described;
  recycle(s);
  domain::IncomingRequest& r = s.r;
  // Names are lower-cased on the stack; only the kept ones are copied.
  std::array<char, 64> buf;
  std::string longName;
  for (const auto& [name, value] : req.headers) {
    std::string_view lower;
    if (name.size() <= buf.size()) {
      common::LowerASCIIInto(name, buf.data());
      lower = std::string_view(buf.data(), name.size());
    } else {
      longName = common::ToLowerASCII(name);
      lower = longName;
    }
    if (lower.starts_with(kPrefix)) {
      std::string_view rest = lower.substr(kPrefix.size());
      auto it = std::find(kFields.begin(), kFields.end(), rest);
      if (it != kFields.end()) {
        auto& slot = described[static_cast<size_t>(it - kFields.begin())];
        if (!slot) slot = value;
        continue;
      }
    }
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    addHeader(s, lower, value);
  }
  auto get = [&](field f) { return described[f].value_or(std::string_view()); };
  common::Refill(r.Method, get(method));
  if (r.Method.empty()) common::Refill(r.Method, req.method.empty() ? std::string_view("GET") : std::string_view(req.method));
  common::Refill(r.URI, get(uri));
  if (r.URI.empty()) common::Refill(r.URI, req.target.empty() ? std::string_view("/") : std::string_view(req.target));
  common::Refill(r.RemoteAddr, get(remote));
  common::Refill(r.Host, get(host));
  common::Refill(r.Body, req.body);
  r.BodySize = static_cast<int64_t>(req.body.size());
  common::Refill(r.UserAgent, get(ua));
  r.RequestID.clear();
  r.JA3.clear();
  return r;
}

// The request document travels as JSON, which turns invalid UTF-8 into U+FFFD; a request judged
// without the document must read the same, so only valid text skips it.
bool judgedAsSent(const domain::IncomingRequest& r) {
  for (std::string_view s : {std::string_view(r.Method), std::string_view(r.URI), std::string_view(r.RemoteAddr),
                             std::string_view(r.Host), std::string_view(r.Body), std::string_view(r.UserAgent)})
    if (!common::IsValidUTF8(s)) return false;
  for (const auto& [name, values] : r.Headers) {
    if (!common::IsValidUTF8(name)) return false;
    for (const auto& v : values)
      if (!common::IsValidUTF8(v)) return false;
  }
  return true;
}

std::string requestDocument(const domain::IncomingRequest& r) {
  nlohmann::ordered_json ordered;
  ordered["method"] = r.Method;
  ordered["uri"] = r.URI;
  ordered["headers"] = r.Headers;
  ordered["remote_addr"] = r.RemoteAddr;
  ordered["host"] = r.Host;
  ordered["body"] = r.Body;
  ordered["body_b64"] = "";
  ordered["body_size"] = r.BodySize;
  ordered["user_agent"] = r.UserAgent;
  ordered["request_id"] = "";
  ordered["ja3"] = "";
  return ordered.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void handleAnalyzeNginx(const net::HttpRequest& req, net::HttpResponse& resp, const localExecutor* exec,
                        UpstreamPool* pool, std::string_view mode, bool failOpen) {
  thread_local describedScratch scratch;
  domain::IncomingRequest& r = describeRequest(req, scratch);

  std::optional<verdictFields> verdict;
  if (exec && mode != "proxy" && judgedAsSent(r)) {
    // Judged in place: a subrequest is most of what the agent does, and the document's encoding
    // and decoding cost more than judging a plain request.
    auto start = std::chrono::steady_clock::now();
    auto judged = exec->Judge(r, [start, exec](const domain::IncomingRequest& in, const domain::AnalysisResult& v) {
      recordJudged(in, v, start, *exec);
    });
    if (!judged || judged->Action != "block") {
      resp.status = 204;
      return;
    }
    verdict = verdictFields{std::move(judged->Action), judged->Score,
                            std::move(judged->Categories), std::move(judged->Message),
                            std::move(judged->AnalyzeMethod), std::move(judged->MatchDetail),
                            std::move(judged->CWE)};
  } else {
    std::string encoded;
    try {
      encoded = requestDocument(r);
    } catch (const std::exception&) {
      resp.status = 500;
      return;
    }
    auto ans = analyzePayload(exec, pool, mode, failOpen, encoded);
    if (ans.error) {
      resp.status = failOpen ? 204 : ans.status;
      return;
    }
    // A verdict that cannot be decoded (a member of the wrong type included) does not block.
    verdict = decodeVerdict(ans.body);
  }
  if (!verdict || verdict->Action != "block") {
    resp.status = 204;
    return;
  }
  auto block = buildBlockResponse(verdict->Score, verdict->Categories, verdict->AnalyzeMethod, verdict->MatchDetail,
                                  exec ? exec->Challenge() : nullptr, verdict->CWE, verdict->Message);
  resp.status = 403;
  resp.SetHeader("Content-Type", block.contentType);
  resp.body = std::move(block.body);
}

bool configReaderAllowed(const net::Peer& peer, uid_t ownUID) { return localPeerAllowed(peer, ownUID); }

net::Handler agentHandler(AgentHandlerDeps deps) {
  auto d = std::make_shared<const AgentHandlerDeps>(std::move(deps));
  auto gate = std::make_shared<const LocalAPIGate>(d->apiGate);
  return [d, gate](net::HttpRequest& req, net::HttpResponse& resp) {
    if (LocalAPIGate::Covers(req.Path()) && !gate->Admit(req, resp)) return;
    for (const auto& h : d->localHandlers)
      if (h(req, resp)) return;
    auto path = req.Path();
    if (path == "/healthz") return answerJSON(resp, 200, R"({"ok":true})");
    if (path == "/v1/analyze") return handleAnalyze(req, resp, *d);
    if (path == "/internal/config") {
      // The bundle holds secrets (keys of field rules): only local administrators may read it.
      if (!configReaderAllowed(req.peer, d->ownUID)) return answerJSON(resp, 403, R"({"error":"forbidden"})");
      std::string bundle = d->lastBundle ? d->lastBundle() : std::string();
      return answerJSON(resp, 200, bundle.empty() ? R"({"bundle":null})" : bundle);
    }
    if (path == "/v1/analyze-nginx")
      return handleAnalyzeNginx(req, resp, d->exec.get(), d->pool.get(), d->mode, d->failOpen);
    resp.status = 404;
  };
}

}  // namespace quarn::agent
