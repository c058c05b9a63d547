// App bundles applied through the bundle hook: routes, per-app executors, per-port listeners,
// unblock entries and good-bot ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/proxy/bundle.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy_fixture.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"

namespace quarn::agent {
namespace {

using testing::DrainDecisions;

std::shared_ptr<const localExecutor> executorWithStores(std::optional<engine::ChallengeConfig> ch = {}) {
  AnalyzeConfig cfg;
  cfg.BlockStore = stores::blocklist::NewMemoryStore();
  cfg.RateLimitStore = stores::ratelimit::NewMemoryStore();
  cfg.ProjectID = "start";
  return std::make_shared<const localExecutor>(std::move(cfg), std::move(ch), testing::StandInPipeline());
}

// A loopback upstream that names itself in every answer.
class NamedUpstream {
 public:
  // The handler captures the name by value, because it runs on the server's threads long after the
  // constructor's argument is gone.
  explicit NamedUpstream(std::string name)
      : server_(net::ServerOptions{.threads = 2}, net::MakeAsync([name](net::HttpRequest&, net::HttpResponse& resp) {
                  resp.body = name;
                })) {
    // Port 0 lets the system choose, so several upstreams can run side by side. The real port is
    // known once this call has bound the socket, which is why URL() asks the server for it.
    EXPECT_TRUE(server_.ListenTCP("127.0.0.1:0"));
    server_.Start();
  }
  ~NamedUpstream() { server_.Stop(); }
  std::string URL() { return "http://" + server_.BoundAddress(); }

 private:
  net::HttpServer server_;
};

// The URL decides where the connection goes and the Host header is set apart from it, so a test
// can reach one port under any host name. A failed transfer comes back as text starting with
// "transport error", which callers match on, and leaves *status untouched.
std::string get(const std::string& url, const std::string& host, int* status = nullptr) {
  net::ClientRequest req;
  req.url = url;
  req.headers = {{"Host", host}};
  req.timeout = std::chrono::milliseconds(5000);
  auto r = net::Do(req);
  if (!r) return "transport error: " + r.error().message;
  if (status) *status = r->status;
  return r->body;
}

TEST(BundleJSON, RoundTripLeavesZeroMembersOut) {
  const char* doc = R"({"agent_id":"ag","generation":7,"apps":[{"app_id":"a","listen_host":"h","listen_port":8081,
    "aliases":["x"],"upstream":"http://u","mode":"monitor","rules_json":{"thresholds":{"block":90}},"sensitivity":3,
    "proxy_max_conns":4,"fcgi_doc_root":"/srv"}],"good_bot_cidrs":["66.249.64.0/19"],
    "unblock_entries":[{"type":"ratelimit","scope":"login","key":"k"}],"management_only":true})";
  auto b = ParseBundleJSON(doc);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->Generation, 7);
  ASSERT_EQ(b->Apps.size(), 1u);
  EXPECT_EQ(b->Apps[0].ListenPort, 8081);
  // The rules document is kept as raw JSON text, not as parsed fields, so the comparison is with
  // the exact characters of the nested object.
  EXPECT_EQ(b->Apps[0].RulesJSON, R"({"thresholds":{"block":90}})");
  EXPECT_EQ(b->Apps[0].ProxyMaxConns, 4);
  EXPECT_TRUE(b->ManagementOnly);
  ASSERT_EQ(b->UnblockEntries.size(), 1u);
  EXPECT_EQ(b->UnblockEntries[0].Scope, "login");
  // Encodes, parses and encodes again: equal texts show that what the encoder writes is read back
  // without loss of anything it would write.
  auto again = ParseBundleJSON(EncodeBundleJSON(*b));
  ASSERT_TRUE(again);
  EXPECT_EQ(EncodeBundleJSON(*again), EncodeBundleJSON(*b));

  Bundle empty;
  // These three members are written even when empty or zero; the others are left out, and the
  // members come in alphabetical order.
  EXPECT_EQ(EncodeBundleJSON(empty), R"({"agent_id":"","apps":[],"generation":0})");
  // An array is valid JSON but no bundle, and the second text ends too early; both must be
  // reported as errors.
  EXPECT_FALSE(ParseBundleJSON("[1]"));
  EXPECT_FALSE(ParseBundleJSON("{"));
}

