// Cost of the bot stage and of the challenge values on the request path.
#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "engine/bot/bot_detect.h"
#include "engine/challenge/challenge_tokens.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/good_bots.h"
#include "engine/challenge/js_proof.h"

namespace quarn::engine {
namespace {

// A block list the size of a real bad-bot list: the CRS names in the downloader's form,
// with version variants.
std::vector<std::string> largeUAList() {
  std::vector<std::string> names;
  // A file that cannot be opened simply yields no lines, so the list may come from any subset of
  // the three.
  for (const char* f : {"scanners-user-agents.data", "scripting-user-agents.data", "crawlers-user-agents.data"}) {
    std::ifstream in(std::string("/usr/share/modsecurity-crs/rules/") + f);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '#') names.push_back(line);
    }
  }
  // Lets the benchmark run without the rule set installed. The list is then only 5 names times 30
  // variants, 150 patterns, so its times do not compare with those of a full list.
  if (names.empty()) names = {"sqlmap", "nikto", "nmap", "masscan", "zgrab"};
  std::vector<std::string> out;
  for (int v = 0; v < 30; ++v) {
    // Variant 0 is the bare name, later ones add a version: nmap at v = 2 matches agents starting
    // with nmap/2. QuoteMeta keeps dots and brackets in a name literal.
    for (const auto& n : names) out.push_back("^" + RE2::QuoteMeta(v == 0 ? n : n + "/" + std::to_string(v)) + ".*");
  }
  return out;
}

// The static is initialized once even when several benchmark threads arrive together, and they
// then share it. Callers here only read it, which the threaded benchmark relies on.
BotProtectionConfig& config() {
  static BotProtectionConfig cfg = [] {
    BotProtectionConfig c;
    c.Enabled = true;
    c.Mode = "block";
    c.BaseScore = 100;
    c.HeaderChecks = true;
    c.UABlocklist = largeUAList();
    c.UAAllowlist = {"Googlebot", "bingbot"};
    // Fills the list with distinct 32-digit hex strings; i = 1 gives 7919, or 1eef after 28 zeros.
    // The leading zeros mean the browser's JA3 below is never among them.
    for (int i = 0; i < 2000; ++i) c.JA3Blocklist.push_back(fmt::format("{:032x}", i * 7919));
    // Has to follow the list assignments, since it prepares the matchers from what the lists hold
    // at that moment.
    PrepareBotProtection(&c);
    return c;
  }();
  return cfg;
}

void BM_BotDetectBrowser(benchmark::State& state) {
  domain::IncomingRequest req;
  req.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
  req.JA3 = "e7d705a3286e19ea42f587b344ee6865";
  req.Headers = {{"Accept", {"text/html"}}, {"Accept-Language", {"en-US"}}};
  const auto& cfg = config();
  for (auto _ : state) benchmark::DoNotOptimize(BotDetect(req, &cfg));
}
// Runs with 1, 2, 4 and 8 threads on the shared configuration; wall-clock time shows whether they
// hold each other up.
BENCHMARK(BM_BotDetectBrowser)->ThreadRange(1, 8)->UseRealTime();

void BM_BotDetectScanner(benchmark::State& state) {
  domain::IncomingRequest req;
  req.UserAgent = "sqlmap/1.7.2#stable (https://sqlmap.org)";
  const auto& cfg = config();
  for (auto _ : state) benchmark::DoNotOptimize(BotDetect(req, &cfg));
}
BENCHMARK(BM_BotDetectScanner);

void BM_PrepareLargeList(benchmark::State& state) {
  // A private object, because preparing the shared one again would change it under the other
  // benchmarks.
  BotProtectionConfig c;
  c.UABlocklist = largeUAList();
  for (auto _ : state) {
    PrepareBotProtection(&c);
    benchmark::DoNotOptimize(c.uaBlockRegex);
  }
}
BENCHMARK(BM_PrepareLargeList)->Unit(benchmark::kMillisecond);

void BM_GenerateNonce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateChallengeNonce("bench-secret"));
}
BENCHMARK(BM_GenerateNonce);

void BM_ValidateCookie(benchmark::State& state) {
  // The cookie is issued for an address with a port and checked against the bare address. Its
  // one-hour lifetime outlasts a normal run.
  auto cookie = *GenerateChallengeCookieWithTTL("bench-secret", "203.0.113.9:5555", std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(ValidateChallengeCookie("bench-secret", cookie, "203.0.113.9"));
}
BENCHMARK(BM_ValidateCookie)->ThreadRange(1, 8)->UseRealTime();

void BM_GenerateClickPuzzle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateClickPuzzleToken("bench-secret"));
}
BENCHMARK(BM_GenerateClickPuzzle);

void BM_ValidateClickPuzzle(benchmark::State& state) {
  auto p = *GenerateClickPuzzleToken("bench-secret");
  // The answer is a fixed string, not worked out from the puzzle, and the verdict is not looked
  // at.
  for (auto _ : state) benchmark::DoNotOptimize(ValidateClickPuzzleToken("bench-secret", p.Token, p.Signature, "0,4,8"));
}
BENCHMARK(BM_ValidateClickPuzzle);

void BM_IsGoodBot(benchmark::State& state) {
  ChallengeConfig c;
  PrepareChallengeCfg(&c);
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0";
  for (auto _ : state) benchmark::DoNotOptimize(IsGoodBot(c, ua));
}
BENCHMARK(BM_IsGoodBot);

}  // namespace
}  // namespace quarn::engine
