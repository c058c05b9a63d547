// A loopback site behind the challenge: headless Chromium must get through the JavaScript check
// on its own and come back with the clearance cookie; curl posting the nonce without running
// the page must not.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_test_util.h"
#include "engine/challenge/browser/chromium_pipe.h"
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
  std::vector<std::string> ClearedTargets() {
    std::lock_guard lock(mu_);
    return clearedTargets_;
  }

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
    if (hasValidChallengeCookie(req, cfg_, clientIP)) {
      std::lock_guard lock(mu_);
      clearedTargets_.push_back(req.target);
      ++appWithCookie_;
    }
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = "<!DOCTYPE html><html><body><p id=\"app\">application page " + req.target + "</p></body></html>";
  }

  engine::ChallengeConfig cfg_;
  std::atomic<int> clearances_{0};
  std::atomic<int> appWithCookie_{0};
  std::atomic<int> challenges_{0};
  std::mutex mu_;
  std::vector<std::string> clearedTargets_;
  net::HttpServer server_;
};

std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Runs headless Chromium on one address in a process group of its own, without any DevTools
// connection: an automation-controlled browser is rightly escalated to the puzzle, so the page
// is run the way a person's browser runs it.
class PlainChromium {
 public:
  PlainChromium(const std::string& profileDir, const std::string& url) {
    const std::vector<std::string> args = {
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profileDir, url};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, (profileDir + "/stderr.log").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  ~PlainChromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ChallengeInBrowser, ChromiumPassesTheJavaScriptCheckAndGetsTheCookie) {
  QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0, "chromium (/usr/bin/chromium)");
  ProtectedSite site(Config("js_challenge"));
  quarn::testing::TempDir profile("challenge-chromium");
  {
    PlainChromium browser(profile.str(), site.URL("/shop?id=1"));
    ASSERT_TRUE(browser.started());
    // The page waits a moment before it posts; the loop ends as soon as the cleared request lands.
    for (int i = 0; i < 450 && site.AppRequestsWithCookie() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(site.Challenges(), 1);
  EXPECT_EQ(site.Clearances(), 1);
  // The redirect back carries the cookie (and so may the browser's icon fetch after it).
  auto cleared = site.ClearedTargets();
  ASSERT_FALSE(cleared.empty()) << quarn::testing::ReadFile(profile.path() / "stderr.log");
  EXPECT_EQ(cleared.front(), "/shop?id=1");
}

// Driven over DevTools the browser reports itself as automated (navigator.webdriver), so the
// same page escalates it to the click puzzle instead of a clearance.
TEST(ChallengeInBrowser, AutomatedChromiumIsEscalatedToThePuzzle) {
  QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0, "chromium (/usr/bin/chromium)");
  ProtectedSite site(Config("js_challenge"));
  quarn::testing::TempDir profile("challenge-chromium-devtools");
  auto browser = quarn::testing::ChromiumPipe::Launch(profile.str());
  ASSERT_TRUE(browser) << browser.error().message;
  auto session = (*browser)->NewPage();
  ASSERT_TRUE(session) << session.error().message;
  auto nav = (*browser)->Call("Page.navigate", {{"url", site.URL("/account")}}, *session);
  ASSERT_TRUE(nav) << nav.error().message;
  // The page posts after its checks; wait until the puzzle from the verify path is shown.
  bool puzzleShown = false;
  for (int i = 0; i < 300 && !puzzleShown; ++i) {
    auto cells = (*browser)->Evaluate(*session, "document.querySelectorAll('.cell').length");
    puzzleShown = cells && cells->is_number() && cells->get<int>() == engine::kPuzzleCells;
    if (!puzzleShown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(puzzleShown) << "no puzzle after the JavaScript check";
  auto redirect = (*browser)->Evaluate(*session, "document.querySelector('input[name=redirect]').value");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(*redirect, "/account");
  EXPECT_EQ(site.Clearances(), 0);
  EXPECT_EQ(site.AppRequestsWithCookie(), 0);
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
