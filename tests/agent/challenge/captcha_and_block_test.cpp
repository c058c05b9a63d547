// Captcha site-verify calls against a loopback stand-in of the providers, and the reputation
// block page in its three formats.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_test_util.h"
#include "net/http_server.h"

namespace quarn::agent {
namespace {

using namespace quarn::agent::testing;

// Answers site-verify posts as the test tells it and records what it was sent.
class SiteVerifyStandIn {
 public:
  // The handler runs on the server's side while the test thread waits in a verify call, so the two
  // share state only through mu_ and the atomic counter.
  SiteVerifyStandIn() : server_({}, net::MakeAsync([this](net::HttpRequest& req, net::HttpResponse& resp) {
                                  handle(req, resp);
                                })) {
    // Port 0 lets the system choose a free port; URL reads the real one back from BoundAddress.
    auto st = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    server_.Start();
  }
  ~SiteVerifyStandIn() { server_.Stop(); }

  std::string URL(std::string_view path) const { return "http://" + server_.BoundAddress() + std::string(path); }

  // Sets the reply for all later calls until changed again; leaving out delay resets it to none.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  int Calls() const { return calls_; }
  common::QueryValues LastForm() {
    std::lock_guard lock(mu_);
    return lastForm_;
  }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return lastPath_;
  }

 private:
  void handle(net::HttpRequest& req, net::HttpResponse& resp) {
    std::chrono::milliseconds delay;
    {
      // The lock covers only the recording and copying. The delay is slept after it is released,
      // so the test can still call Answer or LastForm meanwhile.
      std::lock_guard lock(mu_);
      ++calls_;
      lastPath_ = req.target;
      lastForm_ = common::ParseQuery(req.body).values;
      // A wrong content type wipes the recorded form, which makes the field checks in
      // ReadsSuccessMember fail.
      if (req.Header("Content-Type") != "application/x-www-form-urlencoded") lastForm_.clear();
      resp.status = status_;
      resp.body = body_;
      delay = delay_;
    }
    resp.SetHeader("Content-Type", "application/json");
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"success":true})";
  std::chrono::milliseconds delay_{0};
  std::atomic<int> calls_{0};
  common::QueryValues lastForm_;
  std::string lastPath_;
  // Last member, so it is constructed after the state its handler touches and destroyed before it.
  net::HttpServer server_;
};

ChallengeOptions OptionsFor(const SiteVerifyStandIn& s) {
  ChallengeOptions o;
  o.hcaptchaVerifyURL = s.URL("/siteverify");
  o.turnstileVerifyURL = s.URL("/turnstile/v0/siteverify");
  o.siteVerifyTimeout = std::chrono::milliseconds(3000);
  return o;
}

struct SiteVerifyCase {
  std::string name;
  int status;
  std::string body;
  bool want;
};

// The table's tests are registered as Table/SiteVerify, so they do not clash with the plain TESTs
// that use SiteVerify and the default fixture.
class SiteVerify : public ::testing::TestWithParam<SiteVerifyCase> {};

TEST_P(SiteVerify, ReadsSuccessMember) {
  const auto& c = GetParam();
  SiteVerifyStandIn provider;
  provider.Answer(c.status, c.body);
  auto opts = OptionsFor(provider);
  EXPECT_EQ(verifyHCaptchaToken("answer-token", "the secret", "203.0.113.5", opts), c.want);
  EXPECT_EQ(provider.LastPath(), "/siteverify");
  EXPECT_EQ(verifyTurnstileToken("answer-token", "the secret", "203.0.113.5", opts), c.want);
  EXPECT_EQ(provider.LastPath(), "/turnstile/v0/siteverify");
  // LastForm now holds the Turnstile post, the later of the two. The space in "the secret" also
  // shows that the value survives form encoding and decoding.
  auto form = provider.LastForm();
  EXPECT_EQ(form["secret"], std::vector<std::string>{"the secret"});
  EXPECT_EQ(form["response"], std::vector<std::string>{"answer-token"});
  EXPECT_EQ(form["remoteip"], std::vector<std::string>{"203.0.113.5"});
}

