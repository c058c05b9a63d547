// The rule-engine stage with Debian's OWASP Core Rule Set.
#include "waf/rule_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "common/log.h"
#include "support/test_support.h"

namespace quarn::waf {
namespace {

const char* kSetup = "/etc/modsecurity/crs/crs-setup.conf";
const char* kRules = "/usr/share/modsecurity-crs/rules/*.conf";

bool haveCRS() { return std::filesystem::exists(kSetup) && std::filesystem::exists("/usr/share/modsecurity-crs/rules"); }

// Integer division drops the last three digits of a rule number, so 942100 falls in family 942 and
// 200002 in 200.
std::set<int64_t> families(const std::vector<int64_t>& ids) {
  std::set<int64_t> f;
  for (auto id : ids) f.insert(id / 1000);
  return f;
}

// The engine is loaded once and shared by all tests of this fixture. Where the rule set is absent
// both pointers stay null, and SetUp checks for that before a test body can use them.
class CRSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveCRS()) return;
    std::string logged;
    // The sink writes to a local string by reference, so it has to be removed before this function
    // returns.
    log::SetSink([&](std::string_view l) { logged += l; });
    auto w = NewWAF({kSetup, kRules, 0, 0, 0, ""});
    log::SetSink(nullptr);
    ASSERT_TRUE(w) << w.error().message;
    waf = new std::shared_ptr<WAF>(*w);
    loadLog = new std::string(logged);
  }
  static void TearDownTestSuite() {
    delete waf;
    delete loadLog;
  }
  void SetUp() override { QUARN_REQUIRE_PEER(haveCRS(), "Debian modsecurity-crs is not installed"); }

  // Makes a new analyzer over the shared engine for each request. A failed analysis is recorded as
  // a test failure and yields an empty list, so the calling test can go on.
  std::vector<int64_t> judge(domain::IncomingRequest req) {
    auto a = NewRuleEngineAnalyzer(*waf);
    auto ids = a->Analyze({}, req);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids ? *ids : std::vector<int64_t>{};
  }

  static std::shared_ptr<WAF>* waf;
  static std::string* loadLog;
};
std::shared_ptr<WAF>* CRSTest::waf = nullptr;
std::string* CRSTest::loadLog = nullptr;

// Sends the headers of an ordinary browser, because the rule set also has rules for missing ones
// and these would blur the benign case.
domain::IncomingRequest get(std::string uri) {
  domain::IncomingRequest r;
  r.Method = "GET";
  r.URI = std::move(uri);
  r.RemoteAddr = "192.0.2.10:40000";
  r.Host = "shop.example";
  r.Headers = {{"User-Agent", {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}},
               {"Accept", {"text/html,application/xhtml+xml"}},
               {"Accept-Language", {"en-US,en;q=0.5"}}};
  return r;
}

