// Requests progress on their own: a slow upstream holds no thread of the proxy, the per-route
// connection limit and its bounded wait are the only limits, and a kept connection is retried
// only when it failed before any byte of an answer. Each runs with the listener's connections on
// one shared loop and with a loop per I/O thread (where the upstream round trips run on the
// thread that read the request).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy_fixture.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

// tests/fixtures/agent/slow_upstream.py, a python3 HTTP/1.1 server whose answers can be held.
class SlowUpstream {
 public:
  SlowUpstream() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // Debian's python3: a version manager's shim on the search path can take seconds to start
      ::execl("/usr/bin/python3", "python3", QUARN_SOURCE_DIR "/tests/fixtures/agent/slow_upstream.py", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[32] = {0};
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  ~SlowUpstream() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string get(const std::string& path) const {
    net::ClientRequest req;
    req.url = URL() + path;
    req.timeout = std::chrono::seconds(10);
    auto r = net::Do(req);
    return r ? r->body : "";
  }
  int hits(const std::string& prefix) const { return std::atoi(get("/count?p=" + prefix).c_str()); }
  // Waits (bounded) until at least n requests for prefix arrived.
  bool waitHits(const std::string& prefix, int n) const {
    for (int i = 0; i < 400; ++i) {
      if (hits(prefix) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class ProxyProgress : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(slow.ok(), "python3 could not start tests/fixtures/agent/slow_upstream.py");
    auto p = newInlineProxy({}, "", testing::StandInExecutor(), "", "", testing::TestOptions());
    ASSERT_TRUE(p);
    proxy = *p;
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.threads = 2, .loopPerThread = GetParam()},
                                               proxy->Handler());
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
  }
  void TearDown() override {
    if (slow.ok()) slow.get("/release");
    if (server) server->Stop();
    if (proxy) proxy->WaitMainIdle();
  }
  net::ClientResponse send(const std::string& host, const std::string& path) {
    net::ClientRequest req;
    req.url = "http://" + server->BoundAddress() + path;
    req.headers = {{"Host", host}};
    req.timeout = std::chrono::seconds(30);
    auto r = net::Do(req);
    return r ? *r : net::ClientResponse{};
  }
  // n requests for host that the upstream holds until /release, each sent from its own thread.
  std::vector<std::future<net::ClientResponse>> holdGated(const std::string& host, int n) {
    std::vector<std::future<net::ClientResponse>> held;
    for (int i = 0; i < n; ++i)
      held.push_back(std::async(std::launch::async, [this, host, i] { return send(host, "/gate/" + std::to_string(i)); }));
    return held;
  }

  SlowUpstream slow;
  std::shared_ptr<inlineProxy> proxy;
  std::unique_ptr<net::HttpServer> server;
};

TEST_P(ProxyProgress, ASaturatedSlowRouteLeavesOtherRoutesAnswered) {
  Bundle b;
  b.Apps = {testing::BundleAppFor("slow", "slow.example", slow.URL()), testing::BundleAppFor("fast", "fast.example", slow.URL())};
  proxy->applyBundle(b);
  // More requests held by the slow upstream than any fixed pool of workers would hold.
  constexpr int kHeld = 150;
  auto held = holdGated("slow.example", kHeld);
  ASSERT_TRUE(slow.waitHits("/gate", kHeld)) << "only " << slow.hits("/gate") << " held requests reached the upstream";

  // While every one of them is still held, an unrelated request is answered.
  auto fast = std::async(std::launch::async, [&] { return send("fast.example", "/"); });
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto answer = fast.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "fast");
  for (auto& h : held) EXPECT_NE(h.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  slow.get("/release");
  for (auto& h : held) {
    auto r = h.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "gated");
  }
}