// Every test gets its own proxy whose default upstream is def. The upstreams are declared before
// the proxy, so they are destroyed after it and outlive anything it still has open to them.
class BundleApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = newInlineProxy({}, def.URL(), executorWithStores(), "", "", testing::TestOptions());
    ASSERT_TRUE(p);
    proxy = *p;
  }
  // Calls the proxy's handler in-process, with no socket in front of it; the peer address must
  // therefore be filled in by hand. A status other than 200 is returned as digits, such as "502",
  // so that a failed request cannot be mistaken for an upstream's name.
  std::string via(const std::string& host) {
    net::HttpRequest req;
    req.method = "GET";
    req.target = "/";
    req.headers = {{"Host", host}};
    req.peer.address = "192.0.2.1:5";
    net::HttpResponse resp;
    proxy->Handle(req, resp);
    return resp.status == 200 ? resp.body : std::to_string(resp.status);
  }
  NamedUpstream def{"default"}, one{"one"}, two{"two"};
  std::shared_ptr<inlineProxy> proxy;
};

TEST_F(BundleApplication, HostTableAliasesPortsAndGeneration) {
  uint16_t port = quarn::testing::FreeLoopbackPort();
  Bundle b;
  b.Generation = 42;
  // Mixed case here and in the alias below, while the lookups use other spellings: hosts must
  // match without regard to case. The empty alias must not catch unrelated hosts, which
  // "elsewhere" checks.
  auto a1 = testing::BundleAppFor("one", "One.Example", one.URL());
  a1.Aliases = {"WWW.One.Example", ""};
  // An app with a port of its own is served from that listener and stays out of the main host
  // table, so its alias two.example still gets the default upstream in the cases below.
  auto a2 = testing::BundleAppFor("two", "127.0.0.1", two.URL(), port);
  a2.Aliases = {"two.example"};
  // The upstream's scheme cannot be used, so the app gets no route and bad.example falls through
  // to the default; the other apps of the bundle must still be applied.
  auto broken = testing::BundleAppFor("bad", "bad.example", "ftp://nope");
  auto later = testing::BundleAppFor("one-later", "shared.example", two.URL());
  auto earlier = testing::BundleAppFor("one-earlier", "shared.example", one.URL());
  // The position in this list decides, not the order of the variables above: "later" comes last
  // and claims shared.example, hence the answer "two".
  b.Apps = {a1, a2, broken, earlier, later};
  proxy->applyBundle(b);

  auto t = proxy->Routes();
  EXPECT_EQ(t->generation, 42);
  ASSERT_TRUE(t->defaultRoute);
  // The route given at construction survives the bundle under the ID "static" and serves the hosts
  // no app claims.
  EXPECT_EQ(t->defaultRoute->appID, "static");
  struct {
    const char* host;
    const char* answer;
  } cases[] = {{"one.example", "one"},       {"WWW.ONE.EXAMPLE:80", "one"}, {"two.example", "default"},
               {"bad.example", "default"},   {"shared.example", "two"},     {"elsewhere", "default"}};
  for (const auto& c : cases) EXPECT_EQ(via(c.host), c.answer) << c.host;
  // The app with its own port answers there, whatever the host.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/", "any.host"), "two");
}

