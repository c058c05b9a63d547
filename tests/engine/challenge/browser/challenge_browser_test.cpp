// Headless Chromium loads the challenge pages from a loopback server, runs their scripts,
// clicks the puzzle, and posts back what the server-side checks must accept.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/challenge/browser/chromium_pipe.h"
#include "engine/challenge/browser/loopback_server.h"
#include "common/encoding.h"
#include "common/url.h"
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/js_proof.h"
#include "support/test_support.h"

namespace quarn::engine {
namespace {

using quarn::testing::ChromiumPipe;
using quarn::testing::HttpRequest;
using quarn::testing::HttpResponse;
using quarn::testing::LoopbackServer;

constexpr std::string_view kSecret = "browser-test-secret";
// Holds a query, an ampersand, both kinds of quotes and angle brackets, so it comes back unchanged
// only if the page escapes it properly in markup and script and the form encodes it.
constexpr std::string_view kReturnPath = R"(/shop/item?id=7&q="<b>'x)";

using Form = std::map<std::string, std::string>;

// The page the browser is given and the form it posts back.
class ChallengeSite {
 public:
  // The page function is called anew for each matching GET, so a reload gets a freshly built page.
  explicit ChallengeSite(std::function<std::string()> page)
      : page_(std::move(page)), server_([this](const HttpRequest& r) { return handle(r); }) {}

  bool ok() const { return server_.ok(); }
  std::string URL(const std::string& path) const { return server_.URL(path); }

  // Gives back a copy of the form, or nullopt when the limit passes. The predicate also covers a
  // post that arrived before the wait began, whose notification nobody heard.
  std::optional<Form> WaitForPost(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return posted_.has_value(); });
    return posted_;
  }

 private:
  HttpResponse handle(const HttpRequest& r) {
    // Compares only the start of the target, so the tests can use different paths below /challenge
    // for the same handler.
    if (r.method == "GET" && r.target.rfind("/challenge", 0) == 0) return {200, "text/html; charset=utf-8", page_()};
    if (r.method == "POST" && r.target == kChallengeVerifyPath) {
      auto parsed = common::ParseQuery(r.body);
      Form form;
      // Only the first value of a repeated field is kept.
      for (const auto& [k, v] : parsed.values) form[k] = v.empty() ? "" : v.front();
      std::lock_guard lock(mu_);
      // A later post replaces an earlier one, so the waiter sees the latest form.
      posted_ = std::move(form);
      cv_.notify_all();
      return {200, "text/html; charset=utf-8", "<!DOCTYPE html><p>received</p>"};
    }
    return {404, "text/plain", "not found"};
  }

  std::function<std::string()> page_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Form> posted_;
  // Declared last so that it is built after, and destroyed before, the members its handler uses.
  LoopbackServer server_;
};

class ChallengeInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0,
                       "chromium is not installed (/usr/bin/chromium); scripts/bootstrap installs it");
    // Each test gets a profile directory of its own, so no cookies or cached pages carry over and
    // parallel runs do not share one.
    profile_ = std::filesystem::temp_directory_path() / ("quarn-chromium-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    auto browser = ChromiumPipe::Launch(profile_.string());
    ASSERT_TRUE(browser) << browser.error().message;
    browser_ = std::move(*browser);
    auto session = browser_->NewPage();
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
  }

  void TearDown() override {
    // The browser object is released first, so that its profile directory is not deleted while it
    // still exists.
    browser_.reset();
    // The path is still empty when SetUp stopped before choosing it.
    if (!profile_.empty()) std::filesystem::remove_all(profile_);
  }

  void Open(const std::string& url) {
    auto nav = browser_->Call("Page.navigate", {{"url", url}}, session_);
    ASSERT_TRUE(nav) << nav.error().message;
    // Up to 300 polls with 50 ms between them, about 15 seconds plus the time of the calls. An
    // evaluation that fails counts as not ready yet and is simply tried again.
    for (int i = 0; i < 300; ++i) {
      auto state = browser_->Evaluate(session_, "document.readyState");
      if (state && *state == "complete") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "page did not finish loading: " << url;
  }

  void ClickSelector(const std::string& selector) {
    // Dumping the selector as JSON yields a quoted script string, which matters because selectors
    // such as .cell[data-idx="3"] contain quotes themselves. The element is scrolled into view
    // before it is measured, since the rectangle is relative to the viewport. The click goes to
    // its centre: left 10 and width 40 give x = 30.
    auto rect = browser_->Evaluate(
        session_, "(function(){var e=document.querySelector(" + nlohmann::json(selector).dump() +
                      ");e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                      "return {x:r.left+r.width/2,y:r.top+r.height/2};})()");
    ASSERT_TRUE(rect) << rect.error().message;
    auto clicked = browser_->Click(session_, (*rect)["x"].get<double>(), (*rect)["y"].get<double>());
    ASSERT_TRUE(clicked) << clicked.error().message;
  }

  std::filesystem::path profile_;
  std::unique_ptr<ChromiumPipe> browser_;
  std::string session_;
};

