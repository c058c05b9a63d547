// Whole runs: the fixed order, selection by name, the keep rule on a second run, and two runs
// over one directory taking turns.
#include <thread>

#include "setup/fetch_steps.h"
#include "setup/fetch_all_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;

// Calls FetchAll in this process against a server that has every source, with a fixed clock in
// cfg. The tests look at the returned results, the progress lines collected in lines, and the
// server's request log.
class FetchAllRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedCerts().ok());
    server().clear();
    TimePoint when = std::chrono::system_clock::from_time_t(1743415200);
    // The run's clock and the DB-IP routes use the same instant, so the month asked for is one
    // that is served.
    cfg.Sources.Now = [when] { return when; };
    ServeEverything(when);
  }
  std::vector<std::string> components(const std::vector<FetchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Component);
    return out;
  }
  TempDir dir{"fetch-all"};
  Lines lines;
  FetchConfig cfg = configFor(dir.str(), lines);
};

TEST_F(FetchAllRun, RunsEveryFetcherInOrderThenKeepsWhatExists) {
  auto rs = FetchAll({}, cfg);
  EXPECT_EQ(components(rs), kAllComponents);
  for (const auto& r : rs) {
    // The text after << is evaluated only when the expectation fails, so Err is dereferenced only
    // when it is set.
    EXPECT_FALSE(r.Err) << r.Component << ": " << r.Err->message;
    EXPECT_FALSE(r.Skipped) << r.Component;
    EXPECT_GT(r.Size, 0) << r.Component;
  }
  // Section headings are the progress lines that begin with a line break; picking them out leaves
  // the per-file lines unchecked.
  std::vector<std::string> sections;
  for (const auto& l : *lines.all)
    if (l.starts_with("\n")) sections.push_back(l);
  EXPECT_EQ(sections, (std::vector<std::string>{"\n[GeoIP] Provider: DB-IP (free, no registration required)",
                                                "\n[CRS] OWASP Core Rule Set v4.9.0",
                                                "\n[Firehol] IP Reputation Blocklists",
                                                "\n[JA3] Malicious TLS Fingerprints", "\n[Bot UA] Bad Bot User Agents"}));
  EXPECT_EQ(rs[0].Path, dir.str() + "/geoip/country.mmdb");
  EXPECT_EQ(rs[3].Path, dir.str() + "/crs/coreruleset");
  EXPECT_EQ(rs[6].Path, dir.str() + "/ja3/ja3.txt");
  EXPECT_EQ(rs[7].Path, dir.str() + "/user-agents/bot.txt");

  // a second run keeps every file and asks no service
  server().clear();
  // Clearing the server above also removed the routes, so any request in the second run would be
  // logged and answered with 404.
  lines.all->clear();
  auto again = FetchAll({}, cfg);
  EXPECT_EQ(components(again), kAllComponents);
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_TRUE(again[i].Skipped) << again[i].Component;
    EXPECT_FALSE(again[i].Err);
    // A kept rule set reports size 0, while a kept file reports the same size as when it was
    // downloaded.
    EXPECT_EQ(again[i].Size, again[i].Component == "crs" ? 0 : rs[i].Size) << again[i].Component;
  }
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Names are trimmed and matched without regard to case, and a repeated name runs once. Results
// follow the fixed order, not the list: asking for asn before country still gives country first. A
// list of unknown names selects nothing rather than everything.
TEST_F(FetchAllRun, OnlySelectsByName) {
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> results;
  } cases[] = {
      {{" GeoIP "}, {"geoip/country.mmdb", "geoip/city.mmdb", "geoip/asn.mmdb"}},
      {{"geoip-asn", "geoip-country"}, {"geoip/country.mmdb", "geoip/asn.mmdb"}},
      {{"firehol"}, {"firehol/firehol_level1.netset", "firehol/firehol_level2.netset"}},
      {{"firehol-level1"}, {}},
      {{"bogus"}, {}},
      {{"UA", "ja3", "ja3"}, {"ja3", "ua"}},
  };
  // All cases share one directory; with Force each downloads again instead of keeping what an
  // earlier case left.
  cfg.Force = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.only));
    cfg.Only = c.only;
    EXPECT_EQ(components(FetchAll({}, cfg)), c.results);
  }
}

TEST_F(FetchAllRun, TwoRunsOverOneDirectoryTakeTurns) {
  // the first run's rule-set download stalls while the second one starts
  server().serve(kCRSPath, FixtureReply{200, {}, CRSArchive(), 100, std::chrono::milliseconds(1500)});
  Lines second;
  FetchConfig other = configFor(dir.str(), second);
  other.Sources.Now = cfg.Sources.Now;
  // Without Force the second run would keep the first one's files, and its downloads would go
  // untested.
  other.Force = cfg.Force = true;
  std::vector<FetchResult> a, b;
  std::thread first([&] { a = FetchAll({}, cfg); });
  // The server logs a request before it answers, so once this path shows up the first run is in
  // the middle of its work and the second is sure to overlap it.
  ASSERT_TRUE(quarn::testing::WaitUntil([&] {
    for (const auto& r : server().requests())
      if (r.path == kCRSPath) return true;
    return false;
  }));
  b = FetchAll({}, other);
  // The thread writes a, which may be read only after the join.
  first.join();
  for (const auto* rs : {&a, &b}) {
    ASSERT_EQ(rs->size(), kAllComponents.size());
    for (const auto& r : *rs) EXPECT_FALSE(r.Err) << r.Component << ": " << r.Err->message;
  }
  // The notice must be the second run's first line, so it waits before it reports any work.
  EXPECT_EQ(second.all->at(0), "  \u2026 waiting for another download into " + dir.str());
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn::setup
