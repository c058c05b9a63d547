#pragma once
// The inline reverse proxy: picks the application by host (or by the port a request arrived
// on), judges the request with the local executor, answers blocked ones and forwards the rest.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/proxy/app_route.h"
#include "agent/proxy/bundle.h"
#include "agent/proxy/challenge_seam.h"
#include "agent/reputation/ip_reputation.h"
#include "agent/service/executor.h"
#include "common/ip.h"
#include "domain/types.h"
#include "net/http.h"
#include "net/http_server.h"

namespace quarn::agent {

class errorQueue;

struct inlineProxyOptions {
  ReputationSources reputation{};
  // The reputation and crawler lists are fetched (and refreshed every 24 hours) from the first
  // listener on; false: never (tests load them by hand).
  bool startRefresh = true;
  challengeHooks challenge{};
  std::vector<common::IPNetwork> trustedProxies{};
  bool registerObserver = true;
};

struct perRouteProxy {
  std::string addr;
  std::atomic<std::shared_ptr<const appRoute>> route;
  std::unique_ptr<net::HttpServer> server;
  std::atomic<int> inflight{0};  // requests taken and not yet answered
  // Stops the server and waits for its requests in flight before it may be destroyed.
  void Shutdown();
};

// The analysis request of one proxied request (the fields the decision record takes).
struct analyzeReq {
  std::string Method;
  std::string URI;
  std::string Host;
  std::string RemoteAddr;
  std::string UserAgent;
  domain::HeaderMap Headers;
  std::string BodyB64;
  int64_t BodySize = 0;
};

using appExecutors = std::map<std::string, std::shared_ptr<const localExecutor>, std::less<>>;

inline constexpr size_t kMainListenerBodyLimit = 268'435'456;
inline constexpr size_t kPerRouteBodyLimit = 67'108'864;

class inlineProxy : public std::enable_shared_from_this<inlineProxy> {
 public:
  inlineProxy(std::shared_ptr<const localExecutor> exec, std::unique_ptr<ipRepChecker> ipRep,
              std::unique_ptr<goodBotIPChecker> goodBots, inlineProxyOptions options);
  ~inlineProxy();

  // Serves one request of the main listener; done is called once the answer is in resp, which
  // may be after the call returns (the upstream's answer is awaited without holding a thread).
  void HandleAsync(const net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done);
  // The same, waiting for the answer (tests and tools; not on one of the proxy's I/O threads).
  void Handle(const net::HttpRequest& req, net::HttpResponse& resp);
  // The main listener's handler.
  net::AsyncHandler Handler();
  // One request for a known route: the challenge verification path or handleRouteRequest.
  void handleRoute(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                   std::function<void()> done);
  void handleRouteRequest(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                          std::function<void()> done);
  std::shared_ptr<const appRoute> lookupRoute(std::string_view host) const { return routes_.load()->lookupRoute(host); }

  // App bundles.
  void applyBundle(const Bundle& bundle);
  Result<std::shared_ptr<const localExecutor>> buildPerAppExecutor(std::string_view rulesJSON, int64_t sensitivity);
  void processUnblockEntries(const std::vector<UnblockEntry>& entries);
  net::AsyncHandler makeRouteHandler(perRouteProxy& p);
  // Stops every per-port listener.
  void StopListeners();
  // Waits until no request of the main handler is on a worker (after its server stopped).
  void WaitMainIdle();

  // Read access for the agent and tests.
  std::shared_ptr<const appTable> Routes() const { return routes_.load(); }
  std::shared_ptr<const localExecutor> SharedExecutor() const { return exec_.load(); }
  std::shared_ptr<const localExecutor> PerAppExecutor(std::string_view appID) const;
  std::vector<std::string> ListenerAddresses();
  std::string ListenerBoundAddress(const std::string& addr);
  goodBotIPChecker& GoodBots() { return *goodBotIPs_; }
  ipRepChecker& IPRep() { return *ipRep_; }

  // First table: no hosts, the default route when given.
  void publishInitial(std::shared_ptr<const appRoute> defaultRoute);
  // A listener of the proxy is about to serve: the lists it consults start loading, unless
  // they already are. An agent whose proxy never listens never fetches them.
  void startListRefresh();
  void setStop(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  void challengeVerify(const net::HttpRequest& req, net::HttpResponse& resp, const appRoute& route,
                       std::function<void()> done);
  void recordWAFDecision(const appRoute& route, const analyzeReq& areq, std::string_view action,
                         int64_t score, const std::vector<std::string>& categories,
                         std::chrono::microseconds latency, std::string_view cwe, std::string_view matchDetail,
                         std::string_view analyzeMethod);
  void recordWAFUpstreamError(const appRoute& route, const analyzeReq& areq,
                              std::chrono::microseconds latency);

  std::atomic<std::shared_ptr<const localExecutor>> exec_;
  std::unique_ptr<ipRepChecker> ipRep_;
  std::unique_ptr<goodBotIPChecker> goodBotIPs_;
  std::atomic<std::shared_ptr<const appExecutors>> perAppExec_;
  std::atomic<std::shared_ptr<const appTable>> routes_;
  std::mutex applyMu_;  // one bundle at a time, whoever applies it
  std::mutex routeMu_;
  std::map<std::string, std::unique_ptr<perRouteProxy>> perRoutes_;
  inlineProxyOptions options_;
  std::stop_token stop_;  // ends the list refreshes
  std::atomic<int> mainInflight_{0};
};

Result<std::shared_ptr<inlineProxy>> newInlineProxy(std::stop_token stop, const std::string& proxyUpstream,
                                                    std::shared_ptr<const localExecutor> exec,
                                                    const std::string& ipRepLevel1File,
                                                    const std::string& ipRepLevel2File,
                                                    inlineProxyOptions options = {});

// The inline-proxy step of the agent's start-up: builds the proxy (and its refresh tasks) and,
// with "proxy-listen", its main listener. The result keeps both until it is released.
Result<std::shared_ptr<void>> StartInlineProxy(std::stop_token stop, const Config& cfg,
                                               std::shared_ptr<const localExecutor> exec, errorQueue& errors);
// Same, with the proxy's options given (tests: list sources, challenge hooks).
Result<std::shared_ptr<void>> StartInlineProxyWith(std::stop_token stop, const Config& cfg,
                                                   std::shared_ptr<const localExecutor> exec, errorQueue& errors,
                                                   inlineProxyOptions options);

// Serves the main listener until the server stops; a serving failure goes to the error queue.
void serveInlineProxy(net::HttpServer& server, const std::string& listenAddr, const std::string& upstream,
                      errorQueue* errors);

}  // namespace quarn::agent
