// A loopback site behind the challenge: headless Chromium must get through the JavaScript check
// on its own and come back with the clearance cookie; curl posting the nonce without running
// the page must not.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_test_util.h"
#include "engine/challenge/challenge_pages.h"
#include "net/http_server.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using namespace quarn::agent::testing;

// The inline proxy in miniature: the gate, the verify path, and an application page behind them.
class ProtectedSite {
 public:
  explicit ProtectedSite(engine::ChallengeConfig cfg)
      : cfg_(std::move(cfg)),
        server_({}, net::MakeAsync([this](net::HttpRequest& req, net::HttpResponse& resp) { handle(req, resp); })) {
    auto st = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    server_.Start();
  }
  ~ProtectedSite() { server_.Stop(); }

  std::string URL(std::string_view target) const { return "http://" + server_.BoundAddress() + std::string(target); }

  int Clearances() const { return clearances_; }
  int AppRequestsWithCookie() const { return appWithCookie_; }
  int Challenges() const { return challenges_; }

 private:
  void handle(net::HttpRequest& req, net::HttpResponse& resp) {
    const std::string clientIP = ClientIPFromRequest(req.peer.address, req.headers, {});
    if (req.method == "POST" && req.Path() == engine::kChallengeVerifyPath) {
      handleChallengeVerify(req, resp, &cfg_, clientIP);
      if (!SetCookies(resp).empty()) ++clearances_;
      return;
    }
    if (serveChallengeIfNeeded(req, resp, &cfg_, clientIP, false, nullptr)) {
      ++challenges_;
      return;
    }
    if (hasValidChallengeCookie(req, cfg_, clientIP)) ++appWithCookie_;
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = "<!DOCTYPE html><html><body><p id=\"app\">application page " + req.target + "</p></body></html>";
  }

  engine::ChallengeConfig cfg_;
  std::atomic<int> clearances_{0};
  std::atomic<int> appWithCookie_{0};
  std::atomic<int> challenges_{0};
  net::HttpServer server_;
};

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

TEST(ChallengeInBrowser, ChromiumPassesTheJavaScriptCheckAndGetsTheCookie) {
  QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0, "chromium (/usr/bin/chromium)");
  ProtectedSite site(Config("js_challenge"));
  quarn::testing::TempDir profile("challenge-chromium");
  // No DevTools connection: an automation-controlled browser is rightly escalated to the
  // puzzle, so the page is run the way a person's browser runs it. The virtual-time budget
  // lets the page's timer fire, the form post and the redirect finish before the DOM is dumped.
  const std::string cmd =
      "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      Quote(profile.str()) + " --virtual-time-budget=15000 --dump-dom " + Quote(site.URL("/shop?id=1")) +
      " 2>/dev/null";
  auto run = quarn::testing::RunCommand(cmd);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("application page /shop?id=1"), std::string::npos) << run.output.substr(0, 2000);
  EXPECT_EQ(site.Challenges(), 1);
  EXPECT_EQ(site.Clearances(), 1);
  EXPECT_EQ(site.AppRequestsWithCookie(), 1) << "the redirect must carry the clearance cookie";
}

std::string NonceFromPage(const std::string& page) {
  const std::string marker = "var t=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

TEST(ChallengeInBrowser, CurlPostingTheNonceGetsNoCookie) {
  QUARN_REQUIRE_PEER(::access("/usr/bin/curl", X_OK) == 0, "curl (/usr/bin/curl)");
  ProtectedSite site(Config("js_challenge"));
  auto page = quarn::testing::RunCommand("curl -sS --max-time 10 -H 'Accept: text/html' " + Quote(site.URL("/")));
  ASSERT_EQ(page.status, 0);
  const std::string nonce = NonceFromPage(page.output);
  ASSERT_FALSE(nonce.empty()) << page.output.substr(0, 500);
  ASSERT_TRUE(engine::ValidateChallengeNonce(kSecret, nonce));

  // What a script might post without running the page: the nonce alone, with an invented proof,
  // or with a proof missing its signals part.
  const std::vector<std::string> tokens{
      nonce, nonce + "|", nonce + "|" + common::Base64Encode("anything"),
      nonce + "|" + common::Base64Encode(nonce + ":" + std::to_string(engine::UnixSeconds({}) * 1000))};
  for (const auto& token : tokens) {
    auto post = quarn::testing::RunCommand(
        "curl -sS -i --max-time 10 --data-urlencode " + Quote("token=" + token) + " --data-urlencode hless=0 " +
        "--data-urlencode redirect=/ " + Quote(site.URL("/_quarn/challenge/verify")));
    ASSERT_EQ(post.status, 0) << post.output;
    EXPECT_EQ(post.output.find("_quarn_ch"), std::string::npos) << token;
    EXPECT_NE(post.output.find("name=\"hless\""), std::string::npos) << "the JavaScript page again: " << token;
  }
  EXPECT_EQ(site.Clearances(), 0);
}

}  // namespace
}  // namespace quarn::agent
