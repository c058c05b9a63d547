// The gate on every proxied request (exempt asset, cleared client, challenged client) and the
// verify path's JavaScript answer.
#include <benchmark/benchmark.h>

#include "agent/challenge/challenge_serving.h"
#include "common/encoding.h"
#include "common/url.h"
#include "engine/challenge/good_bots.h"

namespace {

using namespace quarn;

// Each benchmark builds its own copy, and the cookie and nonce benchmarks sign with the SecretKey
// of the same copy they later check against. PrepareChallengeCfg comes last so that it sees the
// fields set before it.
engine::ChallengeConfig settings() {
  engine::ChallengeConfig c;
  c.Enabled = true;
  c.Type = "js_challenge";
  c.Trigger = "always";
  c.SecretKey = "bench-secret";
  engine::PrepareChallengeCfg(&c);
  return c;
}

net::HttpRequest browserRequest(std::string target) {
  net::HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"Host", "shop.example"},
               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/120.0.0.0 Safari/537.36"},
               {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
               {"Accept-Language", "en-GB,en;q=0.9"},
               {"Sec-Fetch-Mode", "navigate"},
               {"Sec-Fetch-Site", "none"}};
  r.peer.address = "203.0.113.5:40000";
  return r;
}

void BM_GateStaticAsset(benchmark::State& state) {
  auto cfg = settings();
  auto req = browserRequest("/static/app.css");
  for (auto _ : state) {
    // A fresh response for each pass keeps headers and body from piling up; its construction is
    // part of the measured time.
    net::HttpResponse resp;
    benchmark::DoNotOptimize(agent::serveChallengeIfNeeded(req, resp, &cfg, "203.0.113.5", false, nullptr));
  }
}
BENCHMARK(BM_GateStaticAsset);

void BM_GateClearedClient(benchmark::State& state) {
  auto cfg = settings();
  auto req = browserRequest("/shop?id=1");
  // The cookie must be made with the same key and client address that the check gets, and its
  // lifetime of one hour has to outlast the run.
  auto value = engine::GenerateChallengeCookieWithTTL(cfg.SecretKey, "203.0.113.5", std::chrono::hours(1));
  // Another cookie stands in front, so the lookup has to get past session=abc first.
  req.headers.emplace_back("Cookie", "session=abc; _quarn_ch=" + *value);
  for (auto _ : state) {
    net::HttpResponse resp;
    benchmark::DoNotOptimize(agent::serveChallengeIfNeeded(req, resp, &cfg, "203.0.113.5", false, nullptr));
  }
}
BENCHMARK(BM_GateClearedClient);

void BM_CookieCheck(benchmark::State& state) {
  auto cfg = settings();
  auto req = browserRequest("/shop?id=1");
  auto value = engine::GenerateChallengeCookieWithTTL(cfg.SecretKey, "203.0.113.5", std::chrono::hours(1));
  req.headers.emplace_back("Cookie", "session=abc; _quarn_ch=" + *value);
  // Same request as the cleared client's, but calling the cookie check alone; the gap between the
  // two results is the rest of the gate.
  for (auto _ : state) benchmark::DoNotOptimize(agent::hasValidChallengeCookie(req, cfg, "203.0.113.5"));
}
BENCHMARK(BM_CookieCheck);

void BM_GoodBotAgentCheck(benchmark::State& state) {
  auto cfg = settings();
  auto req = browserRequest("/");
  // The header lookup is inside the loop and so is timed along with the agent check.
  for (auto _ : state) benchmark::DoNotOptimize(engine::IsGoodBot(cfg, req.Header("User-Agent")));
}
BENCHMARK(BM_GoodBotAgentCheck);

void BM_GateServesJSPage(benchmark::State& state) {
  auto cfg = settings();
  auto req = browserRequest("/shop?id=1");
  for (auto _ : state) {
    net::HttpResponse resp;
    benchmark::DoNotOptimize(agent::serveChallengeIfNeeded(req, resp, &cfg, "203.0.113.5", false, nullptr));
    // Marks the page body as used as well, not only the gate's return value.
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_GateServesJSPage);

void BM_IsBotLike(benchmark::State& state) {
  auto req = browserRequest("/");
  for (auto _ : state) benchmark::DoNotOptimize(agent::isBotLike(req));
}
BENCHMARK(BM_IsBotLike);

void BM_VerifyJSAnswer(benchmark::State& state) {
  auto cfg = settings();
  auto nonce = engine::GenerateChallengeNonce(cfg.SecretKey);
  // The clock is read in whole seconds and scaled, so 1,700,000,000 s becomes 1,700,000,000,000
  // ms.
  const int64_t millis = engine::UnixSeconds(engine::DefaultChallengeEnv()) * 1000;
  // The nonce appears twice: in plain text before the bar, and inside the Base64 part with the
  // time.
  std::string token = *nonce + "|" + common::Base64Encode(*nonce + ":" + std::to_string(millis) + ":b:");
  net::HttpRequest req = browserRequest("/_quarn/challenge/verify");
  req.method = "POST";
  // Base64 can contain + and =, which mean something else in a form body, so the token is escaped.
  // The redirect decodes to /shop?id=1.
  req.body = "token=" + common::QueryEscape(token) + "&hless=0&redirect=%2Fshop%3Fid%3D1";
  for (auto _ : state) {
    net::HttpResponse resp;
    agent::handleChallengeVerify(req, resp, &cfg, "203.0.113.5");
    // A 302 is taken as acceptance. The same token is posted on each pass, so the benchmark relies
    // on the handler accepting it repeatedly.
    if (resp.status != 302) state.SkipWithError("the answer was not accepted");
  }
}
BENCHMARK(BM_VerifyJSAnswer);

}  // namespace
