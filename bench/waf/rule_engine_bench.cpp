// The rule-engine stage with Debian's Core Rule Set on typical requests.
#include <benchmark/benchmark.h>

#include "common/log.h"
#include "waf/rule_engine.h"

namespace {

// The function-local static builds the analyzer on the first call and hands the same shared
// pointer to every benchmark after that, so rule loading happens once per process however often a
// benchmark is rerun.
std::shared_ptr<quarn::waf::RuleEngineAnalyzer> analyzer() {
  static auto a = [] {
    // The empty sink has to be in place before NewWAF runs, so that log lines written while the
    // rules load don't mix with the benchmark output.
    quarn::log::SetSink([](std::string_view) {});
    auto w = quarn::waf::NewWAF({"/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules/*.conf", 0, 0, 0, ""});
    quarn::log::SetSink(nullptr);
    return quarn::waf::NewRuleEngineAnalyzer(*w);
  }();
  return a;
}

quarn::domain::IncomingRequest base() {
  quarn::domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = "/products/42?color=blue&size=m";
  r.RemoteAddr = "192.0.2.10:40000";
  r.Host = "shop.example";
  r.Headers = {{"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}},
               {"Accept", {"text/html,application/xhtml+xml"}},
               {"Accept-Language", {"en-US,en;q=0.5"}},
               {"Cookie", {"session=abc123; theme=dark"}}};
  return r;
}

void run(benchmark::State& state, const quarn::domain::IncomingRequest& req) {
  auto a = analyzer();
  // The analyzer is fetched before this loop, which keeps its construction out of the timing.
  // DoNotOptimize stops the compiler from discarding the otherwise unused result.
  for (auto _ : state) benchmark::DoNotOptimize(a->Analyze({}, req));
  state.SetItemsProcessed(state.iterations());
}

void BM_BenignGET(benchmark::State& state) { run(state, base()); }
BENCHMARK(BM_BenignGET);

void BM_JSONPost(benchmark::State& state) {
  auto r = base();
  r.Method = "POST";
  r.URI = "/api/orders";
  r.Headers["Content-Type"] = {"application/json"};
  r.Body = R"({"customer":{"name":"Ana Souza","email":"ana@example.com"},"items":[{"sku":"A-1","qty":2},{"sku":"B-7","qty":1}],"note":"leave at the door"})";
  run(state, r);
}
BENCHMARK(BM_JSONPost);

void BM_FormPost(benchmark::State& state) {
  auto r = base();
  r.Method = "POST";
  r.URI = "/account/profile";
  r.Headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  r.Body = "first_name=Ana&last_name=Souza&city=Lisboa&bio=I+like+hiking+and+photography";
  run(state, r);
}
BENCHMARK(BM_FormPost);

void BM_SQLiGET(benchmark::State& state) {
  auto r = base();
  // Percent-decoded, the id value reads 1' OR 1=1--, since %27 is a quote, %20 a space and %3D an
  // equals sign.
  r.URI = "/item?id=1%27%20OR%201%3D1--";
  run(state, r);
}
BENCHMARK(BM_SQLiGET);

}  // namespace
