/*
 * Tests the good-bot range lists at two levels: the parser alone on fixed documents, and the
 * fetcher against a loopback HTTP server whose bodies change between refreshes. The fetcher makes
 * a first refresh on a task of its own, after which the test calls Refresh itself to go through
 * success and failure. The stop token ends that task and the fetcher's destructor joins it, so the
 * stop is requested before the fetcher goes away.
 */
#include <gtest/gtest.h>

#include "agentserver/goodbot_fetcher.h"
#include "agentserver/loopback_http.h"

namespace quarn::agentserver {
namespace {

// IPv4 and IPv6 entries alternate, so the three expected ranges show both that the others are
// skipped and that the order is kept.
const std::string kThreeAndFive =
    R"({"creationTime":"x","prefixes":[{"ipv6Prefix":"2001:4860:4801:10::/64"},{"ipv4Prefix":"66.249.64.0/27"},)"
    R"({"ipv6Prefix":"2001:4860:4801:12::/64"},{"ipv4Prefix":"66.249.64.32/27"},{"ipv6Prefix":"2001:4860:4801:13::/64"},)"
    R"({"ipv6Prefix":"2001:4860:4801:14::/64"},{"ipv4Prefix":"157.55.39.0/24"},{"ipv6Prefix":"2001:4860:4801:15::/64"}]})";

TEST(GoodBotDocument, TakesNonEmptyIPv4PrefixesInOrder) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::vector<std::string> cidrs;
  };
  for (const auto& c : std::vector<Case>{
           {"3 IPv4 among 5 IPv6", kThreeAndFive, true, {"66.249.64.0/27", "66.249.64.32/27", "157.55.39.0/24"}},
           {"unchecked, duplicates kept, empty dropped",
            R"({"prefixes":[{"ipv4Prefix":"bogus"},{"ipv4Prefix":""},{"ipv4Prefix":"bogus"},{"x":1},7]})",
            true,
            {"bogus", "bogus"}},
           {"no prefixes", R"({"a":1})", true, {}},
           {"not JSON", "<html>", false, {}},
           {"cut document", R"({"prefixes":[{"ipv4Prefix":"1.2.3.0/24"})", false, {}},
       }) {
    // Only text that is not a whole JSON document is a failure. A document without prefixes gives
    // an empty list, and an element that is no object, such as 7, is passed over.
    auto got = ParseGoodBotDocument(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(*got, c.cidrs) << c.what;
    }
  }
}

TEST(GoodBotFetcher, RefreshKeepsTheLastGoodList) {
  std::string huge = R"({"prefixes":[)";
  while (huge.size() <= (2u << 20)) huge += R"({"ipv4Prefix":"10.0.0.0/8"},)";
  // Closed properly, so the document is valid JSON and can fail only for its size of just over 2
  // << 20 bytes.
  huge += R"({"ipv4Prefix":"10.0.0.0/8"}]})";
  const std::string bing = R"({"prefixes":[{"ipv4Prefix":"40.77.167.0/24"}]})";
  // Starts without bodies. The wait for two hits below lets the refresh at start make its requests
  // before bodies are set, or it could pick up one meant for a later step.
  testing::LoopbackHTTP server(std::map<std::string, std::string>{});
  GoodBotSources sources;
  sources.Sources = {{"Googlebot", server.URL("/google")}, {"Bingbot", server.URL("/bing")}};
  std::stop_source stop;
  GoodBotFetcher fetcher(stop.get_token(), sources);
  // the refresh at start: both answer 404 with a body that is no JSON
  ASSERT_TRUE(::quarn::testing::WaitUntil([&] { return server.Hits() >= 2; }));
  const std::vector<std::string> all = {"66.249.64.0/27", "66.249.64.32/27", "157.55.39.0/24", "40.77.167.0/24"};
  struct Step {
    const char* what;
    std::string google, bing;
    std::vector<std::string> cidrs;
  };
  // The steps share one fetcher, so each begins with the list the one before it left: the third
  // expects what the second brought in.
  for (const auto& s : std::vector<Step>{
           {"both fail before any success: none", "", "<html></html>", {}},
           {"both succeed, in table order", kThreeAndFive, bing, all},
           {"over 2 MiB and not JSON: the list stays", huge, "<html></html>", all},
           {"one succeeds: only its ranges", huge, bing, {"40.77.167.0/24"}},
       }) {
    server.Set("/google", s.google);
    server.Set("/bing", s.bing);
    fetcher.Refresh();
    // One source that succeeds is enough to replace the whole list, so the last step loses the
    // ranges from /google. The old list stays only when both fail.
    EXPECT_EQ(fetcher.GetCIDRs(), s.cidrs) << s.what;
  }
  stop.request_stop();
}

TEST(GoodBotFetcher, UnreachableSourceFailsAndStopEndsTheTask) {
  uint16_t port = 0;
  // Opening and closing a listener yields a port that was free a moment ago, where a connection is
  // refused at once.
  int fd = ::quarn::testing::ListenLoopback(port);
  ::close(fd);  // nothing listens there now
  GoodBotSources sources;
  sources.Sources = {{"Googlebot", "http://127.0.0.1:" + std::to_string(port) + "/"}};
  std::stop_source stop;
  auto fetcher = NewGoodBotFetcher(stop.get_token(), sources);
  fetcher->Refresh();
  EXPECT_TRUE(fetcher->GetCIDRs().empty());
  stop.request_stop();
  fetcher.reset();  // joins the task, which must not wait out the 24 hours
}

}  // namespace
}  // namespace quarn::agentserver
