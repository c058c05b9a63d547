/*
 * Wires a complete AnalyzeConfig to peers a test can steer, and builds ordinary browser requests
 * to send through it. A test sets the public fields of the fakes or edits config on a Harness,
 * calls Run, then reads the verdict, the call count and the recorded events. The Harness and its
 * config share the same fakes and stores through shared_ptr, so a change made through either is
 * seen by both. The stores and the config take their time from one clock, so moving it ages blocks
 * and counters together.
 */
#pragma once
// Fakes for the pipeline tests: a rule engine that answers fixed rule numbers, a country table,
// and a SIEM sender that keeps its events.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/analyze.h"
#include "siem/siem.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"

namespace quarn::application::testing {

class FakeWAF : public domain::WAFAnalyzer {
 public:
  Result<std::vector<int64_t>> Analyze(const domain::Context&, const domain::IncomingRequest&) override {
    // Counted before the error check, so a call that fails is counted too.
    ++calls;
    if (!error.empty()) return Fail(error);
    return ids;
  }
  std::vector<int64_t> ids;
  std::string error;
  std::atomic<int> calls{0};
};

class FakeGeo : public domain::GeoLookup {
 public:
  Result<std::string> Country(std::string_view ip) override {
    auto it = countries.find(std::string(ip));
    // An address without an entry is a failure, not an empty country, so a test gets a failed
    // lookup by adding nothing.
    if (it == countries.end()) return Fail("not found");
    return it->second;
  }
  std::map<std::string, std::string> countries;
};

class RecordingSender : public siem::Sender {
 public:
  Status Send(const siem::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return {};
  }
  std::mutex mu;
  std::vector<siem::Event> events;
};

inline engine::RuleMap DefaultLikeRuleMap() {
  engine::RuleMap m;
  m[942] = {"SQLi", 180, 1, 0.9};
  m[941] = {"XSS", 150, 1, 0.85};
  m[932] = {"RCE", 200, 1, 0.9};
  m[930] = {"LFI", 180, 1, 0.9};
  m[933] = {"PHP", 190, 1, 0.85};
  m[934] = {"Python", 190, 1, 0.85};
  m[935] = {"SSRF", 180, 1, 0.9};
  m[944] = {"Java", 190, 1, 0.85};
  m[920] = {"Protocol", 80, 2, 0.7};
  m[913] = {"Scanner", 70, 2, 0.8};
  return m;
}

// A configuration with fake peers, real in-memory stores and a hand-moved clock.
struct Harness {
  // Declared first so that it is built before, and destroyed after, the stores that take their
  // time from it.
  ManualClock clock;
  std::shared_ptr<FakeWAF> waf = std::make_shared<FakeWAF>();
  std::shared_ptr<stores::blocklist::MemoryStore> blocks;
  std::shared_ptr<stores::ratelimit::MemoryStore> limits;
  std::shared_ptr<FakeGeo> geo = std::make_shared<FakeGeo>();
  std::shared_ptr<RecordingSender> siem = std::make_shared<RecordingSender>();
  AnalyzeConfig config;

  Harness() {
    blocks = std::make_shared<stores::blocklist::MemoryStore>(clock.AsClock());
    limits = std::make_shared<stores::ratelimit::MemoryStore>(clock.AsClock());
    config.WAF = waf;
    config.BlockStore = blocks;
    config.RateLimitStore = limits;
    config.GeoLookup = geo;
    config.SIEMSender = siem;
    config.Now = clock.AsClock();
    config.RuleMap = DefaultLikeRuleMap();
    config.EnableXSSSemantic = true;
  }

  domain::AnalysisResult Run(const domain::IncomingRequest& req) {
    // Repeated on each run, so a test may edit config between runs.
    PrecomputeSemanticConfig(config);
    return Analyze(domain::Context{}, req, config);
  }
};

inline domain::IncomingRequest Get(std::string uri, std::string remote = "198.51.100.10:4321") {
  domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.RemoteAddr = std::move(remote);
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  r.Headers["User-Agent"] = {r.UserAgent};
  r.Headers["Accept"] = {"text/html"};
  r.Headers["Accept-Language"] = {"en-US"};
  return r;
}

inline domain::IncomingRequest Post(std::string uri, std::string body, std::string contentType) {
  domain::IncomingRequest r = Get(std::move(uri));
  r.Method = "POST";
  r.Body = std::move(body);
  r.Headers["Content-Type"] = {std::move(contentType)};
  // Read from r.Body because body has already been moved from. BodySize is left for the caller to
  // set.
  r.Headers["Content-Length"] = {std::to_string(r.Body.size())};
  return r;
}

}  // namespace quarn::application::testing
