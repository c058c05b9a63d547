#pragma once
// A proxy over a stand-in pipeline for the proxy's tests: "attack" in the target or the analysed
// body is blocked, everything else allowed, and every judged request is kept for inspection.
#include <mutex>
#include <string>
#include <vector>

#include "agent/proxy/app_route.h"
#include "agent/service/decision_queue.h"
#include "agent/proxy/inline_proxy.h"
#include "agent/v1/agent_control.pb.h"

namespace quarn::agent::testing {

struct seenRequests {
  std::mutex mu;
  std::vector<domain::IncomingRequest> all;
  void add(const domain::IncomingRequest& r) {
    std::lock_guard lock(mu);
    all.push_back(r);
  }
  domain::IncomingRequest last() {
    std::lock_guard lock(mu);
    return all.empty() ? domain::IncomingRequest{} : all.back();
  }
};

inline std::shared_ptr<seenRequests> Seen() {
  static auto s = std::make_shared<seenRequests>();
  return s;
}

inline AnalyzeFn StandInPipeline() {
  return [](const domain::Context&, const domain::IncomingRequest& req, const AnalyzeConfig&) {
    Seen()->add(req);
    domain::AnalysisResult r;
    r.Action = "allow";
    r.AnalyzeMethod = "semantic";
    if (req.URI.find("attack") != std::string::npos || req.Body.find("attack") != std::string::npos) {
      r.Action = "block";
      r.Score = 200;
      r.Categories = {"SQLi"};
      r.MatchDetail = "attack";
      r.CWE = "CWE-89";
      r.Message = "blocked";
    }
    return r;
  };
}

inline std::shared_ptr<const localExecutor> StandInExecutor(std::optional<engine::ChallengeConfig> ch = {}) {
  return std::make_shared<const localExecutor>(AnalyzeConfig{}, std::move(ch), StandInPipeline());
}

// Every list address on a closed loopback port, so nothing leaves the machine.
inline ReputationSources LoopbackSources() {
  ReputationSources s;
  s.level1URL = s.level2URL = s.googlebotURL = s.bingbotURL = "http://127.0.0.1:9/none";
  s.repTimeout = s.botTimeout = std::chrono::milliseconds(500);
  return s;
}

inline inlineProxyOptions TestOptions() {
  inlineProxyOptions o;
  o.reputation = LoopbackSources();
  o.startRefresh = false;
  o.registerObserver = false;
  return o;
}

inline std::vector<std::shared_ptr<v1::WAFDecisionEvent>> DrainDecisions() {
  std::vector<std::shared_ptr<v1::WAFDecisionEvent>> out;
  while (auto ev = DecisionQueue().TryPop()) out.push_back(std::move(ev));
  return out;
}

// An app of a bundle: its id, host name, upstream and own port (0: none).
inline BundleApp BundleAppFor(std::string id, std::string host, std::string upstream, int64_t port = 0) {
  BundleApp a;
  a.AppID = std::move(id);
  a.ListenHost = std::move(host);
  a.Upstream = std::move(upstream);
  a.ListenPort = port;
  return a;
}

}  // namespace quarn::agent::testing