// Only a JSON boolean true in success passes. The string "true", a missing member, an array, HTML
// and an empty body must all end as false, even with status 200.
INSTANTIATE_TEST_SUITE_P(
    Table, SiteVerify,
    ::testing::Values(SiteVerifyCase{"Success", 200, R"({"success":true,"hostname":"x"})", true},
                      SiteVerifyCase{"Refused", 200, R"({"success":false,"error-codes":["invalid-input-response"]})",
                                     false},
                      SiteVerifyCase{"StringTrueIsNotTrue", 200, R"({"success":"true"})", false},
                      SiteVerifyCase{"NoMember", 200, R"({"ok":true})", false},
                      SiteVerifyCase{"NotJSON", 200, "<html>gateway</html>", false},
                      SiteVerifyCase{"ArrayBody", 200, "[true]", false},
                      SiteVerifyCase{"EmptyBody", 200, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(SiteVerify, EmptyTokenOrSecretFailsWithoutACall) {
  SiteVerifyStandIn provider;
  auto opts = OptionsFor(provider);
  EXPECT_FALSE(verifyHCaptchaToken("", "secret", "203.0.113.5", opts));
  EXPECT_FALSE(verifyTurnstileToken("token", "", "203.0.113.5", opts));
  EXPECT_EQ(provider.Calls(), 0);
}

TEST(SiteVerify, TransportFailuresAreWrongAnswers) {
  SiteVerifyStandIn provider;
  // The reply would be a success, but it comes after 2000 ms against a 200 ms timeout, so only the
  // timeout can turn it into a failure.
  provider.Answer(200, R"({"success":true})", std::chrono::milliseconds(2000));
  auto opts = OptionsFor(provider);
  opts.siteVerifyTimeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(verifyTurnstileToken("token", "secret", "203.0.113.5", opts)) << "a slow provider must not pass";

  ChallengeOptions closed;
  // Nothing is expected to listen on port 1, so this covers a refused connection instead of a slow
  // reply.
  closed.hcaptchaVerifyURL = "http://127.0.0.1:1/siteverify";
  EXPECT_FALSE(verifyHCaptchaToken("token", "secret", "203.0.113.5", closed));
}

TEST(CaptchaVerifyPath, ProviderDecides) {
  for (std::string type : {"hcaptcha", "turnstile"}) {
    SiteVerifyStandIn provider;
    auto opts = OptionsFor(provider);
    auto cfg = Config(type);
    // Captures cfg and opts by reference, so clearing SecretKey further down affects the next
    // post.
    auto post = [&](std::string token) {
      net::HttpResponse resp;
      handleChallengeVerify(Request("POST", "/_quarn/challenge/verify", {},
                                    Form({{"token", token}, {"nonce", "not-examined"}, {"redirect", "/buy"}})),
                            resp, &cfg, "203.0.113.5", opts);
      return resp;
    };
    auto ok = post("good");
    EXPECT_EQ(ok.status, 302) << type;
    EXPECT_EQ(ResponseHeader(ok, "Location"), "/buy");
    EXPECT_EQ(SetCookies(ok).size(), 1u);

    provider.Answer(200, R"({"success":false})");
    auto refused = post("bad");
    // A refusal shows the captcha page with status 200 and no cookie, so the visitor can try
    // again.
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(SetCookies(refused).empty());
    EXPECT_NE(refused.body.find("site-key-123"), std::string::npos) << "the captcha page again";
    EXPECT_NE(refused.body.find(type == "turnstile" ? "cf-turnstile" : "h-captcha"), std::string::npos);

    // Without a configured secret the provider is never asked and the answer fails.
    provider.Answer(200, R"({"success":true})");
    // The provider would say yes again, so the unchanged count shows the refusal was decided
    // without it.
    int before = provider.Calls();
    cfg.SecretKey.clear();
    auto noSecret = post("good");
    EXPECT_EQ(noSecret.status, 200) << type;
    EXPECT_TRUE(SetCookies(noSecret).empty());
    EXPECT_EQ(provider.Calls(), before);
  }
}

// An empty custom text asks for the built-in page of that format.
struct BlockCase {
  std::string name;
  std::string format;
  std::string custom;  // put in the format's custom field
  std::string contentType;
  std::string wantBody;  // empty: checked separately
};

class IPRepBlockPage : public ::testing::TestWithParam<BlockCase> {};

TEST_P(IPRepBlockPage, Formats) {
  const auto& c = GetParam();
  auto cfg = Config("js_challenge");
  cfg.IPRepBlockFormat = c.format;
  if (c.format == "json") cfg.CustomIPRepBlockJSON = c.custom;
  if (c.format == "xml") cfg.CustomIPRepBlockXML = c.custom;
  // Every other format name uses the HTML field, matching the fallback the yaml row expects.
  if (c.format != "json" && c.format != "xml") cfg.CustomIPRepBlockHTML = c.custom;
  // The forwarding headers play no part: the page names the connection's peer.
  auto req = Request("GET", "/", {{"X-Real-IP", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}});
  req.peer.address = "198.51.100.23:51234";
  net::HttpResponse resp;
  serveIPRepBlockPage(req, resp, &cfg);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(ResponseHeader(resp, "Content-Type"), c.contentType);
  EXPECT_EQ(ResponseHeader(resp, "Cache-Control"), "no-store, no-cache, must-revalidate");
  if (!c.wantBody.empty()) {
    EXPECT_EQ(resp.body, c.wantBody);
  }
  EXPECT_EQ(resp.body.find("1.2.3.4"), std::string::npos);
  EXPECT_EQ(resp.body.find("{{QUARN_IP}}"), std::string::npos);
}

// Bodies are compared byte for byte, line breaks included. CustomJSON holds the placeholder twice,
// so replacing only the first would fail. The yaml row leaves wantBody empty and gets the status,
// header and forbidden-text checks only.
INSTANTIATE_TEST_SUITE_P(
    Table, IPRepBlockPage,
    ::testing::Values(
        BlockCase{"BuiltInJSON", "json", "", "application/json; charset=utf-8",
                  "{\n  \"blocked\": true,\n  \"status\": 403,\n  \"ip\": \"198.51.100.23\",\n  \"message\": \"Access "
                  "denied: your IP address has been flagged by the Quarn threat intelligence system.\"\n}"},
        BlockCase{"CustomJSON", "json", R"({"denied":"{{QUARN_IP}}","again":"{{QUARN_IP}}"})",
                  "application/json; charset=utf-8", R"({"denied":"198.51.100.23","again":"198.51.100.23"})"},
        BlockCase{"BuiltInXML", "xml", "", "application/xml; charset=utf-8",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block>\n  <status>403</status>\n  "
                  "<blocked>true</blocked>\n  <ip>198.51.100.23</ip>\n  <message>Access denied: your IP address has "
                  "been flagged by the Quarn threat intelligence system.</message>\n</block>"},
        BlockCase{"CustomXML", "xml", "<d ip=\"{{QUARN_IP}}\"/>", "application/xml; charset=utf-8",
                  "<d ip=\"198.51.100.23\"/>"},
        BlockCase{"CustomHTML", "html", "<p>Go away {{QUARN_IP}}</p>", "text/html; charset=utf-8",
                  "<p>Go away 198.51.100.23</p>"},
        BlockCase{"UnknownFormatIsHTML", "yaml", "", "text/html; charset=utf-8", ""}),
    [](const auto& info) { return info.param.name; });

TEST(IPRepBlockPage, BuiltInHTMLPage) {
  auto withSettings = Config("js_challenge");
  // A null config must be accepted too and give the same built-in page.
  for (const engine::ChallengeConfig* cfg : std::vector<const engine::ChallengeConfig*>{nullptr, &withSettings}) {
    auto req = Request("GET", "/");
    req.peer.address = "198.51.100.23:51234";
    net::HttpResponse resp;
    serveIPRepBlockPage(req, resp, cfg);
    EXPECT_EQ(resp.status, 403);
    for (std::string_view s : {"<title>Access Denied — Quarn</title>", ">Access Denied<", "Your Access Has Been Blocked",
                               "FireHOL", "What can you do?", "Web Application Firewall", "<svg class=\"logo\""}) {
      EXPECT_NE(resp.body.find(s), std::string::npos) << s;
    }
    EXPECT_EQ(resp.body.find("198.51.100.23"), std::string::npos) << "the built-in page shows no address";
  }
}

TEST(IPRepBlockPage, IPv6PeerIsEscapedPerFormat) {
  auto cfg = Config("js_challenge");
  cfg.IPRepBlockFormat = "json";
  auto req = Request("GET", "/");
  req.peer.address = "[2001:db8::1]:443";
  net::HttpResponse resp;
  serveIPRepBlockPage(req, resp, &cfg);
  // parse throws on malformed JSON, so the body must be valid as well as hold the right address.
  // "[2001:db8::1]:443" loses both its brackets and its port.
  auto doc = nlohmann::json::parse(resp.body);
  EXPECT_EQ(doc["ip"], "2001:db8::1");
}

}  // namespace
}  // namespace quarn::agent