TEST_F(BundleApplication, PerPortListenersFollowTheBundles) {
  uint16_t port = quarn::testing::FreeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string url = "http://" + addr + "/";

  Bundle b1;
  // Two apps on one address share a single listener; a second bind to the same port would fail.
  b1.Apps = {testing::BundleAppFor("first", "127.0.0.1", one.URL(), port), testing::BundleAppFor("second", "127.0.0.1", two.URL(), port)};
  proxy->applyBundle(b1);
  EXPECT_EQ(proxy->ListenerAddresses(), std::vector<std::string>{addr});
  EXPECT_EQ(get(url, "x"), "two");  // the later app of the same address

  Bundle b2;
  b2.Apps = {testing::BundleAppFor("first", "127.0.0.1", one.URL(), port)};
  proxy->applyBundle(b2);
  EXPECT_EQ(get(url, "x"), "one");  // same listener, new route

  Bundle b3;
  // The upstream does not parse, so the address has no usable app left. Its listener must close,
  // and the request after it then fails to connect instead of getting an old answer.
  b3.Apps = {testing::BundleAppFor("first", "127.0.0.1", "not a url", port)};
  proxy->applyBundle(b3);
  EXPECT_TRUE(proxy->ListenerAddresses().empty());
  EXPECT_NE(get(url, "x").find("transport error"), std::string::npos);

  // A port in use elsewhere: logged, the app stays unreachable, the rest is applied.
  NamedUpstream busy("busy");
  std::string busyPort = busy.URL().substr(busy.URL().rfind(':') + 1);
  Bundle b4;
  b4.Apps = {testing::BundleAppFor("clash", "127.0.0.1", one.URL(), std::stoi(busyPort)), testing::BundleAppFor("h", "h.example", two.URL())};
  proxy->applyBundle(b4);
  EXPECT_TRUE(proxy->ListenerAddresses().empty());
  EXPECT_EQ(via("h.example"), "two");
}

TEST_F(BundleApplication, ManagementOnlyAppliesOnlyUnblockEntries) {
  Bundle b1;
  b1.Apps = {testing::BundleAppFor("one", "one.example", one.URL())};
  b1.Generation = 1;
  proxy->applyBundle(b1);

  // With a limit of 1 the first call uses up the allowance and the second is refused. That leaves
  // a counter behind which the unblock entry has to clear.
  auto store = proxy->SharedExecutor()->cfg().RateLimitStore;
  EXPECT_TRUE(store->Allow("login", "k", 1, 600));
  EXPECT_FALSE(store->Allow("login", "k", 1, 600));

  Bundle mgmt;
  mgmt.ManagementOnly = true;
  mgmt.Generation = 2;
  // Would move one.example to the other upstream if it were applied. The old generation and the
  // answer "one" below show that routes are left alone.
  mgmt.Apps = {testing::BundleAppFor("two", "one.example", two.URL())};
  mgmt.UnblockEntries = {{"ratelimit", "login", "k"}};
  proxy->applyBundle(mgmt);
  EXPECT_EQ(proxy->Routes()->generation, 1);
  EXPECT_EQ(via("one.example"), "one");
  // Allowed again although the limit of 1 was spent, so the entry did reach the store.
  EXPECT_TRUE(store->Allow("login", "k", 1, 600));
}

TEST_F(BundleApplication, UnblockEntriesReachSharedAndPerAppStores) {
  Bundle b;
  auto a = testing::BundleAppFor("own", "own.example", one.URL());
  // Rules together with a sensitivity above 0 give the app an executor of its own, and with it
  // separate stores, which the ASSERT_NE below makes sure of. Otherwise the loops would test one
  // store twice.
  a.RulesJSON = R"({"thresholds":{"block":90,"log":40}})";
  a.Sensitivity = 2;
  b.Apps = {a};
  proxy->applyBundle(b);
  auto own = proxy->PerAppExecutor("own");
  ASSERT_TRUE(own);
  auto shared = proxy->SharedExecutor();
  ASSERT_NE(own->cfg().RateLimitStore, shared->cfg().RateLimitStore);

  // An entry of type login_scope clears a whole scope without naming a key, while ratelimit needs
  // scope and key to match. Types are compared with their case, so "RateLimit" clears nothing.
  struct {
    UnblockEntry entry;
    bool cleared;
  } cases[] = {{{"login_scope", "login", ""}, true},
               {{"ratelimit", "login", "k"}, true},
               {{"RateLimit", "login", "k"}, false},
               {{"ratelimit", "other", "k"}, false},
               {{"unknown", "login", "k"}, false}};
  for (const auto& c : cases) {
    for (const auto* cfg : {&shared->cfg(), &own->cfg()}) {
      // The result is ignored on purpose: after a case that cleared nothing the key is still
      // refused, and in the first case it is fresh. Either way the next call must be refused,
      // which gives each case the same start.
      cfg->RateLimitStore->Allow("login", "k", 1, 600);
      ASSERT_FALSE(cfg->RateLimitStore->Allow("login", "k", 1, 600));
    }
    proxy->processUnblockEntries({c.entry});
    // This call both asks and counts: it is allowed just when the entry removed the counter, and
    // it spends the allowance again.
    for (const auto* cfg : {&shared->cfg(), &own->cfg()})
      EXPECT_EQ(cfg->RateLimitStore->Allow("login", "k", 1, 600), c.cleared) << c.entry.Type;
  }

  for (const auto* cfg : {&shared->cfg(), &own->cfg()}) cfg->BlockStore->RecordBlock("client");
  proxy->processUnblockEntries({{"blockpolicy", "", "client"}});
  for (const auto* cfg : {&shared->cfg(), &own->cfg()}) EXPECT_EQ(cfg->BlockStore->GetBlockCount("client"), 0);
}

