// The proxy's per-request work outside the analysis: route look-up, previews, decision records
// and a whole forwarded request to a loopback upstream.
#include <benchmark/benchmark.h>

#include "agent/proxy/body_preview.h"
#include "agent/service/decision_queue.h"
#include "agent/proxy/inline_proxy.h"
#include "net/http_server.h"

using namespace quarn;
using namespace quarn::agent;

static void BM_LookupRoute(benchmark::State& state) {
  appTable t;
  for (int i = 0; i < 200; ++i) {
    BundleApp a;
    a.AppID = "app" + std::to_string(i);
    a.Upstream = "http://127.0.0.1:1";
    t.byHost["host" + std::to_string(i) + ".example"] = *newAppRoute(a);
  }
  // The stored key is host123.example, while the query has upper case and a port, so a plain
  // comparison with the key would not match.
  for (auto _ : state) benchmark::DoNotOptimize(t.lookupRoute("HOST123.example:8443"));
}
BENCHMARK(BM_LookupRoute);

static void BM_BodyPreview600(benchmark::State& state) {
  std::string body(600, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(buildBodyPreview(body));
}
BENCHMARK(BM_BodyPreview600);

static void BM_MultipartPreview30Fields(benchmark::State& state) {
  std::string body;
  // Each part opens with the delimiter "--B", made from the boundary named in the content type
  // below. Changing one without the other would leave the body without recognisable parts.
  for (int i = 0; i < 30; ++i)
    body += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nvalue\r\n";
  body += "--B--\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(buildMultipartPreview("multipart/form-data; boundary=B", body));
}
BENCHMARK(BM_MultipartPreview30Fields);

static void BM_EmitDecision(benchmark::State& state) {
  decisionRecord r;
  r.AppID = "shop";
  r.Action = "allow";
  r.URI = "/products/42?color=blue";
  r.Categories = {"SQLi"};
  int n = 0;
  for (auto _ : state) {
    emitDecisionGRPC(r);
    // Emitted records stay queued until popped. Emptying the queue every 1,000 rounds bounds its
    // growth, and that cost is spread over the timed rounds.
    if (++n % 1000 == 0)
      while (DecisionQueue().TryPop()) {
      }
  }
  // The queue outlives this function, so the remainder, such as 500 records after 2,500 rounds, is
  // removed before another benchmark uses it.
  while (DecisionQueue().TryPop()) {
  }
}
BENCHMARK(BM_EmitDecision);

// Handle on the calling thread, nothing judged, upstream on loopback with a kept connection; the
// argument is the size of a posted text body (0: a GET).
static void BM_HandleForwardLoopback(benchmark::State& state) {
  net::HttpServer site(net::ServerOptions{.threads = 2},
                       net::MakeAsync([](net::HttpRequest&, net::HttpResponse& resp) { resp.body = "ok"; }));
  // Port 0 lets the system choose a free port. The address is therefore read from BoundAddress
  // only after listening has succeeded.
  if (!site.ListenTCP("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  site.Start();
  // The executor's callback allows every request without looking at it, which keeps analysis out
  // of the measured time.
  auto exec = std::make_shared<const localExecutor>(
      AnalyzeConfig{}, std::nullopt, [](const domain::Context&, const domain::IncomingRequest&, const AnalyzeConfig&) {
        domain::AnalysisResult r;
        r.Action = "allow";
        return r;
      });
  inlineProxyOptions o;
  o.startRefresh = false;
  o.registerObserver = false;
  auto proxy = newInlineProxy({}, "http://" + site.BoundAddress(), exec, "", "", o);
  net::HttpRequest req;
  req.method = "GET";
  req.target = "/products/42?color=blue";
  req.headers = {{"Host", "shop.example"}, {"User-Agent", "bench"}};
  // The request comes from no socket, so the peer address is filled in by hand.
  req.peer.address = "127.0.0.1:5000";
  if (state.range(0) > 0) {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    req.body.assign(static_cast<size_t>(state.range(0)), 'a');
  }
  for (auto _ : state) {
    net::HttpResponse resp;
    (*proxy)->Handle(req, resp);
    if (resp.status != 200) state.SkipWithError("not forwarded");
    // Decision records are removed in each round, inside the timing, so they can't pile up over a
    // long run.
    while (DecisionQueue().TryPop()) {
    }
  }
  site.Stop();
}
// The sizes are 0, 65,536 and 1,048,576 bytes. Wall time is used because the server's threads do
// part of the work while the caller waits.
BENCHMARK(BM_HandleForwardLoopback)->Arg(0)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// The upstream client alone against a loopback server, one kept connection.
static void BM_UpstreamClientLoopback(benchmark::State& state) {
  net::HttpServer site(net::ServerOptions{.threads = 2},
                       net::MakeAsync([](net::HttpRequest&, net::HttpResponse& resp) { resp.body = "ok"; }));
  if (!site.ListenTCP("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  site.Start();
  std::string addr = site.BoundAddress();
  upstreamClientOptions o;
  o.host = "127.0.0.1";
  o.port = addr.substr(addr.rfind(':') + 1);
  // One client serves the whole run. Creating it inside the loop would add the cost of a new
  // connection to each request.
  upstreamClient client(o);
  upstreamRequest req{"GET", "/", {{"Host", "x"}}, ""};
  for (auto _ : state) {
    auto r = client.Do(req, std::chrono::milliseconds(5000));
    if (!r) state.SkipWithError("failed");
  }
  site.Stop();
}
BENCHMARK(BM_UpstreamClientLoopback)->UseRealTime();
