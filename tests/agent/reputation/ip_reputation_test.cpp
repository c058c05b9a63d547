/*
 * Checks how lists of networks become sorted, merged IPv4 ranges and how the two address checkers
 * use them when sources fail. A loopback server plays the publishers: a test sets the answer for a
 * path, has the checker fetch it, then asks about addresses. Most checkers are built with their
 * background task off, so load() or refresh() runs exactly where the test calls it. The log sink
 * is shared by the process, so a test that sets one takes it away again before it ends.
 */
#include "agent/reputation/ip_reputation.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "common/log.h"
#include "net/http_server.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;

std::string ipText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

TEST(Netset, ParseAndMerge) {
  auto r = parseNetset("# comment\n\n10.0.0.0/8\n 10.1.0.0/16 \n11.0.0.0/8\n192.0.2.1\n2001:db8::/32\nnot-an-ip\n200.1.1.0/24\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ipRange>{{*parseIPv4Fast("10.0.0.0"), *parseIPv4Fast("11.255.255.255")},
                                      {*parseIPv4Fast("192.0.2.1"), *parseIPv4Fast("192.0.2.1")},
                                      {*parseIPv4Fast("200.1.1.0"), *parseIPv4Fast("200.1.1.255")}}));
  EXPECT_FALSE(parseNetset(std::string(70'000, '1')));  // a line too long fails the list
  EXPECT_EQ(*parseCIDRRange("::ffff:10.0.0.0/104"), (ipRange{*parseIPv4Fast("10.0.0.0"), *parseIPv4Fast("10.255.255.255")}));
  // The widest network is an edge case for the mask arithmetic, since shifting a 32-bit value by
  // 32 is undefined in C++.
  EXPECT_EQ(*parseCIDRRange("0.0.0.0/0"), (ipRange{0, 0xffffffffu}));
  for (const char* bad : {"1.2.3", "1.2.3.4:80", "256.0.0.1", "::1", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(parseIPv4Fast(bad)) << bad;
  EXPECT_EQ(*parseIPv4Fast("010.001.000.009"), *parseIPv4Fast("10.1.0.9"));  // leading zeros allowed here
}

TEST(Netset, MergeAgreesWithIprange) {
  // iprange --version exits 1; look for the program instead
  QUARN_REQUIRE_PEER(RunCommand("command -v iprange").status == 0, "iprange is not installed");
  // A fixed seed gives the same list on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    uint32_t base = rng();
    int prefix = 8 + static_cast<int>(rng() % 25);
    text += ipText(base) + "/" + std::to_string(prefix) + "\n";
  }
  TempDir dir("iprange");
  quarn::testing::WriteFile(dir.path() / "set.netset", text);
  auto ranges = parseNetset(text);
  ASSERT_TRUE(ranges);
  std::string ours;
  for (const auto& r : *ranges) ours += ipText(r.start) + "-" + ipText(r.end) + "\n";
  auto theirs = RunCommand("iprange --print-ranges " + dir.str() + "/set.netset");
  // iprange prints single addresses without a range
  std::string norm;
  size_t i = 0;
  while (i < theirs.output.size()) {
    size_t nl = theirs.output.find('\n', i);
    std::string line = theirs.output.substr(i, nl - i);
    i = nl + 1;
    if (line.find('-') == std::string::npos) line += "-" + line;
    norm += line + "\n";
  }
  EXPECT_EQ(ours, norm);
}

// A loopback server whose answers the test sets per path.
class ListServer {
 public:
  ListServer() : server_(net::ServerOptions{.threads = 2}, net::MakeAsync([this](net::HttpRequest& req, net::HttpResponse& resp) {
                   std::lock_guard lock(mu_);
                   auto it = answers_.find(std::string(req.Path()));
                   // A path without an answer gets 404 and returns before the User-Agent is
                   // stored, so LastUA speaks only of requests for known paths.
                   if (it == answers_.end()) {
                     resp.status = 404;
                     return;
                   }
                   resp.status = it->second.first;
                   resp.body = it->second.second;
                   lastUA_ = std::string(req.Header("User-Agent"));
                 })) {
    EXPECT_TRUE(server_.ListenTCP("127.0.0.1:0"));
    server_.Start();
  }
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::string URL(const std::string& path) const { return "http://" + server_.BoundAddress() + path; }
  std::string LastUA() {
    std::lock_guard lock(mu_);
    return lastUA_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::string lastUA_;
  // Members are destroyed in reverse order. Declared last, the server goes before the mutex and
  // the maps its handler uses.
  net::HttpServer server_;
};

// Points all four list URLs at the loopback server, so no test depends on the published lists. The
// server must outlive the checker that gets these sources.
ReputationSources sourcesFor(ListServer& s) {
  ReputationSources src;
  src.level1URL = s.URL("/l1");
  src.level2URL = s.URL("/l2");
  src.googlebotURL = s.URL("/google");
  src.bingbotURL = s.URL("/bing");
  src.repTimeout = src.botTimeout = std::chrono::milliseconds(2000);
  return src;
}

TEST(IPReputation, LoadsChecksAndKeepsDataOnFailures) {
  ListServer s;
  std::string logged;
  log::SetSink([&](std::string_view l) { logged += l; });
  std::stop_source stop;
  ipRepChecker c(stop.get_token(), "", "", sourcesFor(s), false);
  EXPECT_EQ(c.Check("203.0.113.9"), 0);  // nothing loaded yet

  s.Set("/l1", 200, "203.0.113.0/24\n");
  // One list fails while the other loads: level 1 must still come into force, and the summary
  // counts 0 ranges for level 2.
  s.Set("/l2", 500, "<html>error</html>");
  c.load();
  EXPECT_EQ(s.LastUA(), "quarn-iprep/1.0");
  EXPECT_NE(logged.find("[iprep] level2 load failed: "), std::string::npos);
  EXPECT_NE(logged.find("[iprep] loaded (downloaded): 1 block ranges (level1), 0 challenge ranges (level2)"),
            std::string::npos)
      << logged;

  s.Set("/l2", 200, "203.0.113.0/24\n198.51.100.0/24\n");
  c.load();
  // A port after an IPv4 address is ignored. IPv6 addresses, the mapped form and host names match
  // nothing and give 0, even where the mapped IPv4 address is listed.
  struct Case {
    const char* addr;
    int want;
  } cases[] = {{"203.0.113.9", 2}, {"203.0.113.9:443", 2}, {"198.51.100.7", 1}, {"198.51.100.7:5512", 1},
               {"192.0.2.1", 0},   {"2001:db8::1", 0},     {"::ffff:203.0.113.9", 0}, {"host.example", 0}};
  for (const auto& cs : cases) EXPECT_EQ(c.Check(cs.addr), cs.want) << cs.addr;

  // an error page or an empty answer never replaces a loaded list
  s.Set("/l1", 503, "Service Unavailable");
  s.Set("/l2", 200, "# nothing here\n");
  c.load();
  EXPECT_EQ(c.Check("203.0.113.9"), 2);
  EXPECT_EQ(c.Check("198.51.100.7"), 1);
  // With both lists failing in the same load, the message differs from the one for level 2 alone.
  EXPECT_NE(logged.find("[iprep] load failed (level1: "), std::string::npos);
  log::SetSink(nullptr);
}

TEST(IPReputation, LocalFilesAndRefreshTask) {
  TempDir dir("iprep-files");
  quarn::testing::WriteFile(dir.path() / "l1.netset", "10.0.0.0/8\n");
  quarn::testing::WriteFile(dir.path() / "l2.netset", "172.16.0.0/12\n");
  std::string logged;
  log::SetSink([&](std::string_view l) { logged += l; });
  std::stop_source stop;
  {
    ipRepChecker c(stop.get_token(), dir.str() + "/l1.netset", dir.str() + "/l2.netset");
    // This checker loads in its background task, so the test polls for up to 100 x 10 ms. Level 2
    // is then checked without a wait of its own, which relies on both lists being in force by
    // then.
    for (int i = 0; i < 100 && c.Check("10.1.1.1") != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(c.Check("10.1.1.1"), 2);
    EXPECT_EQ(c.Check("172.20.0.1"), 1);
    stop.request_stop();
  }  // the refresh task ends with the stop signal
  log::SetSink(nullptr);
  EXPECT_NE(logged.find("[iprep] loaded (local files)"), std::string::npos);
}

TEST(GoodBots, SourcesKeepTheirLastGoodRanges) {
  ListServer s;
  log::SetSink([](std::string_view) {});
  std::stop_source stop;
  goodBotIPChecker g(stop.get_token(), sourcesFor(s), false);
  EXPECT_FALSE(g.IsGoodBotIP("66.249.66.1"));
  s.Set("/google", 200, R"({"prefixes":[{"ipv4Prefix":"66.249.64.0/27"},{"ipv6Prefix":"2001:4860::/64"},{"ipv4Prefix":"bad"}]})");
  s.Set("/bing", 200, R"({"prefixes":[{"ipv4Prefix":"157.55.39.0/24"}]})");
  g.refresh();
  EXPECT_TRUE(g.IsGoodBotIP("66.249.64.5"));
  EXPECT_TRUE(g.IsGoodBotIP("157.55.39.200"));
  EXPECT_FALSE(g.IsGoodBotIP("66.249.64.5:1234"));  // no port is removed here

  // Each source is kept apart: a good answer replaces that source's ranges entirely, and a failed
  // one leaves only its own as they were.
  s.Set("/google", 200, R"({"prefixes":[{"ipv4Prefix":"66.249.70.0/27"}]})");
  s.Set("/bing", 502, "bad gateway");
  g.refresh();
  EXPECT_TRUE(g.IsGoodBotIP("66.249.70.1"));   // fresh Googlebot ranges
  EXPECT_FALSE(g.IsGoodBotIP("66.249.64.5"));
  EXPECT_TRUE(g.IsGoodBotIP("157.55.39.200"));  // earlier Bingbot ranges kept

  // This replaces the ranges of both sources at once, so the Googlebot address accepted above no
  // longer matches.
  g.LoadFromCIDRs({"40.77.167.0/24", "1.2.3.4", "2001:db8::/32"});
  EXPECT_TRUE(g.IsGoodBotIP("40.77.167.9"));
  EXPECT_FALSE(g.IsGoodBotIP("66.249.70.1"));
  g.LoadFromCIDRs({"junk"});  // nothing usable: no change
  EXPECT_TRUE(g.IsGoodBotIP("40.77.167.9"));
  log::SetSink(nullptr);
}

TEST(GoodBots, OverlappingPublishedRangesAreFound) {
  ListServer s;
  log::SetSink([](std::string_view) {});
  std::stop_source stop;
  goodBotIPChecker g(stop.get_token(), sourcesFor(s), false);
  s.Set("/google", 200, R"({"prefixes":[{"ipv4Prefix":"10.0.0.0/8"},{"ipv4Prefix":"10.1.0.0/16"}]})");
  s.Set("/bing", 404, "");
  g.refresh();
  EXPECT_TRUE(g.IsGoodBotIP("10.200.0.1"));  // inside the /8, after the /16 in start order
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace quarn::agent