// The server lifts a temporary block by the client's address (with the port a decision may
// carry); the agent's block keys hold every key field of the block policy, NUL between them.
TEST_F(BundleApplication, BlockPolicyUnblockLiftsEveryBlockOfTheAddress) {
  Bundle b;
  auto a = testing::BundleAppFor("own", "own.example", one.URL());
  // The blank field name takes no place in the key. The keys built below have two parts, user
  // agent and address, and the address is still found in the second.
  a.RulesJSON = R"({"block_policy":{"enabled":true,"key_fields":["user_agent"," ","remote_addr"]}})";
  a.Sensitivity = 2;
  b.Apps = {a};
  proxy->applyBundle(b);
  auto own = proxy->PerAppExecutor("own");
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->cfg().BlockPolicy);
  auto until = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The NUL is appended as a char; as a string literal it would end at once and add nothing, and
  // the two fields would run together.
  auto key = [](std::string ua, std::string addr) { return ua + '\0' + addr; };
  struct Case {
    std::string key;
    bool lifted;
  } cases[] = {{key("curl/8", "192.0.2.1"), true},
               {key("Mozilla/5.0", "192.0.2.1"), true},
               {key("192.0.2.1", "curl/8"), false},  // the address in the user agent's place
               {key("curl/8", "192.0.2.10"), false},
               {key("curl/8", ""), false}};
  for (const auto& c : cases) own->cfg().BlockStore->SetBlockUntil(c.key, until);
  proxy->processUnblockEntries({{"blockpolicy", "", "192.0.2.1:4431"}});
  for (const auto& c : cases) {
    EXPECT_EQ(!own->cfg().BlockStore->GetBlockUntil(c.key).has_value(), c.lifted) << c.key;
  }
}

