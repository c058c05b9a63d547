// Request handling against a loopback echo upstream: client address and forwarded headers,
// bodies as analysed, verdicts, gate answers and the decision records they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/proxy/body_preview.h"
#include "agent/proxy/client_address.h"
#include "common/unicode.h"
#include "net/http_server.h"
#include "proxy_fixture.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using testing::DrainDecisions;
using testing::Seen;

// Answers with the request it got, as JSON.
class EchoUpstream {
 public:
  // The handler runs on two server threads and builds its JSON from the request alone, so tests
  // can compare what left the proxy with what went into it.
  EchoUpstream() : server_(net::ServerOptions{.threads = 2}, net::MakeAsync([](net::HttpRequest& req, net::HttpResponse& resp) {
                             nlohmann::json j;
                             j["method"] = req.method;
                             j["target"] = req.target;
                             // Keys are lower-cased so that lookups such as j["headers"]["host"]
                             // do not depend on how the proxy spells a name. A repeated header
                             // overwrites the earlier one, so the echo shows the last value.
                             for (const auto& [k, v] : req.headers) j["headers"][common::ToLowerASCII(k)] = v;
                             j["body"] = req.body;
                             resp.SetHeader("Content-Type", "application/json");
                             // dump() throws on strings that are not valid UTF-8, so bodies and
                             // headers sent through the echo have to be valid text.
                             resp.body = j.dump();
                           })) {
    // Port 0 lets the system choose a free port; URL() then reads the chosen one back from
    // BoundAddress().
    EXPECT_TRUE(server_.ListenTCP("127.0.0.1:0"));
    server_.Start();
  }
  ~EchoUpstream() { server_.Stop(); }
  std::string URL() { return "http://" + server_.BoundAddress(); }

 private:
  net::HttpServer server_;
};

net::HttpRequest request(std::string method, std::string target, net::HeaderList headers, std::string body = {},
                         std::string peer = "192.0.2.10:40000") {
  net::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer.address = std::move(peer);
  return r;
}

// Gives each test a fresh echo upstream and a proxy pointing at it, with no bundle applied. A
// fatal failure in SetUp keeps the test body from running, so bodies may use proxy without a null
// check.
class ProxyHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decision queue is shared by the tests in this process, so records left by an earlier
    // test are taken out before this one counts its own.
    DrainDecisions();
    auto p = newInlineProxy({}, echo.URL(), testing::StandInExecutor(), "", "", options());
    ASSERT_TRUE(p) << p.error().message;
    proxy = *p;
  }
  // SetUp calls this rather than the constructor, so an override in a derived fixture takes effect
  // before the proxy is built.
  virtual inlineProxyOptions options() { return testing::TestOptions(); }
  nlohmann::json forward(const net::HttpRequest& req, net::HttpResponse& resp) {
    proxy->Handle(req, resp);
    // Exceptions are turned off: a body that is not JSON gives a discarded value. Callers
    // therefore assert the status before they index into the result.
    return nlohmann::json::parse(resp.body, nullptr, false);
  }
  // Declared before proxy, so it is destroyed after the fixture lets go of the proxy, and the
  // upstream is still there while the proxy goes.
  EchoUpstream echo;
  std::shared_ptr<inlineProxy> proxy;
};