TEST_F(ChallengeInBrowser, JavaScriptPagePostsAProofTheServerAccepts) {
  ChallengeSite site([] {
    auto nonce = GenerateChallengeNonce(kSecret);
    return nonce ? BuildJSChallengePage(kReturnPath, *nonce) : std::string("no nonce");
  });
  ASSERT_TRUE(site.ok());
  Open(site.URL("/challenge/js"));
  auto form = site.WaitForPost(std::chrono::seconds(60));
  ASSERT_TRUE(form) << "the page never posted its token";
  // Indexing the map yields an empty string for a field that was not posted, so a missing one
  // shows up as a failed check below.
  const std::string token = (*form)["token"];
  const std::string hless = (*form)["hless"];
  EXPECT_EQ((*form)["redirect"], kReturnPath);
  // The token is a nonce, a pipe and a Base64 proof. Without the pipe the cuts below would make no
  // sense, so the test stops here.
  ASSERT_NE(token.find('|'), std::string::npos) << token;
  // The nonce is checked alone first, which tells a damaged nonce from a proof that is refused.
  EXPECT_TRUE(ValidateChallengeNonce(kSecret, token.substr(0, token.find('|'))));
  EXPECT_TRUE(ValidateJSChallengeToken(kSecret, token, hless)) << token << " hless=" << hless;
  auto proof = common::Base64Decode(token.substr(token.find('|') + 1));
  ASSERT_TRUE(proof);
  ::testing::Test::RecordProperty("proof", *proof);
  std::cout << "[ browser ] hless=" << hless << " proof=" << *proof << "\n";
  // The same proof with the flag flipped is refused.
  EXPECT_FALSE(ValidateJSChallengeToken(kSecret, token, hless == "1" ? "0" : "1"));
}

// The fragment replaces the placeholder inside foreign markup and must still run its script there
// and post a token and flag that pass the same check as those of the full page.
TEST_F(ChallengeInBrowser, InjectedFragmentWorksInsideTheOperatorsPage) {
  const std::string custom =
      "<!DOCTYPE html><html><head><title>Mine</title></head><body><h1>My shop checks you</h1>"
      "<div>{{QUARN_INJECT}}</div></body></html>";
  ChallengeSite site([&] {
    auto nonce = GenerateChallengeNonce(kSecret);
    return InjectCustomPage(custom, kChallengeInjectPlaceholder, BuildJSChallengeInject(kReturnPath, *nonce));
  });
  ASSERT_TRUE(site.ok());
  Open(site.URL("/challenge/custom"));
  auto form = site.WaitForPost(std::chrono::seconds(60));
  ASSERT_TRUE(form);
  EXPECT_TRUE(ValidateJSChallengeToken(kSecret, (*form)["token"], (*form)["hless"]));
}

struct PageCell {
  int idx;
  std::string element;
  std::string fill;
  std::string points;
};

// The cells a person picks: those drawn in the colour and shape the instruction names.
std::vector<int> solve(const nlohmann::json& page) {
  const std::string label = page["label"];
  // The label is split at its first blank: the part before it is the colour name, all the rest the
  // shape.
  const std::string colorName = label.substr(0, label.find(' '));
  const std::string shapeLabel = label.substr(label.find(' ') + 1);
  // Stays empty when the colour is not in kPuzzleColors; cells with a real fill then do not match,
  // and the caller stops on the empty result.
  std::string fill;
  for (const auto& c : kPuzzleColors) {
    if (c.Name == colorName) fill = c.Fill;
  }
  std::vector<int> out;
  for (const auto& cell : page["cells"]) {
    const std::string element = cell["element"];
    const std::string points = cell["points"];
    // Circles and squares are told by their element, triangles by their exact points, and whatever
    // remains counts as stars. If the page draws its triangles with other points, this string has
    // to change with it.
    std::string shape = element == "circle" ? "circles"
                        : element == "rect" ? "squares"
                        : points == "30,6 54,54 6,54" ? "triangles"
                                                     : "stars";
    if (cell["fill"] == fill && shape == shapeLabel) out.push_back(cell["idx"].get<int>());
  }
  return out;
}