TEST_F(CRSTest, LoadsSetupAndRuleFiles) {
  size_t files = 0;
  // Counts only .conf files, since the rules directory also holds data files that the glob does
  // not load.
  for (auto& e : std::filesystem::directory_iterator("/usr/share/modsecurity-crs/rules"))
    files += e.path().extension() == ".conf";
  EXPECT_EQ((*waf)->LoadedSources(), (std::vector<std::string>{"crs-setup", "rules (" + std::to_string(files) + " files)"}));
  EXPECT_NE(loadLog->find("waf CRS loaded"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((*waf)->DataDir().c_str(), &st), 0);
  // The mask removes the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CRSTest, AttacksMatchTheirFamiliesBenignDoesNot) {
  auto sqli = judge(get("/item?id=1%27%20OR%201%3D1--"));
  EXPECT_TRUE(families(sqli).count(942)) << ::testing::PrintToString(sqli);
  auto xss = judge(get("/search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"));
  EXPECT_TRUE(families(xss).count(941));
  auto lfi = judge(get("/view?file=../../../../etc/passwd"));
  EXPECT_TRUE(families(lfi).count(930));
  auto benign = judge(get("/products/42?color=blue&size=m"));
  // Family 901 sets up the rule set's variables and 200 belongs to the base rules, so either may
  // appear for a harmless request.
  for (auto f : families(benign)) EXPECT_TRUE(f == 901 || f == 200) << ::testing::PrintToString(benign);

  // JSON bodies are parsed, so an attack inside a field is seen
  domain::IncomingRequest post = get("/api/orders");
  post.Method = "POST";
  post.Headers["Content-Type"] = {"application/json"};
  post.Body = R"({"note":"1' UNION SELECT password FROM users--"})";
  EXPECT_TRUE(families(judge(post)).count(942));
  // a body that does not parse is recorded by the base rule 200002
  post.Body = R"({"note":)";
  auto broken = judge(post);
  EXPECT_NE(std::find(broken.begin(), broken.end(), 200002), broken.end()) << ::testing::PrintToString(broken);
}

TEST_F(CRSTest, ConcurrentTransactionsOnOneEngine) {
  // The reference result is taken before any thread starts. Eight threads with an analyzer each
  // then make 160 calls on the one engine, and the comparison covers the order of the rule numbers
  // too.
  auto want = judge(get("/item?id=1%27%20OR%201%3D1--"));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      auto a = NewRuleEngineAnalyzer(*waf);
      for (int i = 0; i < 20; ++i) {
        auto got = a->Analyze({}, get("/item?id=1%27%20OR%201%3D1--"));
        if (!got || *got != want) mismatches++;
      }
    });
  // The threads hold references to want and mismatches, so they must be joined before the count is
  // read and the locals go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RuleEngine, BaselineWithoutFilesAndErrors) {
  std::string logged;
  log::SetSink([&](std::string_view l) { logged += l; });
  quarn::testing::TempDir dir("waf");
  auto w = NewWAF({"", "", 0, 0, 0, dir.str() + "/data"});
  log::SetSink(nullptr);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE((*w)->LoadedSources().empty());
  EXPECT_NE(logged.find("waf running with no CRS rule files (detection-only baseline only)"), std::string::npos);
  // A setup path that does not exist and a glob that matches nothing are not errors; the engine is
  // still created.
  EXPECT_TRUE(NewWAF({"/nonexistent/setup.conf", dir.str() + "/none/*.conf", 0, 0, 0, ""}));

  // The two rules differ only in log and nolog, so the result shows the effect of that action
  // alone.
  quarn::testing::WriteFile(dir.path() / "rules/a.conf", "SecRule ARGS \"@contains boom\" \"id:1001,phase:2,pass,log\"\n"
                                                          "SecRule ARGS \"@contains boom\" \"id:1002,phase:2,pass,nolog\"\n");
  auto custom = NewWAF({"", dir.str() + "/rules/*.conf", 0, 0, 0, ""});
  ASSERT_TRUE(custom);
  auto ids = NewRuleEngineAnalyzer(*custom)->Analyze({}, get("/?x=boom"));
  ASSERT_TRUE(ids);
  // the engine reports the rules that log; a nolog rule matches silently
  EXPECT_EQ(*ids, (std::vector<int64_t>{1001}));

  quarn::testing::WriteFile(dir.path() / "bad/b.conf", "SecNoSuchDirective On\n");
  // A file that is found but contains an unknown directive does make creation fail, unlike the
  // absent files above.
  auto bad = NewWAF({"", dir.str() + "/bad/*.conf", 0, 0, 0, ""});
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(bad.error().message.rfind("create WAF engine: ", 0), 0u);
}

// The brackets of an IPv6 address are kept. A missing port and one that is not a number both give
// 0, and in the second case the text after the colon is still cut off the host.
TEST(RuleEngine, ParseRemoteAddr) {
  struct Case {
    const char* in;
    const char* addr;
    int port;
  } cases[] = {{"10.0.0.1:5555", "10.0.0.1", 5555}, {"[::1]:443", "[::1]", 443}, {"10.0.0.1", "10.0.0.1", 0},
               {"host:abc", "host", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseRemoteAddr(c.in), std::make_pair(std::string(c.addr), c.port)) << c.in;
}

}  // namespace
}  // namespace quarn::waf