TEST_P(ProxyProgress, TheRouteConnectionLimitAndItsWaitStillHold) {
  Bundle b;
  auto limited = testing::BundleAppFor("limited", "limited.example", slow.URL());
  limited.ProxyMaxConns = 2;
  limited.ProxyConnWaitMs = 300;
  b.Apps = {limited};
  proxy->applyBundle(b);
  auto first = std::async(std::launch::async, [&] { return send("limited.example", "/gate/1"); });
  auto second = std::async(std::launch::async, [&] { return send("limited.example", "/gate/2"); });
  ASSERT_TRUE(slow.waitHits("/gate", 2));
  // A third finds both connections busy, waits its 300 ms and is answered 502.
  auto third = send("limited.example", "/gate/3");
  EXPECT_EQ(third.status, 502);
  EXPECT_EQ(third.body, R"({"error":"upstream unavailable"})");
  EXPECT_EQ(slow.hits("/gate"), 2);
  slow.get("/release");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // and the two connections are kept for the next requests
  EXPECT_EQ(send("limited.example", "/after").body, "fast");
}

TEST_P(ProxyProgress, KeptConnectionRetriedOnlyWhenItFailedBeforeAnyAnswer) {
  struct {
    const char* method;
    const char* path;
    std::chrono::milliseconds timeout;
    bool ok;
    int hits;  // requests for the path that reached the upstream
  } cases[] = {
      // closed without an answer: an idempotent request gets one more try on a new connection
      {"GET", "/drop-once/a", std::chrono::seconds(5), true, 2},
      // a request that may not be repeated is not
      {"POST", "/drop-once/b", std::chrono::seconds(5), false, 1},
      // a time-out is no reason to send it again: the upstream may be acting on it
      {"GET", "/slow/a", std::chrono::milliseconds(400), false, 1},
  };
  for (const auto& c : cases) {
    upstreamClientOptions o;
    o.host = "127.0.0.1";
    o.port = slow.URL().substr(slow.URL().rfind(':') + 1);
    upstreamClient client(o);
    ASSERT_TRUE(client.Do({"GET", "/warm", {{"Host", "x"}}, ""}, std::chrono::seconds(5)));
    ASSERT_EQ(client.IdleCount(), 1u);  // the next request goes out on a kept connection
    auto r = client.Do({c.method, c.path, {{"Host", "x"}}, ""}, c.timeout);
    EXPECT_EQ(r.has_value(), c.ok) << c.method << " " << c.path;
    EXPECT_EQ(slow.hits(c.path), c.hits) << c.method << " " << c.path;
  }
}

// A stop cuts the requests in flight. With a loop per thread it ends their round trips too:
// the proxy is idle at once and every connection they held is given back to the route's pool.
// On the shared loop the round trips outlive the listener, finish, and keep their connections.
TEST_P(ProxyProgress, AStopCutsTheRequestsInFlightAndLeavesTheProxyIdle) {
  const bool perThread = GetParam();
  Bundle b;
  b.Apps = {testing::BundleAppFor("slow", "slow.example", slow.URL())};
  proxy->applyBundle(b);
  constexpr int kHeld = 6;
  auto held = holdGated("slow.example", kHeld);
  ASSERT_TRUE(slow.waitHits("/gate", kHeld));
  auto client = proxy->lookupRoute("slow.example")->client;
  EXPECT_EQ(client->OpenCount(), kHeld);
  server->Stop();
  if (!perThread) slow.get("/release");
  proxy->WaitMainIdle();
  EXPECT_EQ(client->OpenCount(), perThread ? 0 : kHeld);
  for (auto& h : held) EXPECT_EQ(h.get().status, 0);  // cut without an answer
}

// Connections dialled on an I/O thread's loop stay in the route's pool after that listener is
// gone; a request from elsewhere then dials anew instead of waiting on a loop that no longer runs.
TEST_P(ProxyProgress, KeptConnectionsOutliveTheListenerThatMadeThem) {
  Bundle b;
  b.Apps = {testing::BundleAppFor("fast", "fast.example", slow.URL())};
  proxy->applyBundle(b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send("fast.example", "/").body, "fast");
  auto client = proxy->lookupRoute("fast.example")->client;
  EXPECT_GE(client->IdleCount(), 1u);
  server->Stop();
  proxy->WaitMainIdle();
  server.reset();
  for (int i = 0; i < 2; ++i) {
    net::HttpRequest req;
    req.method = "GET";
    req.target = "/again";
    req.headers = {{"Host", "fast.example"}};
    net::HttpResponse resp;
    proxy->Handle(req, resp);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "fast");
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, ProxyProgress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LoopPerThread" : "SharedLoop"; });

}  // namespace
}  // namespace quarn::agent
