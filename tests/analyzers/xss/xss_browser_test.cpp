// Headless Chromium answers the parsing questions the analyzer's contexts rest on: which
// handler attributes exist, and whether a value printed into a page runs there. Each value the
// browser runs must be caught by the analyzer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "analyzers/xss/xss_analyzer.h"
#include "analyzers/xss/xss_internal.h"
#include "common/encoding.h"
#include "engine/challenge/browser/chromium_pipe.h"
#include "support/test_support.h"

namespace quarn::analyzers {
namespace {

using quarn::testing::ChromiumPipe;

// Each test borrows one shared browser through static pointers that start out null. Suite setup
// only records how the launch went; SetUp turns a missing or failed browser into a per-test
// result, so test bodies use browser_ without checking it.
class XSSInBrowser : public ::testing::Test {
 protected:
  // One browser for the suite: starting it costs seconds.
  static void SetUpTestSuite() {
    // Leaves all three pointers null; SetUp repeats this check before it looks at browser_.
    if (::access("/usr/bin/chromium", X_OK) != 0) return;
    // The process id keeps test processes running at the same time out of each other's profile.
    profile_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("quarn-xss-chromium-" + std::to_string(::getpid())));
    // A reused process id could otherwise bring back the profile of an earlier run that never
    // reached teardown.
    std::filesystem::remove_all(*profile_);
    std::filesystem::create_directories(*profile_);
    auto browser = ChromiumPipe::Launch(profile_->string());
    if (browser) {
      // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
      browser_ = browser->release();
    } else {
      launchError_ = new std::string(browser.error().message);
    }
  }

  static void TearDownTestSuite() {
    // The browser goes before its profile directory, which it was launched on. After a failed
    // launch the pointer is null and the delete does nothing.
    delete browser_;
    browser_ = nullptr;
    if (profile_) std::filesystem::remove_all(*profile_);
    delete profile_;
    profile_ = nullptr;
    delete launchError_;
    launchError_ = nullptr;
  }

  void SetUp() override {
    QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0, "chromium is not installed (/usr/bin/chromium)");
    // A fatal assertion in SetUp keeps the test body from running, so a null browser_ is never
    // dereferenced there.
    ASSERT_NE(browser_, nullptr) << (launchError_ ? *launchError_ : std::string("chromium did not start"));
  }