TEST_F(BundleApplication, PerAppExecutors) {
  engine::ChallengeConfig sharedCh;
  sharedCh.Enabled = true;
  sharedCh.IPRepEnabled = true;

  Bundle b;
  b.ProjectID = "proj-9";
  b.RulesJSON = R"({"thresholds":{"block":120,"log":60}})";
  auto own = testing::BundleAppFor("own", "own.example", one.URL());
  own.RulesJSON = R"({"thresholds":{"block":90,"log":40}})";
  own.Sensitivity = 3;
  auto safe = testing::BundleAppFor("safe", "safe.example", one.URL());
  safe.RulesJSON = R"({"thresholds":{"block":95}})";
  safe.Sensitivity = 1;
  auto odd = testing::BundleAppFor("odd", "odd.example", one.URL());
  odd.RulesJSON = "{}";
  // A sensitivity of 7 is out of range and falls back to 2, as checked below; the app still gets
  // an executor although its rules are an empty object.
  odd.Sensitivity = 7;
  auto none = testing::BundleAppFor("none", "none.example", one.URL());
  none.RulesJSON = "{}";  // sensitivity 0: no executor of its own
  b.Apps = {own, safe, odd, none};
  proxy->applyBundle(b);

  auto shared = proxy->SharedExecutor();
  EXPECT_EQ(shared->cfg().ProjectID, "proj-9");
  EXPECT_EQ(shared->cfg().BlockThreshold, 120);
  // Kept for the next bundle, where the pointer itself is compared.
  auto e = proxy->PerAppExecutor("own");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cfg().BlockThreshold, 90);
  EXPECT_EQ(e->cfg().LogThreshold, 40);
  EXPECT_EQ(e->cfg().Sensitivity, 3);
  EXPECT_EQ(e->cfg().ProjectID, "proj-9");
  EXPECT_EQ(proxy->PerAppExecutor("safe")->cfg().Sensitivity, 1);
  EXPECT_EQ(proxy->PerAppExecutor("odd")->cfg().Sensitivity, 2);
  EXPECT_FALSE(proxy->PerAppExecutor("none"));

  // A document that does not parse keeps the app's previous executor; apps left out lose theirs.
  Bundle b2;
  // Same app ID and sensitivity as before, so the broken document is the one thing that differs
  // from the first bundle.
  auto broken = own;
  broken.RulesJSON = "{not json";
  b2.Apps = {broken};
  b2.RulesJSON = "[oops";
  proxy->applyBundle(b2);
  // Compares pointers: the executor must be the very same object, which keeps its stores and
  // counters, not a new one with equal settings.
  EXPECT_EQ(proxy->PerAppExecutor("own"), e);
  EXPECT_FALSE(proxy->PerAppExecutor("safe"));
  EXPECT_EQ(proxy->SharedExecutor()->cfg().BlockThreshold, 120);  // unparsable project document ignored

  // Challenge settings: the app's own, else the shared ones when enabled, else none.
  Bundle b3;
  b3.RulesJSON = R"({"challenge":{"enabled":true,"ip_rep_enabled":true}})";
  auto inherit = own;
  auto mine = own;
  mine.AppID = "mine";
  // A disabled challenge is still a setting of the app's own. It must be present with Enabled
  // false, instead of being replaced by the enabled one from the project.
  mine.RulesJSON = R"({"challenge":{"enabled":false}})";
  b3.Apps = {inherit, mine};
  proxy->applyBundle(b3);
  ASSERT_TRUE(proxy->SharedExecutor()->Challenge());
  ASSERT_TRUE(proxy->PerAppExecutor("own")->Challenge());
  EXPECT_TRUE(proxy->PerAppExecutor("own")->Challenge()->IPRepEnabled);
  ASSERT_TRUE(proxy->PerAppExecutor("mine")->Challenge());
  EXPECT_FALSE(proxy->PerAppExecutor("mine")->Challenge()->Enabled);

  Bundle b4;
  // With the project's challenge switched off, the app that has no settings of its own ends up
  // with no challenge object at all, unlike "mine" above.
  b4.RulesJSON = R"({"challenge":{"enabled":false}})";
  b4.Apps = {inherit};
  proxy->applyBundle(b4);
  EXPECT_FALSE(proxy->PerAppExecutor("own")->Challenge());
}

TEST_F(BundleApplication, GoodBotRangesReplacedOnlyWhenGiven) {
  Bundle b;
  b.GoodBotCIDRs = {"66.249.64.0/19", "157.55.39.0/24"};
  proxy->applyBundle(b);
  EXPECT_EQ(proxy->GoodBots().RangeCount(), 2u);
  EXPECT_TRUE(proxy->GoodBots().IsGoodBotIP("66.249.66.1"));
  // A bundle without ranges means no change, not an empty list.
  proxy->applyBundle(Bundle{});
  EXPECT_EQ(proxy->GoodBots().RangeCount(), 2u);
}