TEST_F(ProxyHandling, ForwardedHeadersFromAnUntrustedPeer) {
  struct {
    net::HeaderList headers;
    const char* clientIP;
    const char* xff;
  } cases[] = {
      {{{"Host", "site.example"}}, "192.0.2.10", "192.0.2.10"},
      // Headers from a peer that is not a trusted proxy are the client's own claims.
      {{{"Host", "site.example"}, {"X-Real-IP", "10.9.9.9"}}, "192.0.2.10", "192.0.2.10"},
      {{{"Host", "site.example"}, {"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "192.0.2.10", "192.0.2.10"},
  };
  for (const auto& c : cases) {
    net::HttpResponse resp;
    auto j = forward(request("GET", "/p?q=1", c.headers), resp);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(j["target"], "/p?q=1");
    EXPECT_EQ(j["headers"]["host"], "127.0.0.1:" + echo.URL().substr(echo.URL().rfind(':') + 1));
    EXPECT_EQ(j["headers"]["x-real-ip"], c.clientIP);
    EXPECT_EQ(j["headers"]["x-forwarded-for"], c.xff);
    // The Host the client sent survives here after Host itself has been rewritten.
    EXPECT_EQ(j["headers"]["x-forwarded-host"], "site.example");
    EXPECT_EQ(j["headers"]["x-forwarded-proto"], "http");
    // The request carries no User-Agent, so this value comes from the proxy.
    EXPECT_EQ(j["headers"]["user-agent"], "quarn-inline-proxy");
    // The analysis has to judge the same client address that is forwarded, or its verdict would be
    // tied to a different client.
    EXPECT_EQ(Seen()->last().RemoteAddr, c.clientIP);
  }
}

TEST_F(ProxyHandling, AbsoluteFormTargetsReachTheUpstreamAsPathAndQuery) {
  struct {
    const char* target;
    const char* forwarded;
  } cases[] = {
      {"http://internal-admin.example/secret", "/secret"},
      {"HTTP://internal-admin.example:8080/a/b?x=1&y=2", "/a/b?x=1&y=2"},
      {"https://internal-admin.example", "/"},
      {"http://internal-admin.example?q=1", "/?q=1"},
      {"/already/origin?form=1", "/already/origin?form=1"},
  };
  for (const auto& c : cases) {
    net::HttpResponse resp;
    auto j = forward(request("GET", c.target, {{"Host", "site.example"}}), resp);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(j["target"], c.forwarded) << c.target;
    // The host named in an absolute target must not choose where the request goes or which Host is
    // sent; both stay those of the configured upstream.
    EXPECT_EQ(j["headers"]["host"], "127.0.0.1:" + echo.URL().substr(echo.URL().rfind(':') + 1)) << c.target;
    EXPECT_EQ(Seen()->last().URI, c.target);  // judged as received
  }
}

class TrustedPeerHandling : public ProxyHandling {
  inlineProxyOptions options() override {
    auto o = testing::TestOptions();
    o.trustedProxies = {*common::ParseCIDR("192.0.2.0/24")};
    return o;
  }
};

TEST_F(TrustedPeerHandling, ForwardedHeadersFromATrustedProxy) {
  struct {
    net::HeaderList headers;
    const char* clientIP;
    const char* xff;
  } cases[] = {
      {{{"Host", "h"}}, "192.0.2.10", "192.0.2.10"},
      {{{"Host", "h"}, {"X-Real-IP", "198.51.100.4"}}, "198.51.100.4", "198.51.100.4"},
      // The right-most untrusted entry is the client; the chain is kept and extended.
      {{{"Host", "h"}, {"X-Forwarded-For", "198.51.100.1, 198.51.100.2"}}, "198.51.100.2",
       "198.51.100.1, 198.51.100.2, 198.51.100.2"},
      {{{"Host", "h"}, {"X-Forwarded-For", "198.51.100.1, 192.0.2.77"}}, "198.51.100.1",
       "198.51.100.1, 192.0.2.77, 198.51.100.1"},
  };
  for (const auto& c : cases) {
    net::HttpResponse resp;
    auto j = forward(request("GET", "/", c.headers), resp);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(j["headers"]["x-real-ip"], c.clientIP);
    // What is appended to the chain is the resolved client address, not the peer's, so the client
    // can appear twice.
    EXPECT_EQ(j["headers"]["x-forwarded-for"], c.xff);
  }
}

TEST(ClientAddress, ConnectionWithoutIPIsZeroAddress) {
  net::HttpRequest r;
  r.peer.unixSocket = true;
  EXPECT_EQ(proxyClientIP(r, {}), "0.0.0.0");
  // unixSocket stays set here: an address that is present is still used. Brackets and port are
  // removed from the IPv6 form.
  r.peer.address = "[2001:db8::1]:443";
  EXPECT_EQ(proxyClientIP(r, {}), "2001:db8::1");
}

// The same attack target is refused in block mode and let through in monitor mode, where the
// record alone tells of it. Both modes leave exactly one record.
TEST_F(ProxyHandling, VerdictsAndTheirRecords) {
  struct {
    const char* target;
    const char* mode;
    int status;
    const char* action;
  } cases[] = {{"/fine", "block", 200, "allow"},
               {"/attack", "block", 403, "block"},
               {"/attack", "monitor", 200, "monitor"}};
  for (const auto& c : cases) {
    Bundle b;
    BundleApp app;
    app.AppID = "shop";
    // The app is found although the request says "SHOP.example:8080": letter case and port do not
    // count in the match. The record still keeps the Host exactly as sent.
    app.ListenHost = "Shop.Example";
    app.Upstream = echo.URL();
    app.Mode = c.mode;
    b.Apps = {app};
    // Applied on each pass to the same proxy, so this also shows that a new bundle replaces the
    // mode of the one before.
    proxy->applyBundle(b);
    DrainDecisions();
    net::HttpResponse resp;
    // The method is left empty on purpose for the record check below, which expects it to be
    // written as "GET".
    proxy->Handle(request("", c.target, {{"Host", "SHOP.example:8080"}, {"User-Agent", "ua/1"}}), resp);
    EXPECT_EQ(resp.status, c.status) << c.target << " " << c.mode;
    auto evs = DrainDecisions();
    ASSERT_EQ(evs.size(), 1u);
    const auto& ev = *evs[0];
    EXPECT_EQ(ev.action(), c.action);
    EXPECT_EQ(ev.app_id(), "shop");
    EXPECT_EQ(ev.host(), "SHOP.example:8080");
    EXPECT_EQ(ev.method(), "GET");
    EXPECT_EQ(ev.uri(), c.target);
    EXPECT_EQ(ev.remote_ip(), "192.0.2.10");
    EXPECT_EQ(ev.user_agent(), "ua/1");
    EXPECT_EQ(ev.analyze_method(), "semantic");
    EXPECT_GT(ev.ts_unix(), 1700000000);
    // The event's status field stays 0 even when the client got 403; the outcome is carried by
    // action.
    EXPECT_EQ(ev.status(), 0);
    if (c.status == 403) {
      EXPECT_EQ(ev.score(), 200);
      EXPECT_EQ(ev.cwe(), "CWE-89");
      ASSERT_EQ(ev.categories_size(), 1);
      EXPECT_EQ(ev.categories(0), "SQLi");
      EXPECT_FALSE(resp.body.empty());
    }
  }
}

TEST_F(ProxyHandling, BodiesAsAnalysedAndPreviewed) {
  std::string multipart;
  // Thirty fields, ten more than the preview shows, so the cut after the twentieth is exercised.
  for (int i = 0; i < 30; ++i)
    multipart += "--XB\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv" +
                 std::to_string(i) + "\r\n";
  // The file name reaches the parser as a quoted string with doubled backslashes; the preview must
  // keep its last path component, a.txt. The word that triggers the block sits in the file's
  // content, which the preview replaces by a marker.
  std::string withFile =
      "--XB\r\nContent-Disposition: form-data; name=\"up\"; filename=\"C:\\\\docs\\\\a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nattack inside file\r\n--XB\r\nContent-Disposition: form-data; "
      "name=\"n\"\r\n\r\nok\r\n--XB--\r\n";
  multipart += "--XB--\r\n";
  std::string first20;
  // Builds "f0=v0&f1=v1" and so on up to "f19=v19", with no separator before the first pair.
  for (int i = 0; i < 20; ++i) first20 += (i ? "&f" : "f") + std::to_string(i) + "=v" + std::to_string(i);
  // The text around the value takes 8 bytes, 6 before and 2 after, so the body is exactly 600
  // bytes and its preview is cut to 512.
  std::string json600 = "{\"k\":\"" + std::string(600 - 8, 'a') + "\"}";
  // The analysis judges the whole body, whatever its type; the record keeps the short preview.
  struct {
    // A multipart body from which no part can be read falls back to its size: "no boundary" is 11
    // bytes, and "--XB", a line break and 17 more characters make 23. The pdf and png types get an
    // empty preview, yet their bodies are still judged, as the blocked png shows.
    const char* contentType;
    std::string body;
    std::string preview;
    // Multipart and JSON are recorded under a short name, while the pdf and png types keep their
    // full one.
    const char* kind;
    int status = 200;
  } cases[] = {
      {"application/pdf", std::string(2000, 'x'), "", "application/pdf"},
      {"image/png", "attack", "", "image/png", 403},
      {"multipart/form-data; boundary=XB", multipart, first20, "multipart"},
      {"multipart/form-data; boundary=XB", withFile, "up=[file:a.txt]&n=ok", "multipart", 403},
      {"multipart/form-data", "no boundary", "[multipart 11 bytes]", "multipart"},
      // Cut short: what was read stays, and the part it ends in shows its bytes.
      {"multipart/form-data; boundary=XB",
       "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB\r\nContent-Disposition: form-data; "
       "name=\"q\"\r\n\r\nattack' OR 1=1",
       "a=1&q=attack' OR 1=1", "multipart", 403},
      {"multipart/form-data; boundary=XB", "--XB\r\nno end of headers", "[multipart 23 bytes]", "multipart"},
      {"application/json", json600, json600.substr(0, 512), "json"},
  };
  for (const auto& c : cases) {
    DrainDecisions();
    net::HttpResponse resp;
    proxy->Handle(request("POST", "/submit", {{"Host", "x"}, {"Content-Type", c.contentType}}, c.body), resp);
    EXPECT_EQ(resp.status, c.status) << c.contentType;
    auto seen = Seen()->last();
    // The analysis must get the bytes untouched, including those the preview leaves out or
    // shortens.
    EXPECT_EQ(seen.Body, c.body) << c.contentType;
    EXPECT_EQ(seen.BodySize, static_cast<int64_t>(c.body.size()));
    auto evs = DrainDecisions();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->body_size(), static_cast<int32_t>(c.body.size()));
    EXPECT_EQ(evs[0]->body_preview(), c.preview) << c.contentType;
    EXPECT_EQ(evs[0]->content_type(), c.kind);
    // A blocked request never reached the echo, so there is no JSON to compare.
    if (c.status != 200) continue;
    // The upstream gets the body as sent.
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    EXPECT_EQ(j["body"], c.body);
  }
}

// The limit is 512 code points. 600 two-byte characters are 1200 bytes and are cut to 1024 bytes,
// never in the middle of a character.
TEST(BodyPreview, CodePointsNotBytes) {
  std::string eAcute = "\xc3\xa9";
  std::string s600;
  for (int i = 0; i < 600; ++i) s600 += eAcute;
  std::string want512;
  for (int i = 0; i < 512; ++i) want512 += eAcute;
  std::string invalid = std::string(600, '\xff');
  std::string wantInvalid;
  // This is U+FFFD in UTF-8. Each stray byte counts as one code point and is replaced when the
  // text is cut, so 600 bytes of 0xff become 512 marks. Text within the limit is returned as it
  // is: 300 letters and one 0xff keep that byte.
  for (int i = 0; i < 512; ++i) wantInvalid += "\xef\xbf\xbd";
  struct {
    std::string in, want;
  } cases[] = {{"", ""},
               {"short", "short"},
               {std::string(512, 'a'), std::string(512, 'a')},
               {std::string(513, 'a'), std::string(512, 'a')},
               {s600, want512},
               {std::string(300, 'a') + std::string(1, '\xff'), std::string(300, 'a') + "\xff"},
               {invalid, wantInvalid}};
  for (const auto& c : cases) EXPECT_EQ(buildBodyPreview(c.in), c.want) << c.in.size();
}

TEST_F(ProxyHandling, DeadUpstreamIs502WithAnUpstreamErrorRecord) {
  Bundle b;
  BundleApp app;
  app.AppID = "dead";
  app.ListenHost = "dead.example";
  // Relies on nothing listening on this local port, so the connection fails. The app's upstream
  // takes precedence over the echo given to the proxy at start.
  app.Upstream = "http://127.0.0.1:9";
  b.Apps = {app};
  proxy->applyBundle(b);
  DrainDecisions();
  net::HttpResponse resp;
  proxy->Handle(request("POST", "/x", {{"Host", "dead.example"}, {"User-Agent", "ua"}}, "a=1"), resp);
  EXPECT_EQ(resp.status, 502);
  EXPECT_EQ(resp.body, R"({"error":"upstream unavailable"})");
  EXPECT_EQ(net::HeaderValue(resp.headers, "Content-Type"), "application/json");
  auto evs = DrainDecisions();
  // One record in all: the failure is not accompanied by a separate "allow" record for the same
  // request.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->action(), "upstream_error");
  EXPECT_EQ(evs[0]->app_id(), "dead");
  // The request did send a User-Agent; the record of an upstream failure leaves it out, just as it
  // carries no score and no categories.
  EXPECT_EQ(evs[0]->user_agent(), "");
  EXPECT_EQ(evs[0]->score(), 0);
  EXPECT_EQ(evs[0]->categories_size(), 0);
  EXPECT_GT(evs[0]->latency_us(), 0);
}

TEST_F(ProxyHandling, ChallengeVerifyOnlyForPost) {
  inlineProxyOptions o = testing::TestOptions();
  int verified = 0;
  // The hook counts calls through a reference, so verified is declared before the proxy that may
  // call it and outlives it.
  o.challenge.handleChallengeVerify = [&](const net::HttpRequest&, net::HttpResponse& resp,
                                          const engine::ChallengeConfig*, std::string_view ip) {
    ++verified;
    resp.status = 204;
    EXPECT_EQ(ip, "192.0.2.10");
  };
  auto p = newInlineProxy({}, echo.URL(), testing::StandInExecutor(), "", "", o);
  ASSERT_TRUE(p);
  net::HttpResponse post, get;
  (*p)->Handle(request("POST", "/_quarn/challenge/verify", {{"Host", "a"}}, "x"), post);
  (*p)->Handle(request("GET", "/_quarn/challenge/verify", {{"Host", "a"}}), get);
  EXPECT_EQ(post.status, 204);
  // With GET the same path is not special: the request goes on to the echo, which answers 200, and
  // the hook is not called.
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(verified, 1);
}

// Reputation is settled before the challenge. A listed address whose level blocks gets 403; one on
// level 2 with blocking off goes on to the challenge and carries the extra category. An address on
// neither list gets the plain challenge.
TEST(GateRecords, ReputationAndChallenge) {
  quarn::testing::TempDir dir("proxy-iprep");
  quarn::testing::WriteFile(dir.path() / "l1", "203.0.113.0/24\n");
  quarn::testing::WriteFile(dir.path() / "l2", "198.51.100.7\n");
  struct {
    bool block1, block2;
    const char* peer;
    int status;
    const char* action;
    std::vector<std::string> categories;
    const char* detail;
  } cases[] = {
      {true, true, "203.0.113.5:1", 403, "block", {"IPReputation"}, "iprep_level1"},
      {true, true, "198.51.100.7:1", 403, "block", {"IPReputation"}, "iprep_level2"},
      {true, false, "198.51.100.7:1", 429, "challenge", {"BotChallenge", "IPReputation"}, "iprep_challenge"},
      {true, true, "192.0.2.1:1", 429, "challenge", {"BotChallenge"}, "bot_challenge"},
  };
  for (const auto& c : cases) {
    engine::ChallengeConfig ch;
    ch.Enabled = true;
    ch.IPRepEnabled = true;
    ch.IPRepBlockLevel1 = c.block1;
    ch.IPRepBlockLevel2 = c.block2;
    auto o = testing::TestOptions();
    o.challenge.serveChallengeIfNeeded = [](const net::HttpRequest&, net::HttpResponse& resp,
                                            const engine::ChallengeConfig*, std::string_view, bool,
                                            const goodBotIPChecker*) {
      resp.status = 429;
      return true;
    };
    // The upstream is a dead port, so a request that slipped past the gate would not come back
    // with the 403 or 429 the table expects.
    auto p = newInlineProxy({}, "http://127.0.0.1:9", testing::StandInExecutor(ch), (dir.path() / "l1").string(),
                            (dir.path() / "l2").string(), o);
    ASSERT_TRUE(p);
    (*p)->IPRep().load();
    DrainDecisions();
    net::HttpResponse resp;
    (*p)->Handle(request("GET", "/", {{"Host", "h"}, {"User-Agent", "bot"}}, "", c.peer), resp);
    EXPECT_EQ(resp.status, c.status) << c.peer;
    auto evs = DrainDecisions();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->action(), c.action);
    // Copied into a vector so that the order of the categories is compared too.
    EXPECT_EQ(std::vector<std::string>(evs[0]->categories().begin(), evs[0]->categories().end()), c.categories);
    EXPECT_EQ(evs[0]->match_detail(), c.detail);
    EXPECT_EQ(evs[0]->analyze_method(), "challenge_gate");
    EXPECT_EQ(evs[0]->latency_us(), 0);
    EXPECT_EQ(evs[0]->user_agent(), "bot");
    if (c.status == 429) {
      // The hook above sets only the status, so this header has to come from the proxy.
      EXPECT_EQ(net::HeaderValue(resp.headers, "X-Quarn-Mitigated"), "challenge");
    }
  }
}

TEST(DecisionQueueTest, HoldsTheNewestThousandTwentyFourAndCountsTheDropped) {
  DrainDecisions();
  // The drop counter runs on across tests, so only the difference is compared.
  uint64_t droppedBefore = DecisionQueue().Dropped();
  decisionRecord rec;
  rec.Action = "allow";
  for (int i = 0; i < 1500; ++i) {
    rec.URI = "/" + std::to_string(i);
    emitDecisionGRPC(rec);
  }
  EXPECT_EQ(DecisionQueue().Capacity(), 1024u);
  // 1500 offered less 1024 places leaves 476 dropped, so the records kept run from "/476" to
  // "/1499".
  EXPECT_EQ(DecisionQueue().Dropped() - droppedBefore, 1500u - 1024u);
  auto kept = DrainDecisions();
  ASSERT_EQ(kept.size(), 1024u);
  // the oldest went, the rest stay in order
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->uri(), "/" + std::to_string(1500 - 1024 + i));
}

