/*
 * Takes each proxied request through route lookup, reputation and challenge gates, body decoding
 * and analysis, then answers it here or sends it to the route's HTTP or FastCGI upstream.
 * Completion is a callback: handleRouteRequest either lets finishOnReturn call it or hands it,
 * with a forwardTail, to the task that waits for the upstream. The route table and executors are
 * shared pointers swapped atomically, so a request keeps the snapshot it loaded. Request handlers
 * hold a raw pointer to the proxy, so a server has to be stopped and its requests in flight
 * drained before the proxy goes away; startedProxy does this for the main listener.
 */
#include "agent/proxy/inline_proxy.h"

#include <fmt/format.h>

#include <future>

#include "agent/challenge/challenge_serving.h"
#include "agent/fieldrules/field_rules.h"
#include "agent/proxy/body_preview.h"
#include "agent/proxy/client_address.h"
#include "agent/service/decision_queue.h"
#include "agent/proxy/proxy_runtime.h"
#include "agent/service/body_decoding.h"
#include "agent/service/agent_run.h"
#include "agent/service/block_response.h"
#include "agent/service/text_helpers.h"
#include "common/log.h"
#include "common/thread_pool.h"
#include "common/unicode.h"

namespace quarn::agent {

namespace {

constexpr std::string_view kChallengeVerifyPath = "/_quarn/challenge/verify";
// Bounds the HTTP round trip only; the FastCGI call is not given this limit.
constexpr std::chrono::seconds kUpstreamTimeout{30};

// Clears the headers first, so nothing set earlier, by a half-copied upstream answer for example,
// goes out with the JSON body.
void answerJSON(net::HttpResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.headers.clear();
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(body);
}

void answerUpstreamUnavailable(net::HttpResponse& resp) {
  answerJSON(resp, 502, R"({"error":"upstream unavailable"})");
}

std::chrono::microseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Sniffs the few types that decrypted payloads usually are; anything else is opaque bytes.
std::string sniffContentType(std::string_view b) {
  // The whitespace skip serves the HTML and XML tests only; the binary signatures below are
  // compared at byte 0 of the payload.
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  std::string_view t = b.substr(i);
  auto startsFold = [&](std::string_view p) { return common::HasPrefixFoldASCII(t, p); };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    // A tag counts only when a space or '>' follows it. "<body>" fails "<B" because 'o' comes
    // next, then matches "<BODY"; "<br/>" matches nothing here and ends up as plain text.
    if (startsFold(tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (b.starts_with("%PDF-")) return "application/pdf";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (b.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  // A UTF-8 byte order mark settles the type before the control-byte scan, so control bytes after
  // it don't turn the answer into octet-stream.
  if (b.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  // Only the first 512 bytes are scanned. Tab, line feed, form feed, carriage return and escape
  // (0x1b) pass as text, and so do bytes from 0x80 up; an empty payload has nothing to reject and
  // is text/plain.
  for (unsigned char c : b.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Used in block mode only. The record is built by hand because the refusal comes before the
// analysis: there is no verdict to copy, so score, categories and body fields keep their defaults
// and "policy" stands as the analyze method.
void refuseEncodedBody(net::HttpResponse& resp, const appRoute& route, const analyzeReq& areq,
                       const std::string& clientIP, const Error& err, std::chrono::steady_clock::time_point start) {
  log::Printf("[inline-proxy] app={} refused {} {}: {}", route.appID, areq.Method, areq.URI, err.message);
  answerJSON(resp, 415, R"({"error":"unsupported content encoding"})");
  decisionRecord rec;
  rec.AppID = route.appID;
  rec.Host = areq.Host;
  rec.Method = areq.Method;
  rec.URI = areq.URI;
  rec.RemoteAddr = clientIP;
  rec.UserAgent = areq.UserAgent;
  rec.Action = "block";
  rec.MatchDetail = "content-encoding: " + err.message;
  rec.AnalyzeMethod = "policy";
  rec.LatencyUS = since(start).count();
  rec.Mode = route.mode;
  rec.EventTime = std::chrono::system_clock::now();
  emitDecisionGRPC(rec);
}

// Stamps latency and time at the moment of sending, so for a forwarded request both include the
// upstream's round trip. The record is taken by value so that callers finished with theirs can
// move it in.
void emitTimed(decisionRecord rec, std::chrono::steady_clock::time_point start) {
  rec.LatencyUS = since(start).count();
  rec.EventTime = std::chrono::system_clock::now();
  emitDecisionGRPC(rec);
}

// Calls done when the handling returns, unless the answer was handed on to a later task. An
// exception leaves done to the caller, which answers 500.
class finishOnReturn {
 public:
  // Remembers how many exceptions are in flight now. The destructor compares against this count
  // rather than zero, so a guard created during another unwinding still tells its own scope's
  // failure apart.
  explicit finishOnReturn(std::function<void()> done)
      : done_(std::move(done)), exceptions_(std::uncaught_exceptions()) {}
  ~finishOnReturn() {
    if (done_ && std::uncaught_exceptions() == exceptions_) done_();
  }
  finishOnReturn(const finishOnReturn&) = delete;
  finishOnReturn& operator=(const finishOnReturn&) = delete;
  // Empties done_ while returning it, so the destructor then does nothing and the receiver alone
  // must call it.
  std::function<void()> handOff() { return std::exchange(done_, nullptr); }

 private:
  std::function<void()> done_;
  int exceptions_;
};

// Runs one request's handling; an exception before the answer was handed on becomes a 500.
void serveGuarded(net::HttpResponse& resp, const std::function<void()>& done,
                  const std::function<void(std::function<void()>)>& handle, std::string_view tag = "[inline-proxy]") {
  // Covers only what handle does before it returns. Work posted to another thread or to the loop
  // needs its own try block, as the upstream paths have. Handling must not throw after it has
  // called done or given it to a task that will still run, or done would be called twice.
  try {
    handle(done);
  } catch (const std::exception& e) {
    log::Printf("{} request failed: {}", tag, e.what());
    // Starts from a fresh response, so headers or body written before the exception are not sent
    // with the 500.
    resp = net::HttpResponse{};
    resp.status = 500;
    done();
  }
}

// The part of a forwarded request that runs once the upstream has answered.
struct forwardTail {
  // Not owned: the caller has to keep the response alive until done is called, which may be long
  // after handleRouteRequest has returned.
  net::HttpResponse* resp = nullptr;
  std::shared_ptr<const localExecutor> exec;  // its path exceptions hold the response rules
  std::string uri;
  std::string appID;
  std::string upstream;
  decisionRecord record;   // the decision, sent when the answer is complete
  decisionRecord failure;  // the "upstream_error" record
  std::chrono::steady_clock::time_point start;

  // Each path sends one of the two prepared records: record when the upstream answered, failure
  // through fail() otherwise. Both are moved out when sent, so a tail serves a single answer.
  void answer(Result<net::HttpResponse> got);
  void fail(std::string_view kindText, const Error& err);
};

}  // namespace

// The per-app executors and the route table start as empty objects, not null, so readers can
// dereference a loaded snapshot before the first bundle arrives.
inlineProxy::inlineProxy(std::shared_ptr<const localExecutor> exec, std::unique_ptr<ipRepChecker> ipRep,
                         std::unique_ptr<goodBotIPChecker> goodBots, inlineProxyOptions options)
    : exec_(std::move(exec)),
      ipRep_(std::move(ipRep)),
      goodBotIPs_(std::move(goodBots)),
      perAppExec_(std::make_shared<const appExecutors>()),
      routes_(std::make_shared<const appTable>()),
      options_(std::move(options)) {
  // Only hooks the caller left unset get the real functions. The request path calls all three
  // without checking, so none may stay empty after construction.
  auto& ch = options_.challenge;
  if (!ch.serveChallengeIfNeeded) {
    ch.serveChallengeIfNeeded = [](const net::HttpRequest& req, net::HttpResponse& resp,
                                   const engine::ChallengeConfig* cfg, std::string_view ip, bool flagged,
                                   const goodBotIPChecker* bots) {
      return serveChallengeIfNeeded(req, resp, cfg, ip, flagged, bots);
    };
  }
  if (!ch.handleChallengeVerify) {
    ch.handleChallengeVerify = [](const net::HttpRequest& req, net::HttpResponse& resp,
                                  const engine::ChallengeConfig* cfg, std::string_view ip) {
      handleChallengeVerify(req, resp, cfg, ip);
    };
  }
  if (!ch.serveIPRepBlockPage) ch.serveIPRepBlockPage = serveIPRepBlockPage;
}

// The per-port handlers capture this proxy by raw pointer, so those listeners have to stop before
// its members are destroyed.
inlineProxy::~inlineProxy() { StopListeners(); }

// Hands stop_ to both refreshers, so setStop must have been called before; newInlineProxy does
// that right after construction.
void inlineProxy::startListRefresh() {
  if (!options_.startRefresh) return;
  ipRep_->StartRefresh(stop_);
  goodBotIPs_->StartRefresh(stop_);
}

// Stores a whole new table in place of the current one, so it belongs before the first bundle;
// called later, it would discard the routes published by then.
void inlineProxy::publishInitial(std::shared_ptr<const appRoute> defaultRoute) {
  auto t = std::make_shared<appTable>();
  t->defaultRoute = std::move(defaultRoute);
  routes_.store(std::move(t));
}

std::shared_ptr<const localExecutor> inlineProxy::PerAppExecutor(std::string_view appID) const {
  // The local snapshot keeps the map alive while the iterator is used, even if another thread
  // swaps the table. The returned pointer in turn keeps the executor alive after the map is gone.
  // Null means the application has no executor of its own.
  auto m = perAppExec_.load();
  auto it = m->find(appID);
  return it == m->end() ? nullptr : it->second;
}

namespace {

// A request counts as in flight until every copy of its completion callback is gone: called,
// or dropped uncalled with the loop its upstream round trip was waiting on.
class inflightMark {
 public:
  explicit inflightMark(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
  ~inflightMark() { n_.fetch_sub(1); }
  inflightMark(const inflightMark&) = delete;
  inflightMark& operator=(const inflightMark&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

// The request is handled on the I/O thread that read it: judging is short, and the upstream
// round trip it starts runs on that thread's loop, so no request crosses threads.
net::AsyncHandler inlineProxy::Handler() {
  return [this](net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done) {
    // The mark travels inside the wrapped callback, so copies of the callback share one count. It
    // drops when the last copy is destroyed, not when the handler returns.
    auto mark = std::make_shared<inflightMark>(mainInflight_);
    serveGuarded(resp, [mark, done = std::move(done)] { done(); },
                 [&](std::function<void()> finished) { HandleAsync(req, resp, std::move(finished)); });
  };
}

// Meaningful only once the server has stopped taking requests; before that, the count can rise
// again right after it was seen at zero.
void inlineProxy::WaitMainIdle() {
  while (mainInflight_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void perRouteProxy::Shutdown() {
  // Stopping comes first so that no new request can raise the count while it is being waited down
  // to zero.
  server->Stop();
  while (inflight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Blocks the calling thread until done fires. The callback refers to the promise on this stack
// frame, which stays valid because the wait ends only after the promise is set. Called on the loop
// that must deliver the upstream's answer, it would wait forever.
void inlineProxy::Handle(const net::HttpRequest& req, net::HttpResponse& resp) {
  std::promise<void> answered;
  auto got = answered.get_future();
  serveGuarded(resp, [&answered] { answered.set_value(); },
               [&](std::function<void()> done) { HandleAsync(req, resp, std::move(done)); });
  got.wait();
}

void inlineProxy::HandleAsync(const net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done) {
  // This local pointer is what keeps the route alive during handleRoute. Anything that runs after
  // the return must have copied what it needs from the route, as forwardTail does.
  auto route = lookupRoute(req.Header("Host"));
  if (!route) {
    answerJSON(resp, 404, R"({"error":"unknown host","hint":"no app bundle configured for this Host header"})");
    done();
    return;
  }
  handleRoute(req, resp, *route, std::move(done));
}

void inlineProxy::handleRoute(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                              std::function<void()> done) {
  // Only a POST is taken as a verification; another method on the same path goes through the gates
  // and analysis like an ordinary request.
  if (req.Path() == kChallengeVerifyPath && req.method == "POST") {
    challengeVerify(req, resp, route, std::move(done));
    return;
  }
  handleRouteRequest(req, resp, route, std::move(done));
}

// The returned handler refers to both the proxy and p, so p must not be destroyed before its
// Shutdown has returned.
net::AsyncHandler inlineProxy::makeRouteHandler(perRouteProxy& p) {
  return [this, &p](net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done) {
    auto mark = std::make_shared<inflightMark>(p.inflight);
    serveGuarded(
        resp, [mark, done = std::move(done)] { done(); },
        [&](std::function<void()> finished) {
          // Loaded once per request: a route swapped in meanwhile applies from the next request,
          // and this one sees the same route to its end. The Host header plays no part in the
          // choice here.
          auto route = p.route.load();
          handleRoute(req, resp, *route, std::move(finished));
        },
        "[per-route proxy]");
  };
}

// Checks against the application's own challenge settings, or the shared executor's when it has
// none. Request and response are captured by reference, so they have to live until done is called.
// The executor is captured by shared pointer, which keeps the settings from Challenge() valid on
// the other thread.
void inlineProxy::challengeVerify(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                                  std::function<void()> done) {
  auto exec = PerAppExecutor(route.appID);
  if (!exec) exec = exec_.load();
  std::string ip = proxyClientIP(req, options_.trustedProxies);
  // A captcha answer is checked with its provider over the network: not on an I/O thread.
  postBlocking([this, &req, &resp, exec = std::move(exec), ip = std::move(ip), done = std::move(done)] {
    // A second guard is needed because this runs as a separate task: an exception here would not
    // reach the one around the original handler.
    serveGuarded(resp, done, [&](std::function<void()> finished) {
      options_.challenge.handleChallengeVerify(req, resp, exec->Challenge(), ip);
      finished();
    });
  });
}

void inlineProxy::handleRouteRequest(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                                     std::function<void()> done) {
  // Declared before the other locals, so it is destroyed last. Every early return below relies on
  // it: fill resp, return, and done is called on the way out.
  finishOnReturn finish(std::move(done));
  auto start = std::chrono::steady_clock::now();
  analyzeReq areq;
  // Repeated header fields gather under one name in the order received. This is a working copy;
  // the client's request itself is const and stays as it came.
  for (const auto& [k, v] : req.headers) areq.Headers[k].push_back(v);

  std::string clientIP = proxyClientIP(req, options_.trustedProxies);

  // Starts from the shared executor and replaces it only when the route carries its own rules and
  // an executor built for them is found. The local pointer also keeps ch and cfg valid for the
  // rest of the method; ch can be null.
  auto exec = exec_.load();
  if (route.rulesJSON) {
    if (auto own = PerAppExecutor(route.appID)) exec = std::move(own);
  }
  const engine::ChallengeConfig* ch = exec->Challenge();

  areq.Method = req.method.empty() ? "GET" : req.method;
  areq.URI = req.target.empty() ? "/" : req.target;
  areq.Host = std::string(req.Header("Host"));
  areq.RemoteAddr = clientIP;
  areq.UserAgent = std::string(req.Header("User-Agent"));

  // Sends the record for requests stopped before the analysis. Latency, content type and body
  // fields keep their defaults because the body has not been looked at yet.
  auto gateRecord = [&](std::string_view action, std::vector<std::string> categories, std::string_view detail) {
    decisionRecord rec;
    rec.AppID = route.appID;
    rec.Host = areq.Host;
    rec.Method = areq.Method;
    rec.URI = areq.URI;
    rec.RemoteAddr = clientIP;
    rec.UserAgent = areq.UserAgent;
    rec.Action = action;
    rec.Categories = std::move(categories);
    rec.MatchDetail = detail;
    rec.AnalyzeMethod = "challenge_gate";
    rec.Mode = route.mode;
    rec.EventTime = std::chrono::system_clock::now();
    emitDecisionGRPC(rec);
  };

  bool flagged = false;
  if (ch && ch->IPRepEnabled) {
    int level = ipRep_->Check(clientIP);
    const auto& blockPage = options_.challenge.serveIPRepBlockPage;
    if (level == 2 && ch->IPRepBlockLevel1) {
      blockPage(req, resp, ch);
      gateRecord("block", {"IPReputation"}, "iprep_level1");
      return;
    }
    if (level == 1 && ch->IPRepBlockLevel2) {
      blockPage(req, resp, ch);
      gateRecord("block", {"IPReputation"}, "iprep_level2");
      return;
    }
    // A listed address that was not blocked above goes on as flagged. The challenge hook receives
    // this flag, and a challenge then recorded carries the IPReputation category as well.
    flagged = level > 0;
  }

  // A true result means the response already holds the challenge, so the request is neither
  // analyzed nor forwarded. The gate runs before the body is inflated or decrypted, which spares
  // that work for challenged clients.
  if (options_.challenge.serveChallengeIfNeeded(req, resp, ch, clientIP, flagged, goodBotIPs_.get())) {
    resp.SetHeader("X-Quarn-Mitigated", "challenge");
    if (flagged) gateRecord("challenge", {"BotChallenge", "IPReputation"}, "iprep_challenge");
    else gateRecord("challenge", {"BotChallenge"}, "bot_challenge");
    return;
  }

  const auto& cfg = exec->cfg();
  // Picked once by URI and method, then used three times: decrypt rules before the analysis, masks
  // on the preview, and encrypt rules on the body that is forwarded.
  std::vector<PathFieldRule> rules = fieldRulesForRequest(cfg.PathExceptions, areq.URI, areq.Method);

  std::string clientContentType(req.Header("Content-Type"));
  std::string body = req.body;
  // The application inflates an encoded body, so it is judged and forwarded inflated; one that
  // cannot be inflated cannot be judged.
  size_t bodyLimit = cfg.RequestBodyLimit > 0 ? static_cast<size_t>(cfg.RequestBodyLimit) : kMainListenerBodyLimit;
  // The limit is the executor's RequestBodyLimit when positive, otherwise 268,435,456 bytes (256
  // MiB). Failure refuses the request only in block mode; in other modes it continues, is analyzed
  // with the body as it stands, and is forwarded.
  auto inflated = UndoContentEncoding(body, areq.Headers, bodyLimit);
  if (!inflated && route.mode == "block") {
    refuseEncodedBody(resp, route, areq, clientIP, inflated.error(), start);
    return;
  }
  // False both when there was nothing to undo and when undoing failed, since the result is read
  // only if there is one. It later decides whether Content-Encoding is dropped, so that the header
  // matches the bytes sent.
  const bool bodyInflated = inflated && *inflated;
  std::string contentType = clientContentType;
  std::string kind, lowerCT;
  std::optional<std::string> preview;
  if (!body.empty()) {
    kind = normalizeContentType(contentType);
    lowerCT = common::ToLowerASCII(contentType);
    if (!rules.empty()) {
      // Decryption comes before the analysis so that the plain values are judged. It may also
      // change the body's type, and kind and lowerCT are derived from the type, so all three have
      // to change together.
      auto dec = applyBodyFieldRules(body, contentType, kind, onlyDecryptRules(rules));
      body = std::move(dec.body);
      if (dec.contentType != contentType) {
        contentType = std::move(dec.contentType);
        kind = normalizeContentType(contentType);
        lowerCT = common::ToLowerASCII(contentType);
      }
    }
    // Counts the bytes after inflating and decrypting, which are the ones analyzed, not the length
    // the client sent.
    areq.BodySize = static_cast<int64_t>(body.size());
    // The record's preview, made once; the analysis judges the whole body.
    preview = bodyPreviewFor(lowerCT, contentType, body);
    if (!rules.empty() && preview) {
      // Masking hides field values from the record only; the analysis sees the whole body, or
      // an attack placed after a masked field would go unseen.
      *preview = applyMaskToBodyPreview(*preview, kind, rules);
    }
  }

  // Read from the headers rather than from contentType, so a type changed by the decrypt rules
  // does not show in the record.
  std::string recordContentType = normalizeContentType(headerValue(areq.Headers, "Content-Type"));

  domain::IncomingRequest in;
  in.Method = areq.Method;
  in.URI = areq.URI;
  // Lent to the analysis and taken back, rather than copied.
  in.Headers = std::move(areq.Headers);
  in.RemoteAddr = clientIP;
  in.Host = areq.Host;
  in.BodySize = areq.BodySize;
  // The same test guards the move back below. With size 0 the body is empty, so nothing is lent
  // and nothing has to be restored.
  if (areq.BodySize > 0) in.Body = std::move(body);
  in.UserAgent = areq.UserAgent;
  domain::AnalysisResult verdict = exec->AnalyzeDirect(in);
  areq.Headers = std::move(in.Headers);
  if (areq.BodySize > 0) body = std::move(in.Body);

  // Latency and time are filled in when the record is sent.
  auto makeRecord = [&](std::string_view action) {
    decisionRecord rec;
    rec.AppID = route.appID;
    rec.Host = areq.Host;
    rec.Method = areq.Method;
    rec.URI = areq.URI;
    rec.RemoteAddr = clientIP;
    rec.UserAgent = areq.UserAgent;
    rec.ContentType = recordContentType;
    rec.Action = action;
    rec.Score = verdict.Score;
    rec.Categories = verdict.Categories;
    rec.CWE = verdict.CWE;
    rec.MatchDetail = verdict.MatchDetail;
    rec.AnalyzeMethod = verdict.AnalyzeMethod;
    rec.BodySize = areq.BodySize;
    rec.BodyPreview = preview ? *preview : "";
    rec.Mode = route.mode;
    return rec;
  };
  auto record = [&](std::string_view action) { emitTimed(makeRecord(action), start); };

  // A "block" verdict is enforced only on a route in block mode. On a route in another mode the
  // same verdict becomes "monitor": the request is forwarded, and the record keeps the verdict's
  // score and categories under that action.
  std::string action = verdict.Action;
  if (action == "block") {
    if (route.mode == "block") {
      auto page = buildBlockResponse(verdict.Score, verdict.Categories, verdict.AnalyzeMethod, verdict.MatchDetail,
                                     ch, verdict.CWE, verdict.Message);
      resp.status = 403;
      resp.headers.clear();
      resp.SetHeader("Content-Type", page.contentType);
      resp.body = std::move(page.body);
      record("block");
      return;
    }
    action = "monitor";
  }

  // Without rules the judged body is moved on untouched. With rules, the encrypt rules run on the
  // body the analysis saw; an empty body skips them and stays empty.
  std::string fwdBody;
  std::string fwdContentType = contentType;
  if (rules.empty()) {
    fwdBody = std::move(body);
  } else if (!body.empty()) {
    auto enc = applyBodyFieldRules(body, contentType, kind, onlyEncryptRules(rules));
    fwdBody = std::move(enc.body);
    fwdContentType = std::move(enc.contentType);
  }
  // Compared with what the client sent, not with the type used for analysis. If decrypting turns
  // type A into B and encrypting turns it back into A, the client's header is left alone.
  bool replaceCT = !fwdContentType.empty() && fwdContentType != clientContentType;

  // What the answer still needs once the upstream has given it; the request's locals are gone
  // by then.
  auto tail = std::make_shared<forwardTail>();
  tail->resp = &resp;
  tail->exec = exec;
  tail->uri = areq.URI;
  tail->appID = route.appID;
  tail->upstream = route.upstream;
  // Built now because the verdict and preview end with this call; latency and time are added when
  // the upstream has answered.
  tail->record = makeRecord(action);
  tail->failure.AppID = route.appID;
  tail->failure.Host = areq.Host;
  tail->failure.Method = areq.Method;
  tail->failure.URI = areq.URI;
  tail->failure.RemoteAddr = clientIP;
  tail->failure.Action = "upstream_error";
  tail->failure.Mode = route.mode;
  tail->start = start;

  if (route.fcgi) {
    auto headers = areq.Headers;
    if (replaceCT) {
      // Header names are matched without regard to case, so a differently spelled "content-type"
      // is removed too and only one value reaches the application.
      std::erase_if(headers, [](const auto& h) { return common::EqualFoldASCII(h.first, "Content-Type"); });
      headers["Content-Type"] = {fwdContentType};
    }
    // The FastCGI client blocks: it runs on a thread of its own, not on the proxy's I/O threads.
    postBlocking([tail, fcgi = route.fcgi, method = areq.Method, uri = originFormTarget(areq.URI),
                  host = areq.Host, clientIP, headers = std::move(headers), body = std::move(fwdBody),
                  done = finish.handOff()] {
      // This task runs outside the guard around the handler, so an exception has to be turned into
      // a 502 here for done() below still to be reached.
      try {
        auto out = fcgi->Do(method, uri, host, clientIP, headers, body);
        if (!out) {
          tail->fail("fastcgi", out.error());
        } else {
          out->ApplyToResponse(*tail->resp);
          emitTimed(std::move(tail->record), tail->start);
        }
      } catch (const std::exception& e) {
        tail->fail("fastcgi", Error(e.what()));
      }
      done();
    });
    return;
  }

  forwardParts parts;
  parts.method = areq.Method;
  parts.target = areq.URI;
  parts.body = std::move(fwdBody);
  // The upstream receives the host of its configured URL, not the Host header the client used to
  // select the route.
  parts.host = route.url.host;
  if (replaceCT) parts.contentType = fwdContentType;
  parts.dropContentEncoding = bodyInflated;
  auto up = upstreamRequestFor(req, std::move(parts), clientIP, options_.trustedProxies);

  // Building the callback takes done out of the guard, so returning from this method no longer
  // finishes the request. The callback answers first and calls done last, because resp may be sent
  // once done has been called.
  route.client->AsyncDo(std::move(up), kUpstreamTimeout,
                        [tail, done = finish.handOff()](Result<net::HttpResponse> got) {
                          try {
                            tail->answer(std::move(got));
                          } catch (const std::exception& e) {
                            tail->fail("upstream", Error(e.what()));
                          }
                          done();
                        });
}

void forwardTail::fail(std::string_view kindText, const Error& err) {
  log::Printf("[inline-proxy] app={} {} {} error: {}", appID, kindText, upstream, err.message);
  // Also runs when answer() throws halfway; replacing status, headers and body ensures no part of
  // the upstream's response is mixed into the 502.
  answerUpstreamUnavailable(*resp);
  emitTimed(std::move(failure), start);
}

void forwardTail::answer(Result<net::HttpResponse> got) {
  if (!got) return fail("upstream", got.error());
  auto& out = *resp;
  out.status = got->status;
  out.headers = std::move(got->headers);
  out.body = std::move(got->body);

  const auto& cfg = exec->cfg();
  if (!out.body.empty()) {
    // An empty key means no decryption for this URI. If decryption fails, the error is logged and
    // the client gets the upstream's body and headers unchanged.
    std::string key = responseDecryptKeyForURI(cfg.PathExceptions, uri);
    if (!key.empty()) {
      auto plain = decryptResponseBody(out.body, key);
      if (plain) {
        out.body = std::move(*plain);
        // The upstream's type described the encrypted bytes, so it is replaced by one sniffed from
        // the plain ones. The length changes with decryption and has to be set again as well.
        out.SetHeader("Content-Type", sniffContentType(out.body));
        out.SetHeader("Content-Length", std::to_string(out.body.size()));
      } else {
        log::Printf("[inline-proxy] response decrypt error for {}: {}", uri, plain.error().message);
      }
    }
  }
  if (!out.body.empty()) {
    auto fieldRules = responseFieldRulesForURI(cfg.PathExceptions, uri);
    // A substring test, so "application/json; charset=utf-8" qualifies while
    // "application/problem+json" does not. The case must match.
    bool json = net::HeaderValue(out.headers, "Content-Type").find("application/json") != std::string_view::npos;
    if (!fieldRules.empty() && json) {
      auto decrypted = decryptResponseJSONFields(out.body, fieldRules);
      if (decrypted) {
        out.body = std::move(*decrypted);
        out.SetHeader("Content-Length", std::to_string(out.body.size()));
      } else {
        log::Printf("[inline-proxy] response JSON field decrypt error for {}: {}", uri, decrypted.error().message);
      }
    }
  }
  emitTimed(std::move(record), start);
}

Result<std::shared_ptr<inlineProxy>> newInlineProxy(std::stop_token stop, const std::string& proxyUpstream,
                                                    std::shared_ptr<const localExecutor> exec,
                                                    const std::string& ipRepLevel1File,
                                                    const std::string& ipRepLevel2File, inlineProxyOptions options) {
  // The lists are fetched from the internet once a listener serves (startListRefresh), not here:
  // an agent whose proxy never listens has no use for them and must not reach out.
  auto rep = std::make_unique<ipRepChecker>(stop, ipRepLevel1File, ipRepLevel2File, options.reputation, false);
  auto bots = std::make_unique<goodBotIPChecker>(stop, options.reputation, false);
  // Read before options is moved into the proxy on the next line; afterwards its contents can't be
  // relied on.
  bool observe = options.registerObserver;
  auto proxy = std::make_shared<inlineProxy>(std::move(exec), std::move(rep), std::move(bots), std::move(options));
  proxy->setStop(stop);
  std::shared_ptr<const appRoute> def;
  // A configured upstream becomes the default route, with host "*" and block mode. When it is
  // blank the default stays null, and an upstream that newAppRoute rejects fails the whole
  // construction.
  if (!common::TrimSpace(proxyUpstream).empty()) {
    BundleApp app;
    app.AppID = "static";
    app.ListenHost = "*";
    app.Upstream = proxyUpstream;
    app.Mode = "block";
    auto route = newAppRoute(app);
    if (!route) return tl::unexpected(route.error());
    def = *route;
  }
  proxy->publishInitial(std::move(def));
  if (observe) {
    // The observer holds only a weak pointer, so its registration does not keep the proxy alive;
    // bundles that arrive after the proxy is gone are ignored.
    std::weak_ptr<inlineProxy> weak = proxy;
    registerBundleObserver([weak](const Bundle& b) {
      if (auto p = weak.lock()) p->applyBundle(b);
    });
  }
  return proxy;
}

namespace {

struct startedProxy {
  std::shared_ptr<inlineProxy> proxy;
  std::unique_ptr<net::HttpServer> server;
  // The order matters: stop taking requests, wait for those in flight, and only then destroy the
  // server, while the proxy their handlers point to still exists. The per-port listeners are
  // stopped last.
  ~startedProxy() {
    if (server) {
      server->Stop();
      proxy->WaitMainIdle();
    }
    server.reset();
    proxy->StopListeners();
  }
};

}  // namespace

Result<std::shared_ptr<void>> StartInlineProxy(std::stop_token stop, const Config& cfg,
                                               std::shared_ptr<const localExecutor> exec, errorQueue& errors) {
  return StartInlineProxyWith(stop, cfg, std::move(exec), errors, inlineProxyOptions{});
}

Result<std::shared_ptr<void>> StartInlineProxyWith(std::stop_token stop, const Config& cfg,
                                                   std::shared_ptr<const localExecutor> exec, errorQueue& errors,
                                                   inlineProxyOptions options) {
  std::string listen(common::TrimSpace(cfg.ProxyListen));
  // The proxies in front of the agent are those its analysis trusts.
  if (options.trustedProxies.empty() && exec) options.trustedProxies = exec->cfg().TrustedProxies;
  // exec is moved away here, so its trusted proxies have to be read before this call.
  auto proxy = newInlineProxy(stop, cfg.ProxyUpstream, std::move(exec), cfg.IPRepLevel1File, cfg.IPRepLevel2File,
                              std::move(options));
  if (!proxy) return tl::unexpected(proxy.error());
  // Created before the server so that a failed listen below cleans up through its destructor.
  // Without a listen address it simply keeps the proxy alive for the caller.
  auto started = std::make_shared<startedProxy>();
  started->proxy = *proxy;
  if (!listen.empty()) {
    net::ServerOptions so;
    so.maxBodyBytes = kMainListenerBodyLimit;
    so.readTimeout = std::chrono::seconds(60);
    so.idleTimeout = std::chrono::seconds(120);
    so.threads = common::UsableCPUs();  // under taskset or a cpuset more threads only take turns
    so.loopPerThread = true;            // the handler never blocks
    started->server = std::make_unique<net::HttpServer>(so, started->proxy->Handler());
    // Binding comes before the list refresh, so an address that can't be bound ends the start-up
    // without fetching anything.
    if (auto st = started->server->ListenTCP(listen); !st)
      return Fail(fmt::format("proxy listen {}: {}", listen, st.error().message));
    started->proxy->startListRefresh();
    serveInlineProxy(*started->server, listen, cfg.ProxyUpstream, &errors);
  }
  return std::shared_ptr<void>(std::move(started));
}

void serveInlineProxy(net::HttpServer& server, const std::string& listenAddr, const std::string& upstream,
                      errorQueue* errors) {
  log::Printf("agent inline proxy listening on http://{} → {}", listenAddr, upstream);
  // Set before Start so that an error raised as soon as serving begins finds its handler. The
  // queue is held by raw pointer and must outlive the server; a null queue drops the error.
  server.OnListenerError([errors](const Error& err) {
    if (errors) errors->Put(err);
  });
  server.Start();
}

}  // namespace quarn::agent