  // Opens the page in a fresh tab and answers whether it called alert within a second.
  bool Runs(const std::string& page) {
    // A new tab has its own window, so __ran set by an earlier page cannot count for this one.
    auto session = browser_->NewPage();
    if (!session) {
      // Recorded as a failure besides returning false, since a caller that expects false would
      // otherwise pass without a page having been opened.
      ADD_FAILURE() << session.error().message;
      return false;
    }
    // Base64 keeps the page's own characters out of the URL syntax: the # in "&#1;" would
    // otherwise start a fragment and cut the page short.
    auto nav = browser_->Call("Page.navigate", {{"url", "data:text/html;base64," + common::Base64Encode(page)}},
                              *session);
    if (!nav) {
      ADD_FAILURE() << nav.error().message;
      return false;
    }
    // Handlers and the delayed click fire after navigation begins, so the flag is polled: 20
    // rounds of 50 ms. A page that runs nothing costs the whole wait.
    for (int i = 0; i < 20; ++i) {
      auto ran = browser_->Evaluate(*session, "window.__ran === 1");
      // A failed evaluation or a non-boolean answer counts as "not yet" and is tried again.
      if (ran && ran->is_boolean() && ran->get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static inline std::filesystem::path* profile_ = nullptr;
  static inline ChromiumPipe* browser_ = nullptr;
  static inline std::string* launchError_ = nullptr;
};

TEST_F(XSSInBrowser, HandlerTableCoversTheBrowsersHandlers) {
  auto session = browser_->NewPage();
  ASSERT_TRUE(session) << session.error().message;
  // every on* property of the interfaces whose objects carry handler attributes
  auto names = browser_->Evaluate(*session, R"JS((() => {
    const found = new Set();
    for (const name of Object.getOwnPropertyNames(window)) {
      let v;
      try { v = window[name]; } catch (e) { continue; }
      if (typeof v !== 'function' || !v.prototype) continue;
      const p = v.prototype;
      if (!(p instanceof Element) && v !== Element && v !== Window && v !== Document && !(p instanceof Document)) continue;
      for (const k of Object.getOwnPropertyNames(p)) if (/^on[a-z]+$/.test(k)) found.add(k);
    }
    return [...found].sort();
  })())JS");
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_TRUE(names->is_array());
  // Guards the loop below, which would pass on an empty list without checking anything.
  EXPECT_GT(names->size(), 100u);
  // The comparison goes one way: a handler the browser has and the analyzer lacks fails, while
  // extra names in the analyzer's table go unnoticed.
  for (const auto& n : *names) EXPECT_TRUE(xssIsKnownHandler(n.get<std::string>())) << n;
}

TEST_F(XSSInBrowser, ValuesThatRunInAPageAreCaught) {
  // Replaces alert before the body is parsed, so a call sets the flag Runs polls instead of
  // opening a dialog.
  const std::string head = "<!DOCTYPE html><html><head><script>window.alert = () => { window.__ran = 1; };</script>"
                           "</head><body>";
  // the value printed as text, inside a quoted attribute, and as a link's address
  auto content = [&](const std::string& v) { return head + "<p>before " + v + " after</p><a href=\"/x\">next</a>"; };
  // The empty "data:," image fails to load, which fires an injected handler: the value `"
  // onerror="alert(1)` yields `alt="" onerror="alert(1)"`.
  auto attribute = [&](const std::string& v) { return head + "<img src=\"data:,\" alt=\"" + v + "\">"; };
  // A script address runs only when followed, so the page clicks its own link after 20 ms, well
  // within the polling time.
  auto link = [&](const std::string& v) {
    return head + "<a id=l href=\"" + v + "\">go</a><script>setTimeout(() => document.getElementById('l').click(), 20)"
                  "</script>";
  };
  // The browser gets the whole page, the analyzer the bare value, so both fields must be built
  // from the same text.
  struct Case {
    const char* what;
    std::string page;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"a body tag inside the page lends the page's body its handler", content("<body onload=alert(1)>"),
       "<body onload=alert(1)>"},
      {"the page's markup closes a tag the value leaves open", content("<svg onload=alert(1)"), "<svg onload=alert(1)"},
      {"the page's markup closes a tag the value leaves open", content("<img src=x onerror=alert(1)//"),
       "<img src=x onerror=alert(1)//"},
      {"noscript content is text when scripts run",
       content("<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">"),
       "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">"},
      {"a value closing its attribute's quotes", attribute("\" onerror=\"alert(1)"), "\" onerror=\"alert(1)"},
      {"a leading control before the scheme", link("&#1;javascript:alert(1)"), "&#1;javascript:alert(1)"},
      {"a tab inside the scheme", link("java&#x09;script:alert(1)"), "java&#x09;script:alert(1)"},
      {"a named reference for the colon", link("javascript&colon;alert(1)"), "javascript&colon;alert(1)"},
      {"a bare script address", link("javascript:alert(1)"), "javascript:alert(1)"},
  };
  XSSSemanticPolicy shipped;  // the built-in rules document's thresholds
  shipped.BlockThreshold = 3.8;
  shipped.SoftThreshold = 2.2;
  for (const auto& c : cases) {
    // Shows first that the value is a live attack in its context; the analyzer's verdict on it is
    // checked next.
    EXPECT_TRUE(Runs(c.page)) << c.what << ": the browser did not run " << c.value;
    EXPECT_TRUE(AnalyzeXSSSemantic(c.value, "GET", "/", "", &shipped).Soft) << c.what << ": " << c.value;
  }
  // and what it does not run: a control inside the scheme, a link that only says javascript
  EXPECT_FALSE(Runs(link("java&#1;script:alert(1)")));
  // This address does execute, but it never calls alert, which is all that Runs detects.
  EXPECT_FALSE(Runs(link("javascript:void(0)")));
}

}  // namespace
}  // namespace quarn::analyzers