// A record offered for reuse comes back holding an older one; whatever it held must never show in
// the records queued after it, even once the queue has gone round and drops the oldest.
TEST(DecisionQueueTest, ReusedRecordsCarryOnlyTheirOwnFields) {
  DrainDecisions();
  decisionRecord rec;
  // Sets every field used here, the empty ones too, because after an offer rec may hold an older
  // record's values. A field skipped here would leak that old content into the next record.
  auto fill = [&rec](int i) {
    const bool proxied = i % 3 == 0;  // the inline proxy's records carry more fields
    rec.AppID = proxied ? "app-" + std::to_string(i) : "";
    rec.Host = "h";
    rec.Method = "GET";
    // The padding changes with i, from 0 to 60 characters, so a short URI often lands in a record
    // that held a longer one and leftover text would show.
    rec.URI = "/" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 10, 'x');
    rec.RemoteAddr = "192.0.2.1";
    rec.UserAgent = "ua";
    rec.ContentType = "";
    rec.Action = proxied ? "block" : "allow";
    rec.Score = i;
    rec.Categories = proxied ? std::vector<std::string>{"SQLi", "XSS"} : std::vector<std::string>{};
    rec.CWE = "";
    rec.MatchDetail = proxied ? "detail" : "";
    rec.AnalyzeMethod = "semantic";
    rec.BodySize = 0;
    rec.LatencyUS = 1;
    rec.BodyPreview = proxied ? "preview" : "";
    rec.Mode = "";
    rec.EventTime = {};
  };
  // More than twice the capacity of 1024, so the queue wraps and old records come back for reuse:
  // 1476 of them are dropped.
  constexpr int kOffered = 2500;
  for (int i = 0; i < kOffered; ++i) {
    fill(i);
    DecisionQueue().OfferReusing(rec);
  }
  auto kept = DrainDecisions();
  ASSERT_EQ(kept.size(), DecisionQueue().Capacity());
  for (size_t k = 0; k < kept.size(); ++k) {
    // The first record kept is 2500 - 1024 = 1476, and the rest follow in the order offered.
    const int i = kOffered - static_cast<int>(kept.size()) + static_cast<int>(k);
    // Rebuilds the record for i from scratch as the expected value, which works because fill
    // depends on nothing but i.
    fill(i);
    const auto& ev = *kept[k];
    EXPECT_EQ(ev.uri(), rec.URI) << i;
    EXPECT_EQ(ev.app_id(), rec.AppID) << i;
    EXPECT_EQ(ev.action(), rec.Action) << i;
    EXPECT_EQ(ev.score(), i) << i;
    EXPECT_EQ(ev.categories_size(), static_cast<int>(rec.Categories.size())) << i;
    EXPECT_EQ(ev.match_detail(), rec.MatchDetail) << i;
    EXPECT_EQ(ev.body_preview(), rec.BodyPreview) << i;
    EXPECT_GT(ev.ts_unix(), 1'700'000'000) << i;
  }
}

