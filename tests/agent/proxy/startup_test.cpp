// The inline-proxy step of the agent's start-up: the main listener with proxy-listen, and the
// errors that end start-up.
#include <gtest/gtest.h>

#include <future>

#include "agent/proxy/bundle.h"
#include "agent/service/agent_run.h"
#include "common/log.h"
#include "common/unicode.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy_fixture.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::TempDir;
using quarn::testing::WriteFile;

class ProxyStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent logs from its own threads while the test thread reads, so the append takes the
    // same mutex as logText.
    log::SetSink([this](std::string_view line) {
      std::lock_guard g(mu);
      logs += std::string(line) + "\n";
    });
    WriteFile(dir.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"\"\ngeo:\n  country_db_path: \"\"\n");
    options.executor.load.WorkingDir = dir.str();
    // No variable is ever found, so the environment of the machine running the tests cannot change
    // the configuration.
    options.executor.load.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    options.executor.analyze = testing::StandInPipeline();
    // A promise takes one value and a second set_value throws. A test that reaches serving more
    // than once therefore needs its own callback and promise.
    options.onServing = [this](const std::vector<httpListener>&) { serving.set_value(); };
    options.startInlineProxy = [](std::stop_token stop, const Config& cfg, std::shared_ptr<const localExecutor> exec,
                                  errorQueue& errors) {
      auto o = testing::TestOptions();
      o.startRefresh = true;  // list sources on a closed loopback port
      return StartInlineProxyWith(stop, cfg, std::move(exec), errors, o);
    };
  }
  // The sink refers to mu and logs, so it is removed before those members are destroyed.
  void TearDown() override { log::SetSink(nullptr); }
  // Returns a copy made under the lock, so the caller can search or print it while the agent goes
  // on logging.
  std::string logText() {
    std::lock_guard g(mu);
    return logs;
  }

  TempDir dir{"proxy-startup"};
  RunOptions options;
  std::promise<void> serving;
  std::mutex mu;
  std::string logs;
};

