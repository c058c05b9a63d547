// The GeoIP databases: DB-IP's month fallback on a fixed clock, MaxMind's archives and its key,
// and real databases written by scripts/make-test-geoip, read back with mmdblookup.
#include <ctime>
#include <random>

#include "setup/fetch_steps.h"
#include "setup/setup_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;

// Noon keeps the date well clear of midnight, and tm_isdst = -1 lets mktime work out daylight
// saving for that day. Code that reads the month in local time thus sees the month given here.
TimePoint localNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string testDB(const std::string& name) { return std::string(QUARN_BINARY_DIR) + "/tests/geo/mmdb/" + name + ".mmdb"; }

// The server outlives a single test, so SetUp drops the routes and recorded requests that an
// earlier test left behind. The certificates are checked before that because the server is built
// from them.
class GeoIP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedCerts().ok());
    server().clear();
  }
  TempDir dir{"fetch-geoip"};
  Lines lines;
  // Members are initialised in the order they are declared, and this initialiser reads dir and
  // lines, so cfg has to stay below both.
  FetchConfig cfg = configFor(dir.str(), lines);
};

// The month before is found by calendar month, not by subtracting days, and January steps into the
// previous year: 2025-01 falls back to 2024-12.
TEST_F(GeoIP, DBIPFallsBackToTheCalendarMonthBefore) {
  struct Case {
    int y, m, d;
    const char* current;
    const char* previous;
  } cases[] = {
      {2025, 3, 31, "2025-03", "2025-02"},  // not 3 March, what "one month back" from the 31st gives
      {2024, 3, 30, "2024-03", "2024-02"},
      {2025, 1, 15, "2025-01", "2024-12"},
      {2025, 5, 31, "2025-05", "2025-04"},
      {2025, 12, 1, "2025-12", "2025-11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // Clearing also empties the request log, which the exact comparison of asked below relies on
    // in each round.
    server().clear();
    // Serving just the earlier month makes the first probe miss and the second one hit, so both
    // HEAD requests and their order can be checked.
    server().serve(std::string("/free/dbip-country-lite-") + c.previous + ".mmdb.gz", {200, {}, Gzip("db")});
    auto when = localNoon(c.y, c.m, c.d);
    cfg.Sources.Now = [when] { return when; };
    EXPECT_EQ(tryDBIPURL({}, cfg, "country"), server().base() + "/free/dbip-country-lite-" + c.previous + ".mmdb.gz");
    std::vector<std::string> asked;
    for (const auto& r : server().requests()) asked.push_back(r.method + " " + r.path);
    EXPECT_EQ(asked, (std::vector<std::string>{std::string("HEAD /free/dbip-country-lite-") + c.current + ".mmdb.gz",
                                               std::string("HEAD /free/dbip-country-lite-") + c.previous + ".mmdb.gz"}));
  }
  // the current month wins when it is there
  server().serve("/free/dbip-asn-lite-2025-12.mmdb.gz", {200, {}, Gzip("db")});
  // The clock still stands at the last case, 1 December 2025, so the 2025-12 file is the current
  // month's.
  EXPECT_EQ(tryDBIPURL({}, cfg, "asn"), server().base() + "/free/dbip-asn-lite-2025-12.mmdb.gz");
}

TEST_F(GeoIP, DBIPFailuresNameTheFileAndTheKind) {
  auto when = localNoon(2025, 3, 31);
  cfg.Sources.Now = [when] { return when; };
  // The two databases fail at different stages. Nothing is served for country, so no URL is found,
  // while city answers its probe with 200 and then fails when the body is unpacked.
  server().serve("/free/dbip-city-lite-2025-03.mmdb.gz", {200, {}, "not gzip"});
  // The last three arguments choose country, city and ASN. With ASN off, two results come back, in
  // that order.
  auto rs = fetchGeoIPDBIP({}, cfg, true, true, false);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Component, "geoip/country.mmdb");
  ASSERT_TRUE(rs[0].Err);
  EXPECT_EQ(rs[0].Err->message, "DB-IP country: no accessible URL found for current/previous month");
  EXPECT_EQ(rs[0].Size, 0);
  ASSERT_TRUE(rs[1].Err);
  EXPECT_EQ(rs[1].Err->message, "DB-IP city: gzip: invalid header");
  // The two kinds of text differ: the city result carries the prefix "DB-IP city:", while its
  // progress line names the file and leaves the prefix out.
  EXPECT_EQ(*lines.all, (std::vector<std::string>{
                            "  \u2193 country.mmdb ...",
                            "  \u2717 country.mmdb: DB-IP country: no accessible URL found for current/previous month",
                            "  \u2193 city.mmdb ...",
                            "  \u2717 city.mmdb: gzip: invalid header",
                        }));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST_F(GeoIP, MaxMindArchivesStatusesAndTheKeyNeverShown) {
  const std::string key = "sEcr3t+Key/0123456789";  // needs escaping in a query
  cfg.MaxMindKey = key;
  const std::string dbBytes = "mmdb bytes of ";
  std::string noise;  // does not compress, so a cut falls inside the member
  // The fixed seed gives the same bytes in each run, so the point where the archive is cut does
  // not move.
  std::mt19937 rng(7);
  for (int i = 0; i < (64 << 10); ++i) noise += static_cast<char>(rng());
  const std::string bigArchive = MakeTarGz({{"GeoLite2-Country_20250101/GeoLite2-Country.mmdb", '0', noise}});
  // Installs a handler for one kind of answer; an empty string means a good archive. The handler
  // runs after this lambda has returned, so it captures by value and keeps its own copies of
  // edition, key and the archive.
  auto answerAs = [&](std::string edition) {
  server().route("/app/geoip_download", [=](const FixtureRequest& r) -> FixtureReply {
    // edition_id, license_key and suffix, in this order
    std::string want = "license_key=sEcr3t%2BKey%2F0123456789&suffix=tar.gz";
    // A wrongly escaped key or a changed parameter order gets a 400, so the mistake shows up as a
    // failed download with the query in the reply.
    if (r.query.find(want) == std::string::npos) return {400, {}, "bad query " + r.query};
    // 11 is the length of "edition_id=", so edition_id=GeoLite2-City&license_key=... yields
    // GeoLite2-City. The parameter must come first in the query for this to work.
    std::string ed = r.query.substr(11, r.query.find('&') - 11);
    if (edition == "401" || edition == "403" || edition == "500") return {std::stoi(edition), {}, "no"};
    if (edition == "no-member")
      return {200, {}, MakeTarGz({{ed + "_20250101/", '5'}, {ed + "_20250101/COPYRIGHT.txt", '0', "c"}})};
    if (edition == "cut") return FixtureReply{200, {}, bigArchive, 1000, {}, true};
    // The redirect puts the raw key in its target, so a message that quoted the redirected address
    // unchanged would reveal it.
    if (edition == "redirect-leak") return {302, {{"Location", "/leak?license_key=" + key}}, ""};
    // The symbolic link has the same name as the database and comes before it. The lookup has to
    // pass over the link and take the regular file, whose bytes are compared below.
    return {200, {}, MakeTarGz({{ed + "_20250101/", '5'},
                                {ed + "_20250101/LICENSE.txt", '0', "l"},
                                {ed + "_20250101/" + ed + ".mmdb", '2', "", "/etc/passwd"},  // a link first
                                {ed + "_20250101/" + ed + ".mmdb", '0', dbBytes + ed}})};
  });
  };
  answerAs("");
  // The redirect target is cut short as well, so the failure happens after the redirect was
  // followed and the error has an address to name.
  server().serve("/leak", FixtureReply{200, {}, bigArchive, 1000, {}, true});

  auto rs = fetchGeoIPMaxMind({}, cfg, true, true, true);
  ASSERT_EQ(rs.size(), 3u);
  const char* editions[] = {"GeoLite2-Country", "GeoLite2-City", "GeoLite2-ASN"};
  const char* files[] = {"country.mmdb", "city.mmdb", "asn.mmdb"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rs[i].Err) << rs[i].Err->message;
    EXPECT_EQ(ReadFile(dir.path() / "geoip" / files[i]), dbBytes + editions[i]);
    // For country this is 14 bytes of prefix plus 16 of edition name, which gives the 30 B in the
    // progress line below.
    EXPECT_EQ(rs[i].Size, static_cast<int64_t>(dbBytes.size() + strlen(editions[i])));
  }
  EXPECT_EQ(lines.all->at(1), "  \u2713 country.mmdb \u2192 " + dir.str() + "/geoip/country.mmdb (30 B)");

  struct Case {
    const char* mode;
    const char* error;
    const char* line;
  } cases[] = {
      {"401", "MaxMind GeoLite2-Country: HTTP 401 \u2014 invalid MaxMind license key",
       "  \u2717 country.mmdb: HTTP 401 \u2014 invalid MaxMind license key"},
      {"403", "MaxMind GeoLite2-Country: HTTP 403 \u2014 invalid MaxMind license key",
       "  \u2717 country.mmdb: HTTP 403 \u2014 invalid MaxMind license key"},
      {"500", "MaxMind GeoLite2-Country: HTTP 500", "  \u2717 country.mmdb: HTTP 500"},
      {"no-member", "MaxMind GeoLite2-Country: GeoLite2-Country.mmdb not found in MaxMind archive",
       "  \u2717 country.mmdb: GeoLite2-Country.mmdb not found in MaxMind archive"},
      // the request is named with the key left out
      {"cut", "MaxMind GeoLite2-Country: GET ", "  \u2717 country.mmdb: GET "},
      {"redirect-leak", "MaxMind GeoLite2-Country: GET ", "  \u2717 country.mmdb: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    answerAs(c.mode);
    lines.all->clear();
    // The successful run above left country.mmdb in place. Without Force the file would be kept
    // and no request made, so the failure would not occur.
    cfg.Force = true;
    // The lambda narrows a copy of the configuration to one database, leaving Only in cfg itself
    // untouched for later rounds.
    auto all = FetchAll({}, [&] {
      FetchConfig one = cfg;
      one.Only = {"geoip-country"};
      return one;
    }());
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].Err);
    EXPECT_TRUE(all[0].Err->message.starts_with(c.error)) << all[0].Err->message;
    // A run through FetchAll logs one more line than the direct call above, which puts the failure
    // at index 2. The size is asserted first so that at(2) exists.
    ASSERT_EQ(lines.all->size(), 3u);
    EXPECT_TRUE(lines.all->at(2).starts_with(c.line)) << lines.all->at(2);
    // the earlier download stays
    EXPECT_EQ(ReadFile(dir.path() / "geoip/country.mmdb"), dbBytes + "GeoLite2-Country");
    // Errors that name the request must still show the license_key parameter with its value
    // replaced, which proves that the address was redacted and not just dropped.
    if (all[0].Err->message.find("GET ") != std::string::npos) {
      EXPECT_NE(all[0].Err->message.find("license_key=REDACTED&"), std::string::npos) << all[0].Err->message;
    }
    // The key is searched for in raw and in escaped form, both in the returned error and in the
    // progress lines, since either text could carry it.
    for (const auto& text : {all[0].Err->message, lines.joined()}) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      EXPECT_EQ(text.find("sEcr3t%2BKey"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Databases as the real services ship them, gzip-compressed or in a tar.gz, then read back by
// the MaxMind DB tool.
TEST_F(GeoIP, RealDatabasesReadBackWithMmdblookup) {
  QUARN_REQUIRE_PEER(quarn::testing::RunCommand("command -v mmdblookup").status == 0, "mmdblookup (mmdb-bin)");
  ASSERT_TRUE(std::filesystem::exists(testDB("country-v6"))) << "scripts/make-test-geoip output missing";
  std::map<std::string, std::string> dbs = {
      {"country", ReadFile(testDB("country-v6"))}, {"city", ReadFile(testDB("city-v6"))}, {"asn", ReadFile(testDB("asn-v6"))}};
  // The clock says March while just the February files are served, so the DB-IP pass also goes
  // through the month fallback.
  auto when = localNoon(2025, 3, 31);
  cfg.Sources.Now = [when] { return when; };
  for (const auto& [kind, bytes] : dbs)
    server().serve("/free/dbip-" + kind + "-lite-2025-02.mmdb.gz", {200, {}, Gzip(bytes)});
  // dbs is captured by reference, so this route must not be used after the test ends; the next
  // SetUp clears it. An edition that is neither country nor city is answered with the ASN
  // database.
  server().route("/app/geoip_download", [&](const FixtureRequest& r) -> FixtureReply {
    std::string ed = r.query.substr(11, r.query.find('&') - 11);
    std::string kind = ed == "GeoLite2-Country" ? "country" : ed == "GeoLite2-City" ? "city" : "asn";
    return {200, {}, MakeTarGz({{ed + "_20250228/" + ed + ".mmdb", '0', dbs[kind]}})};
  });

  struct Lookup {
    const char* file;
    const char* ip;
    const char* path;
    const char* want;
  } lookups[] = {
      {"country.mmdb", "81.0.1.2", "country iso_code", "\"DE\""},
      {"country.mmdb", "2001:db8:3::1", "country iso_code", "\"GB\""},
      {"city.mmdb", "81.2.69.10", "city names en", "\"Berlin\""},
      {"asn.mmdb", "81.2.69.10", "autonomous_system_number", "3320"},
  };
  for (bool maxmind : {false, true}) {
    SCOPED_TRACE(maxmind ? "MaxMind" : "DB-IP");
    // Both passes write the same file names. Removing the folder makes the second pass download
    // again instead of keeping, and then testing, the files of the first.
    std::filesystem::remove_all(dir.path() / "geoip");
    FetchConfig run = cfg;
    // The key decides the source: empty for the DB-IP pass, set for the MaxMind pass. Both must
    // yield files that answer the same lookups.
    run.MaxMindKey = maxmind ? "k3y" : "";
    run.Only = {"geoip"};
    auto rs = FetchAll({}, run);
    ASSERT_EQ(rs.size(), 3u);
    for (const auto& r : rs) ASSERT_FALSE(r.Err) << r.Component << ": " << r.Err->message;
    for (const auto& l : lookups) {
      // Error output is merged into the captured text, so a failed lookup shows the tool's own
      // message.
      auto out = quarn::testing::RunCommand("mmdblookup --file " + (dir.path() / "geoip" / l.file).string() + " --ip " +
                                            l.ip + " " + l.path + " 2>&1");
      EXPECT_EQ(out.status, 0) << out.output;
      EXPECT_NE(out.output.find(l.want), std::string::npos) << l.file << " " << l.ip << ": " << out.output;
    }
  }
}

}  // namespace
}  // namespace quarn::setup