// The unary plus turns the index into a number, as get<int> needs. Circles and squares have no
// points attribute, and the empty string stands in for the null that solve could not convert to a
// string.
constexpr std::string_view kReadPuzzle = R"js((function(){
var cells=[].map.call(document.querySelectorAll(".cell"),function(c){
var el=c.querySelector("svg").firstElementChild;
return {idx:+c.getAttribute("data-idx"),element:el.tagName,fill:el.getAttribute("fill"),points:el.getAttribute("points")||""};});
return {label:document.querySelector(".ins b").textContent,cells:cells};})())js";

struct PuzzleRun {
  std::string name;
  bool adaptive;
  // When false, the test picks one cell too many and expects the server-side check to refuse the
  // answer.
  bool answerRight;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PuzzleInBrowser : public ChallengeInBrowser, public ::testing::WithParamInterface<PuzzleRun> {};

TEST_P(PuzzleInBrowser, ClickingTheCellsPostsTheAnswer) {
  ChallengeSite site([&] {
    auto page = GetParam().adaptive ? BuildAdaptiveClickChallengePage(kSecret, kReturnPath, "")
                                    : BuildClickChallengePage(kSecret, kReturnPath, "");
    return page ? *page : std::string("no page");
  });
  ASSERT_TRUE(site.ok());
  Open(site.URL("/challenge/puzzle"));
  auto shown = browser_->Evaluate(session_, std::string(kReadPuzzle));
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ((*shown)["cells"].size(), 9u);
  auto targets = solve(*shown);
  ASSERT_FALSE(targets.empty()) << shown->dump();

  std::vector<int> picks = targets;
  if (!GetParam().answerRight) {
    // Adds the lowest cell that is not a target. With targets 0, 1 and 4 that is cell 2, and picks
    // becomes 0, 1, 4, 2.
    for (int c = 0; c < 9; ++c) {
      if (std::find(targets.begin(), targets.end(), c) == targets.end()) {
        picks.push_back(c);
        break;
      }
    }
  }
  // A cell clicked twice is deselected again.
  int decoy = picks.back() == 0 ? 1 : 0;
  // The decoy can itself be a pick, as with picks 0 and 4, where it is 0; the double click is then
  // left out.
  bool decoyIsPick = std::find(picks.begin(), picks.end(), decoy) != picks.end();
  if (!decoyIsPick) {
    ClickSelector(".cell[data-idx=\"" + std::to_string(decoy) + "\"]");
    ClickSelector(".cell[data-idx=\"" + std::to_string(decoy) + "\"]");
  }
  // Clicks run from the last pick to the first, so the order of clicking differs from the
  // ascending order the posted field must have.
  for (auto it = picks.rbegin(); it != picks.rend(); ++it) {
    ClickSelector(".cell[data-idx=\"" + std::to_string(*it) + "\"]");
  }
  auto selected = browser_->Evaluate(session_, "document.querySelectorAll('.cell.sel').length");
  ASSERT_TRUE(selected);
  // Also proves that the decoy was deselected, since it would otherwise raise the count by one.
  EXPECT_EQ(selected->get<size_t>(), picks.size());
  ClickSelector("#sb");

  auto form = site.WaitForPost(std::chrono::seconds(60));
  ASSERT_TRUE(form) << "the puzzle form was never posted";
  // The extra cell was appended at the end, so the picks are sorted before the expected text is
  // built: 0, 1, 4, 2 becomes "0,1,2,4".
  std::sort(picks.begin(), picks.end());
  std::string want;
  for (int c : picks) want += (want.empty() ? "" : ",") + std::to_string(c);
  EXPECT_EQ((*form)["clicked"], want);
  EXPECT_EQ((*form)["redirect"], kReturnPath);
  EXPECT_EQ((*form)["ct"], GetParam().adaptive ? "adaptive" : "");
  // The check gets only posted fields and the secret. The run with an extra cell shows that
  // containing all the targets is not enough.
  EXPECT_EQ(ValidateClickPuzzleToken(kSecret, (*form)["token"], (*form)["sig"], (*form)["clicked"]),
            GetParam().answerRight);
}

INSTANTIATE_TEST_SUITE_P(Runs, PuzzleInBrowser,
                         ::testing::Values(PuzzleRun{"solved", false, true}, PuzzleRun{"adaptiveSolved", true, true},
                                           PuzzleRun{"oneCellTooMany", false, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarn::engine