TEST(DecisionQueueTest, ConversionFieldByField) {
  decisionRecord r;
  r.AppID = "a";
  r.Host = "h:1";
  r.Method = "PUT";
  r.URI = "/u?q";
  r.RemoteAddr = "192.0.2.1";
  r.UserAgent = "ua";
  r.ContentType = "json";
  r.Action = "block";
  // Only the low 32 bits survive the conversion: 4294967296 + 7 comes out as 7.
  r.Score = (int64_t{1} << 32) + 7;  // carried as a 32-bit value
  r.Categories = {"A", "B"};
  r.CWE = "CWE-1";
  r.MatchDetail = "m";
  r.AnalyzeMethod = "hybrid";
  r.BodySize = 99;
  r.LatencyUS = 1234;
  r.BodyPreview = "p";
  r.Mode = "monitor";
  r.EventTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto ev = toDecisionEvent(r);
  EXPECT_EQ(ev->ts_unix(), 1'800'000'000);
  EXPECT_EQ(ev->app_id(), "a");
  EXPECT_EQ(ev->host(), "h:1");
  EXPECT_EQ(ev->method(), "PUT");
  EXPECT_EQ(ev->uri(), "/u?q");
  EXPECT_EQ(ev->remote_ip(), "192.0.2.1");
  EXPECT_EQ(ev->user_agent(), "ua");
  EXPECT_EQ(ev->content_type(), "json");
  EXPECT_EQ(ev->action(), "block");
  EXPECT_EQ(ev->score(), 7);
  EXPECT_EQ(ev->categories_size(), 2);
  EXPECT_EQ(ev->cwe(), "CWE-1");
  EXPECT_EQ(ev->match_detail(), "m");
  EXPECT_EQ(ev->analyze_method(), "hybrid");
  EXPECT_EQ(ev->body_size(), 99);
  EXPECT_EQ(ev->latency_us(), 1234);
  EXPECT_EQ(ev->body_preview(), "p");
  EXPECT_EQ(ev->status(), 0);
  // An unset event time makes the conversion take the current time, whereas a set one above is
  // passed on in whole seconds.
  r.EventTime = {};
  EXPECT_GT(toDecisionEvent(r)->ts_unix(), 1'700'000'000);
}

}  // namespace
}  // namespace quarn::agent

