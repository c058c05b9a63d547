// The CPU one judged request costs the agent: nginx's auth_request subrequest as the agent's
// handler receives it (a browser GET with four query parameters, a Referer and a cookie), and the
// same request posted as a document to /v1/analyze. The local executor judges with the built-in
// rules document and Debian's Core Rule Set, without the flood limit and block policy (every
// request here comes from one address).
// The distinct-clients case judges requests from ever new addresses with the flood limit and block
// policy on, and reports the resident size after each million as counters.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/service/analysis_api.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"
#include "stores/sweeper.h"

namespace {

using namespace quarn;
using namespace quarn::agent;

constexpr const char* kUA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";

// The built-in document's executor with its configuration changed by adjust.
std::shared_ptr<const localExecutor> buildExecutor(const std::function<void(AnalyzeConfig&)>& adjust) {
  if (auto st = analyzers::CheckStartupPatterns(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    std::exit(1);
  }
  analyzers::ProbeSQLParser();
  ExecutorOptions opts;
  opts.load.WorkingDir = "/nonexistent-quarn-bench";
  opts.load.Getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QUARN_CRS_SETUP_FILE") return "/etc/modsecurity/crs/crs-setup.conf";
    if (name == "QUARN_CRS_RULES_GLOB") return "/usr/share/modsecurity-crs/rules/*.conf";
    if (name == "QUARN_GEO_COUNTRY_DB_PATH") return "";
    return std::nullopt;
  };
  auto built = buildLocalExecutor(Config{}, opts);
  if (!built) {
    std::fprintf(stderr, "executor: %s\n", built.error().message.c_str());
    std::exit(1);
  }
  auto cfg = (*built)->cfg();
  adjust(cfg);
  std::optional<engine::ChallengeConfig> ch;
  if (auto* c = (*built)->Challenge()) ch = *c;
  return std::make_shared<const localExecutor>(std::move(cfg), std::move(ch), (*built)->analyzeFn());
}

const localExecutor& executor() {
  static auto e = buildExecutor([](AnalyzeConfig& cfg) {
    cfg.L7Flood.reset();
    cfg.BlockPolicy.reset();
  });
  return *e;
}

// What nginx sends the agent for one client request (the README's auth_request location).
net::HttpRequest subrequest(const std::string& uri, const std::string& remote = "127.0.0.1:40000") {
  net::HttpRequest r;
  r.method = "GET";
  r.target = "/v1/analyze-nginx";
  r.headers = {
      {"X-Quarn-Method", "GET"},
      {"X-Quarn-URI", uri},
      {"X-Quarn-Remote", remote},
      {"X-Quarn-Host", "shop.example"},
      {"X-Quarn-UA", kUA},
      {"Host", "127.0.0.1:18089"},
      {"Connection", "close"},
      {"User-Agent", kUA},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://shop.example/catalogue/mugs?page=2"},
      {"Cookie", "session=3f9a1c7e5b2d4a6f8e0c1b3d5f7a9c2e; theme=dark"},
  };
  return r;
}

const std::string kBenignURI = "/products/42?color=blue&size=m&sort=price&page=3";
const std::string kAttackURI = "/products/42?color=blue&size=m&sort=price&id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--";

const std::string kXSSAttackURI =
    "/search?color=blue&size=m&sort=price&q=%3Cscript%3Ealert(document.cookie)%3C%2Fscript%3E";

void subrequests(benchmark::State& state, const std::string& uri, int wantStatus) {
  const localExecutor& e = executor();
  net::HttpRequest req = subrequest(uri);
  net::HttpResponse first;
  handleAnalyzeNginx(req, first, &e, nullptr, "local", true);
  if (first.status != wantStatus) {
    state.SkipWithError(("status " + std::to_string(first.status)).c_str());
    return;
  }
  for (auto _ : state) {
    net::HttpResponse resp;
    handleAnalyzeNginx(req, resp, &e, nullptr, "local", true);
    benchmark::DoNotOptimize(resp.status);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each attack a new text, as a scanner sends them: nothing learnt from the one before helps.
void BM_Subrequest_AttackXSSEachNew(benchmark::State& state) {
  const localExecutor& e = executor();
  net::HttpRequest req = subrequest(kXSSAttackURI);
  auto& uri = req.headers[1].second;
  uint64_t n = 0;
  for (auto _ : state) {
    uri = "/search?color=blue&size=m&sort=price&q=%3Cscript%3Ealert(document.cookie," + std::to_string(++n) +
          ")%3C%2Fscript%3E";
    net::HttpResponse resp;
    handleAnalyzeNginx(req, resp, &e, nullptr, "local", true);
    if (resp.status != 403) {
      state.SkipWithError(("status " + std::to_string(resp.status)).c_str());
      return;
    }
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Subrequest_Benign(benchmark::State& s) { subrequests(s, kBenignURI, 204); }
void BM_Subrequest_Attack(benchmark::State& s) { subrequests(s, kAttackURI, 403); }
void BM_Subrequest_AttackXSS(benchmark::State& s) { subrequests(s, kXSSAttackURI, 403); }

// The same request as a document posted to /v1/analyze.
void BM_AnalyzeDocument_Benign(benchmark::State& state) {
  const localExecutor& e = executor();
  std::string doc = std::string(R"({"method":"GET","uri":")") + kBenignURI +
                    R"(","headers":{"user-agent":[")" + kUA +
                    R"("],"accept":["text/html"],"referer":["https://shop.example/catalogue/mugs?page=2"],)"
                    R"("cookie":["session=3f9a1c7e5b2d4a6f8e0c1b3d5f7a9c2e; theme=dark"]},)"
                    R"("remote_addr":"127.0.0.1:40000","host":"shop.example"})";
  for (auto _ : state) benchmark::DoNotOptimize(e.Analyze(doc));
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A JSON API post as the inline proxy hands it over: quoted keys, names, prices, prose.
void analyzeBody(benchmark::State& state, const std::string& body, bool wantBlock) {
  const localExecutor& e = executor();
  std::string doc = std::string(R"({"method":"POST","uri":"/api/orders","headers":{"user-agent":[")") + kUA +
                    R"("],"content-type":["application/json"]},"body":)" + body +
                    R"(,"remote_addr":"127.0.0.1:40000","host":"shop.example"})";
  const std::string first = e.Analyze(doc);
  if ((first.find("\"block\"") != std::string::npos) != wantBlock) {
    state.SkipWithError(("unexpected verdict: " + first).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(e.Analyze(doc));
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const std::string kJSONBody = R"("{\"customer\":{\"name\":\"Ada Lovelace\",\"email\":\"ada@example.org\",)"
                              R"(\"address\":\"12 Baker Street, London\"},\"items\":[{\"sku\":\"MUG-42\",)"
                              R"(\"qty\":2,\"price\":9.5}],\"note\":\"Please leave it at the door, thanks!\"}")";
const std::string kJSONAttackBody = R"("{\"customer\":{\"name\":\"<img src=x onerror=alert(1)>\"},)"
                                    R"(\"note\":\"x; cat /etc/passwd\"}")";

void BM_AnalyzeDocument_JSONBody(benchmark::State& s) { analyzeBody(s, kJSONBody, false); }
void BM_AnalyzeDocument_JSONAttack(benchmark::State& s) { analyzeBody(s, kJSONAttackBody, true); }

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Millions of clients, each seen once, with the built-in flood limit and block policy counting
// them: what stays resident is what the per-client stores keep. The stores' time moves with the
// clients' arrival, kClientsPerSecond of them a second however fast the machine is, and their
// sweeps run every kSweepEvery of that time, so the figures are the same on a busy machine. The
// flood window (60 s) holds every client seen within it: the size settles after the first window.
// rss_after_<n> is the size after n iterations; the heap counters and the stores' entries are read
// at the end, and rss_quiet one window later, without clients.
constexpr int64_t kClientsPerSecond = 20'000;
constexpr Duration kSweepEvery = stores::Sweeper::kDefaultPeriod;

void BM_DistinctClients(benchmark::State& state) {
  static ManualClock clock;
  static stores::Sweeper sweeper(Duration::zero());
  static std::shared_ptr<stores::ratelimit::MemoryStore> limits;
  static std::shared_ptr<stores::blocklist::MemoryStore> blocks;
  static auto e = buildExecutor([](AnalyzeConfig& cfg) {
    limits = std::make_shared<stores::ratelimit::MemoryStore>(clock.AsClock(), sweeper);
    blocks = std::make_shared<stores::blocklist::MemoryStore>(clock.AsClock(), stores::blocklist::MemoryStore::kDefaultIdle,
                                                              sweeper);
    cfg.RateLimitStore = limits;
    cfg.BlockStore = blocks;
    cfg.Now = clock.AsClock();
  });
  const long clients = state.range(0);
  net::HttpRequest req = subrequest(kBenignURI);
  auto& remote = req.headers[2].second;
  const long start = residentKiB();
  std::vector<long> rss;
  uint32_t next = 0;
  const Duration perClient = Duration(std::chrono::seconds(1)) / kClientsPerSecond;
  const int64_t sweepAfter = kSweepEvery / perClient;
  for (auto _ : state) {
    for (long i = 0; i < clients; ++i, ++next) {
      uint32_t a = 0x0A000000u + next;  // 10.0.0.0/8 holds 16 M distinct addresses
      remote = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
               "." + std::to_string(a & 255) + ":40000";
      net::HttpResponse resp;
      handleAnalyzeNginx(req, resp, e.get(), nullptr, "local", true);
      benchmark::DoNotOptimize(resp.status);
      clock.Advance(perClient);
      if ((next + 1) % sweepAfter == 0) sweeper.RunOnce();
    }
    rss.push_back(residentKiB());
  }
  const struct mallinfo2 mi = ::mallinfo2();
  state.counters["flood_entries"] = static_cast<double>(limits->Size());
  state.counters["block_entries"] = static_cast<double>(blocks->Size());
  // The clients stop coming: after one window every flood entry has gone.
  for (int i = 0; i < 14; ++i) {
    clock.Advance(kSweepEvery);
    sweeper.RunOnce();
  }
  state.counters["rss_quiet_MiB"] = static_cast<double>(residentKiB()) / 1024;
  state.counters["heap_quiet_in_use_MiB"] = static_cast<double>(::mallinfo2().uordblks) / (1024 * 1024);
  state.counters["rss_start_MiB"] = static_cast<double>(start) / 1024;
  for (size_t i = 0; i < rss.size(); ++i)
    state.counters["rss_after_" + std::to_string(i + 1) + "_MiB"] = static_cast<double>(rss[i]) / 1024;
  state.counters["heap_in_use_MiB"] = static_cast<double>(mi.uordblks) / (1024 * 1024);
  state.counters["heap_free_MiB"] = static_cast<double>(mi.fordblks) / (1024 * 1024);
}

BENCHMARK(BM_Subrequest_Benign);
BENCHMARK(BM_Subrequest_Attack);
BENCHMARK(BM_Subrequest_AttackXSS);
BENCHMARK(BM_Subrequest_AttackXSSEachNew);
BENCHMARK(BM_AnalyzeDocument_Benign);
BENCHMARK(BM_AnalyzeDocument_JSONBody);
BENCHMARK(BM_AnalyzeDocument_JSONAttack);
BENCHMARK(BM_DistinctClients)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