TEST_F(ProxyStartUp, MainListenerJudgesAndForwards) {
  // The answer repeats the target and X-Real-IP, so one body comparison shows both that the query
  // string survived forwarding and which client address the proxy passed on.
  net::HttpServer site(net::ServerOptions{.threads = 2}, net::MakeAsync([](net::HttpRequest& req, net::HttpResponse& resp) {
                         resp.body = "site saw " + req.target + " from " + std::string(req.Header("X-Real-IP"));
                       }));
  ASSERT_TRUE(site.ListenTCP("127.0.0.1:0"));
  site.Start();
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  // The spaces around the address are deliberate: the agent has to accept them. The port is picked
  // beforehand because the test builds its request URL from this same setting.
  cfg.ProxyListen = " 127.0.0.1:" + std::to_string(quarn::testing::FreeLoopbackPort()) + " ";
  cfg.ProxyUpstream = "http://" + site.BoundAddress();
  std::stop_source stop;
  // Run does not return while the agent serves, so it gets its own thread. It borrows cfg, options
  // and stop, which must stay alive until fut is done.
  auto fut = std::async(std::launch::async, [&] { return agent::Run(stop.get_token(), cfg, options); });
  auto ready = serving.get_future();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(20)), std::future_status::ready) << logText();
  std::string listen(common::TrimSpace(cfg.ProxyListen));
  struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {{"/hello?x=1", 200, "site saw /hello?x=1 from 127.0.0.1"}, {"/attack", 403, ""}};
  for (const auto& c : cases) {
    net::ClientRequest req;
    req.url = "http://" + listen + c.target;
    req.headers = {{"Host", "any.example"}};
    auto r = net::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    // A case without body text checks the status alone.
    if (*c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
  // The stop request must come before fut.get(), which would otherwise wait for an agent that has
  // no reason to end.
  stop.request_stop();
  auto st = fut.get();
  EXPECT_TRUE(st) << st.error().message;
  // The log line is expected to hold the trimmed address, hence listen and not cfg.ProxyListen.
  EXPECT_NE(logText().find("agent inline proxy listening on http://" + listen + " → " + cfg.ProxyUpstream),
            std::string::npos)
      << logText();
  site.Stop();
}

// The trusted-proxies setting reaches the inline proxy: from a trusted peer the client is the
// right-most address of X-Forwarded-For that is not itself trusted; from any other peer the header
// names nobody.
TEST_F(ProxyStartUp, TrustedProxiesNameTheClientBehindABalancer) {
  net::HttpServer site(net::ServerOptions{.threads = 2}, net::MakeAsync([](net::HttpRequest& req, net::HttpResponse& resp) {
                         resp.body = "from " + std::string(req.Header("X-Real-IP"));
                       }));
  ASSERT_TRUE(site.ListenTCP("127.0.0.1:0"));
  site.Start();
  struct Case {
    std::string trusted, want;
  } cases[] = {{"", "from 127.0.0.1"}, {"127.0.0.0/8", "from 203.0.113.7"}, {"192.0.2.0/24", "from 127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    std::promise<void> up;
    // Each round starts a new agent and so needs a fresh promise in place of the fixture's.
    options.onServing = [&](const std::vector<httpListener>&) { up.set_value(); };
    Config cfg;
    cfg.ListenAddr = "";
    cfg.ProxyListen = "127.0.0.1:" + std::to_string(quarn::testing::FreeLoopbackPort());
    cfg.ProxyUpstream = "http://" + site.BoundAddress();
    cfg.TrustedProxies = c.trusted;
    std::stop_source stop;
    auto fut = std::async(std::launch::async, [&] { return agent::Run(stop.get_token(), cfg, options); });
    ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << logText();
    net::ClientRequest req;
    req.url = "http://" + cfg.ProxyListen + "/";
    req.headers = {{"Host", "shop.example"}, {"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}};
    auto r = net::Do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, c.want);
    stop.request_stop();
    // Waiting here ends this round's agent before up, cfg and stop go out of scope and before the
    // next round replaces the callback.
    EXPECT_TRUE(fut.get());
  }
  site.Stop();
}

// "/internal/config" shows the bundle in force; before any, {"bundle":null}.
TEST_F(ProxyStartUp, InternalConfigAnswersTheLastBundle) {
  // Bundle state belongs to the process, not to an agent, so it is cleared first for the null
  // answer below and again at the end for the tests that follow.
  resetBundleState();
  options.lastBundle = LastBundleJSON;
  std::vector<httpListener> bound;
  // The list is copied before set_value, and the wait on the future orders the two threads, so the
  // test can read bound without a lock.
  options.onServing = [&](const std::vector<httpListener>& l) {
    bound = l;
    serving.set_value();
  };
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] { return agent::Run(stop.get_token(), cfg, options); });
  ASSERT_EQ(serving.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << logText();
  ASSERT_EQ(bound.size(), 1u);
  // A failed request is recorded and gives an empty string, which then fails the comparison too.
  // EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto config = [&] {
    net::ClientRequest req;
    req.url = "http://" + bound[0].address + "/internal/config";
    auto r = net::Do(req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->body : std::string();
  };
  EXPECT_EQ(config(), R"({"bundle":null})");
  Bundle b;
  b.AgentID = "edge";
  b.Generation = 7;
  BundleApp a;
  a.AppID = "shop";
  a.ListenHost = "shop.example";
  a.Upstream = "http://127.0.0.1:9";
  b.Apps = {a};
  ASSERT_TRUE(StoreBundle(b));
  WaitBundlesApplied();
  EXPECT_EQ(config(), EncodeBundleJSON(b));
  stop.request_stop();
  EXPECT_TRUE(fut.get());
  resetBundleState();
}

// An agent without proxy-listen still serves the listeners its bundles open, and those consult the
// reputation lists as the main listener does: the lists load once such a listener opens.
TEST_F(ProxyStartUp, BundleListenersLoadTheReputationLists) {
  resetBundleState();
  // The range covers the test's own client address, so a plain loopback request counts as one from
  // a listed address.
  WriteFile(dir.path() / "level1.netset", "# level 1\n127.0.0.0/8\n");
  net::HttpServer site(net::ServerOptions{.threads = 1}, net::MakeAsync([](net::HttpRequest&, net::HttpResponse& resp) {
                         resp.body = "site";
                       }));
  ASSERT_TRUE(site.ListenTCP("127.0.0.1:0"));
  site.Start();
  Config cfg;  // no proxy-listen
  cfg.IPRepLevel1File = (dir.path() / "level1.netset").string();
  auto o = testing::TestOptions();
  o.startRefresh = true;  // the crawler lists on a closed loopback port
  o.registerObserver = true;
  errorQueue errors;
  std::stop_source stop;
  // The proxy is started directly, without Run, so the test owns the stop source, the error queue
  // and the started object and has to end them itself.
  auto started = StartInlineProxyWith(stop.get_token(), cfg, testing::StandInExecutor(), errors, o);
  ASSERT_TRUE(started) << started.error().message;

  const uint16_t port = quarn::testing::FreeLoopbackPort();
  Bundle b;
  b.Generation = 1;
  b.RulesJSON = R"({"challenge":{"enabled":true,"ip_rep_enabled":true,"ip_rep_block_level1":true}})";
  BundleApp a;
  a.AppID = "own-port";
  a.ListenHost = "127.0.0.1";
  a.ListenPort = port;
  a.Upstream = "http://" + site.BoundAddress();
  b.Apps = {a};
  ASSERT_TRUE(StoreBundle(b));
  WaitBundlesApplied();
  int status = 0;
  // The lists load after the listener opens, so early requests may fail or get another answer. The
  // loop waits for 403 and keeps the last status for the message, with 0 for a request that got no
  // response.
  EXPECT_TRUE(quarn::testing::WaitUntil([&] {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto r = net::Do(req);
    status = r ? r->status : 0;
    return status == 403;
  })) << "a client on the level-1 list got " << status << "\n"
      << logText();
  stop.request_stop();
  // The proxy goes first, then the site it forwards to, and the shared bundle state last.
  started->reset();
  site.Stop();
  resetBundleState();
}

// Run is called on the test thread with a default stop token, which can never be signalled, so the
// start-up error itself has to make it return.
TEST_F(ProxyStartUp, ErrorsEndStartUp) {
  // Binding is enough to occupy the port, so this server is never started.
  net::HttpServer busy(net::ServerOptions{}, net::MakeAsync([](net::HttpRequest&, net::HttpResponse&) {}));
  ASSERT_TRUE(busy.ListenTCP("127.0.0.1:0"));
  struct {
    std::string listen, upstream, error;
  } cases[] = {
      {"127.0.0.1:0", "ftp://x/", "app \"static\": upstream scheme must be http or https (or unix:/path), got \"ftp\""},
      {busy.BoundAddress(), "http://127.0.0.1:9", "proxy listen " + busy.BoundAddress() + ": "},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.ProxyListen = c.listen;
    cfg.ProxyUpstream = c.upstream;
    auto st = agent::Run(std::stop_token{}, cfg, options);
    ASSERT_FALSE(st);
    // Only a part of the message is compared, because the text after "proxy listen <address>: "
    // comes from the failed bind.
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
  }
}

}  // namespace
}  // namespace quarn::agent