namespace quarn::agent {
namespace {

// The challenge module's own gate, verify path and reputation page behind the proxy.
TEST(RealChallengeGate, PagesAndRecords) {
  quarn::testing::TempDir dir("proxy-gate");
  quarn::testing::WriteFile(dir.path() / "l1", "203.0.113.0/24\n");
  quarn::testing::WriteFile(dir.path() / "l2", "198.51.100.0/24\n");
  engine::ChallengeConfig ch;
  ch.Enabled = true;
  ch.IPRepEnabled = true;
  // Blocking is turned on for level 1 alone, so an address on the second list is challenged and
  // not refused.
  ch.IPRepBlockLevel1 = true;
  auto p = newInlineProxy({}, "http://127.0.0.1:9", testing::StandInExecutor(ch), (dir.path() / "l1").string(),
                          (dir.path() / "l2").string(), testing::TestOptions());
  ASSERT_TRUE(p);
  (*p)->IPRep().load();
  struct {
    const char* method;
    const char* target;
    const char* peer;
    bool challenged;
    int status;  // 0: not checked
    const char* action;
    const char* detail;
  } cases[] = {
      {"GET", "/", "192.0.2.1:1", true, 0, "challenge", "bot_challenge"},
      {"GET", "/", "198.51.100.9:1", true, 0, "challenge", "iprep_challenge"},
      {"GET", "/", "203.0.113.9:1", false, 403, "block", "iprep_level1"},
      {"POST", "/_quarn/challenge/verify", "192.0.2.1:1", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    DrainDecisions();
    net::HttpResponse resp;
    (*p)->Handle(request(c.method, c.target,
                         {{"Host", "h"}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                          {"Accept", "text/html"}},
                         "", c.peer),
                 resp);
    EXPECT_EQ(net::HeaderValue(resp.headers, "X-Quarn-Mitigated") == "challenge", c.challenged) << c.peer;
    if (c.status) {
      EXPECT_EQ(resp.status, c.status);
    }
    // The upstream is a dead port, so 502 would mean that the request had been forwarded.
    EXPECT_NE(resp.status, 502) << "must be answered by the proxy itself";
    auto evs = DrainDecisions();
    // An empty action marks the verify request, which is answered without leaving a decision
    // record.
    if (!*c.action) {
      EXPECT_TRUE(evs.empty());
      continue;
    }
    ASSERT_EQ(evs.size(), 1u) << c.peer;
    EXPECT_EQ(evs[0]->action(), c.action);
    EXPECT_EQ(evs[0]->match_detail(), c.detail);
  }
}

}  // namespace
}  // namespace quarn::agent

namespace quarn::agent {
namespace {

// One connection allowed and a short wait: a second request while the first holds the
// connection fails; once it is back, it is reused.
TEST(UpstreamConnectionLimit, WaitsBoundedThenReuses) {
  std::atomic<int> hits{0};
  std::mutex mu;
  std::vector<std::thread> late;  // answers given after a while; joined before the server goes
  // The handler answers through done, so a slow reply does not hold a server thread while it
  // waits. resp is captured by reference and is written before done is called.
  net::HttpServer slow(net::ServerOptions{.threads = 2}, [&](net::HttpRequest& req, net::HttpResponse& resp, std::function<void()> done) {
    ++hits;
    if (req.target == "/slow") {
      // Handlers may run on two threads at once and the test body reads late at the end, so the
      // vector is guarded.
      std::lock_guard lock(mu);
      late.emplace_back([&resp, done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        resp.body = "slow";
        done();
      });
      return;
    }
    resp.body = "fast";
    done();
  });
  ASSERT_TRUE(slow.ListenTCP("127.0.0.1:0"));
  slow.Start();
  std::string addr = slow.BoundAddress();
  upstreamClientOptions o;
  o.host = "127.0.0.1";
  o.port = addr.substr(addr.rfind(':') + 1);
  o.maxConns = 1;
  // Shorter than the 600 ms of the slow answer, so a second request gives up while the first still
  // holds the single connection.
  o.connWait = std::chrono::milliseconds(100);
  upstreamClient client(o);
  auto first = std::async(std::launch::async, [&] {
    return client.Do({"GET", "/slow", {{"Host", "x"}}, ""}, std::chrono::milliseconds(5000));
  });
  while (hits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent only after hits shows that the slow request has reached the server, so the connection is
  // certainly taken. It fails after the 100 ms wait for a connection, not after its own 5 s limit.
  auto second = client.Do({"GET", "/", {{"Host", "x"}}, ""}, std::chrono::milliseconds(5000));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "no free upstream connection within 100ms");
  // Waiting for the first answer puts the connection back before the third request asks for one.
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "slow");
  auto third = client.Do({"GET", "/", {{"Host", "x"}}, ""}, std::chrono::milliseconds(5000));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "fast");
  // Still one connection, now idle: the third request did not need another.
  EXPECT_EQ(client.OpenCount(), 1);
  EXPECT_EQ(client.IdleCount(), 1u);
  // A time-out on the request itself is a failure and the connection is not kept.
  auto timedOut = client.Do({"GET", "/slow", {{"Host", "x"}}, ""}, std::chrono::milliseconds(100));
  EXPECT_FALSE(timedOut);
  // The answer to the timed-out request may still arrive, and on a kept connection it could be
  // taken for the answer to the next request.
  EXPECT_EQ(client.OpenCount(), 0);
  {
    std::lock_guard lock(mu);
    // These threads still write to resp and call done, so they must end before the server stops.
    // They never take mu, so joining while holding it cannot deadlock.
    for (auto& t : late) t.join();
  }
  slow.Stop();
}

}  // namespace
}  // namespace quarn::agent