// Requests keep flowing, through the main handler and a per-port listener, while bundles
// re-route hosts, replace executors and move listeners (run under ThreadSanitizer too).
TEST_F(BundleApplication, BundlesDuringTraffic) {
  uint16_t port = quarn::testing::FreeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      while (!stop.load()) {
        // Odd threads call the handler directly and even ones go through the listener, two of
        // each.
        std::string got = t % 2 ? via("app.example") : get(url, "x");
        // Transport errors count as served because the listener is closed in some rounds. A status
        // such as "502" from the handler, or a body from elsewhere, counts as wrong.
        if (got == "one" || got == "two" || got == "default" || got.find("transport error") == 0) ++served;
        else ++wrong;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    Bundle b;
    b.Generation = i;
    b.ProjectID = "p" + std::to_string(i % 3);
    auto a = testing::BundleAppFor("app", "app.example", i % 2 ? one.URL() : two.URL());
    // The block threshold runs from 100 to 159, so no two rounds carry the same rules document.
    a.RulesJSON = R"({"thresholds":{"block":)" + std::to_string(100 + i) + "}}";
    a.Sensitivity = 1 + i % 3;
    // In rounds 9, 19, 29 and so on the app has no port, which closes the listener; the round
    // after opens it again on the same port. The upstreams are swapped against those of the first
    // app.
    auto p = testing::BundleAppFor("port", "127.0.0.1", i % 2 ? two.URL() : one.URL(), i % 10 == 9 ? 0 : port);
    b.Apps = {a, p};
    b.UnblockEntries = {{"login_scope", "s", ""}};
    proxy->applyBundle(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The clients are joined before the counters are read and before the locals they use by
  // reference go away.
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(proxy->Routes()->generation, 59);
}

// Bundles from the control stream arrive close together ("init-" at connect, "push-" after a
// change): they are applied one at a time in the order they came, and one older than the bundle in
// force (the "init-" overtaken by a "push-") never steps the proxy back.
TEST(BundleObserver, OneAtATimeAndNeverBackToAnOlderGeneration) {
  resetBundleState();
  std::mutex mu;
  std::vector<int64_t> applied;
  std::atomic<int> inside{0}, most{0};
  // Counts how many calls are inside at once and remembers the highest number; the sleep makes
  // calls overlap if nothing serialises them.
  registerBundleObserver([&](const Bundle& b) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as long as a bundle opening listeners
    {
      std::lock_guard lock(mu);
      // Management-only bundles are recorded as -1, since they carry no generation here and would
      // show up as 0.
      applied.push_back(b.ManagementOnly ? -1 : b.Generation);
    }
    --inside;
  });
  auto bundle = [](int64_t generation) {
    Bundle b;
    b.AgentID = "agent-1";
    b.Generation = generation;
    return b;
  };
  Bundle unblock;
  unblock.ManagementOnly = true;
  unblock.UnblockEntries = {{"blockpolicy", "", "192.0.2.1"}};
  // After 4 and 5, generation 3 is refused. The management-only bundle passes although its
  // generation is 0, an equal 5 is accepted again, 6 moves on and 2 is refused.
  const struct {
    Bundle b;
    bool stored;
  } steps[] = {{bundle(4), true}, {bundle(5), true}, {bundle(3), false}, {unblock, true},
               {bundle(5), true}, {bundle(6), true}, {bundle(2), false}};
  for (const auto& s : steps) EXPECT_EQ(StoreBundle(s.b), s.stored) << s.b.Generation;
  Bundle otherAgent = bundle(1);  // another agent's numbering is its own
  otherAgent.AgentID = "agent-2";
  EXPECT_TRUE(StoreBundle(otherAgent));
  // StoreBundle may return before the observer has run, so the list is complete only after this
  // wait.
  WaitBundlesApplied();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(applied, (std::vector<int64_t>{4, 5, -1, 5, 6, 1}));
  }
  EXPECT_EQ(most.load(), 1);
  ASSERT_TRUE(LastBundle());
  EXPECT_EQ(LastBundle()->AgentID, "agent-2");
  resetBundleState();
}

TEST(BundleObserver, ReplaysTheLastBundleToANewObserver) {
  resetBundleState();
  Bundle b;
  b.Generation = 5;
  // Stored while no observer is registered, so the proxy created below can learn of it only by
  // replay.
  StoreBundle(b);
  ASSERT_TRUE(LastBundle());
  EXPECT_EQ(LastBundle()->Generation, 5);

  NamedUpstream def("d");
  auto o = testing::TestOptions();
  o.registerObserver = true;
  auto p = newInlineProxy({}, def.URL(), executorWithStores(), "", "", o);
  ASSERT_TRUE(p);
  // Polls for up to about 2 seconds (200 times 10 ms), since the replay need not be finished when
  // the constructor function returns.
  for (int i = 0; i < 200 && (*p)->Routes()->generation != 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*p)->Routes()->generation, 5);
  resetBundleState();
  EXPECT_FALSE(LastBundle());
}

}  // namespace
}  // namespace quarn::agent
