// The traffic dashboard over seeded decisions, with small city and ASN databases written by
// scripts/make-test-geoip and read back with mmdblookup as the independent view.
#include <mutex>
#include <utility>

#include "api/analytics_fixture.h"
#include "common/log.h"

namespace quarn::api::testing {
namespace {

// Set by the build; the directory must hold city-v6.mmdb and asn-v6.mmdb.
const std::string kDB = QUARN_DASHBOARD_GEO_DIR;
// A fixed time makes the expected buckets constant. It is a multiple of 100,000 but of neither an
// hour nor a day, so hourly and daily buckets start before it, at 1699999200 and 1699920000.
constexpr int64_t kBaseTime = 1'700'000'000;

// Gives an SQL expression, not a value. Seed's eventTime takes such expressions, which is why
// "now() - interval '1 hour'" works there too.
std::string at(int64_t t) { return "to_timestamp(" + std::to_string(t) + ")"; }

// Counts the lookups of the enricher it wraps.
class CountingEnricher final : public geo::GeoEnricher {
 public:
  explicit CountingEnricher(std::shared_ptr<geo::GeoEnricher> inner) : inner_(std::move(inner)) {}
  // The address is copied into a string because the view need not outlive the call. The lock is
  // held during the inner lookup as well, so lookups run one at a time.
  geo::Enrichment Enrich(std::string_view ip) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(ip);
    return inner_->Enrich(ip);
  }
  // Hands over the list and leaves it empty under a single lock, so no lookup is lost or counted
  // twice between two calls.
  std::vector<std::string> TakeAsked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }

 private:
  std::shared_ptr<geo::GeoEnricher> inner_;
  // Guards asked_, which the server's lookups fill while the test empties it.
  std::mutex mu_;
  // One entry for each call, repeats included, so its size is the number of lookups and not of
  // distinct addresses.
  std::vector<std::string> asked_;
};

// The GeoIP setup has to be chosen before the server starts, so SetUp does nothing but call
// start(), and a derived fixture overrides it to choose another.
class Dashboard : public AnalyticsAPI {
 protected:
  void SetUp() override { start("city+asn"); }
  // GeoIP: "city+asn", "asn" only, "none" (an enricher that finds nothing) or "null" (no enricher).
  void start(const std::string& geo) {
    // Stays null for "null", which starts the server without an enricher.
    std::shared_ptr<geo::GeoEnricher> enricher;
    if (geo == "city+asn" || geo == "asn") {
      // An empty city path leaves the ASN database as the only source. If a database does not
      // open, ASSERT_TRUE leaves start() before the server runs, and a fatal failure in SetUp
      // keeps the test body from running.
      auto e = geo::NewMaxMindEnricher(geo == "asn" ? "" : kDB + "/city-v6.mmdb", kDB + "/asn-v6.mmdb");
      ASSERT_TRUE(e) << e.error().message;
      // The server and the test share this one object, so the test can read what the server looked
      // up.
      counting = std::make_shared<CountingEnricher>(*e);
      enricher = counting;
    } else if (geo == "none") {
      enricher = std::make_shared<geo::NoopEnricher>();
    }
    StartServer(enricher);
  }
  // Null unless start() opened a database, so only tests running with "city+asn" or "asn" may use
  // it.
  std::shared_ptr<CountingEnricher> counting;
  // Adds the time window with "?" or "&", depending on whether the path already has a query:
  // "/dashboard/logs?limit=2" gets "&from_ts=1699999900&to_ts=1700100000". Rows seeded around
  // kBaseTime need it, because the default window covers just the last 24 hours.
  std::string W(const std::string& rest, int64_t from = kBaseTime - 100, int64_t to = kBaseTime + 100'000) {
    return P(rest + (rest.find('?') == std::string::npos ? "?" : "&") + "from_ts=" + std::to_string(from) +
             "&to_ts=" + std::to_string(to));
  }
  // Runs mmdblookup and cuts the value out of its output, giving an empty string when there is
  // none.
  static std::string mmdb(const std::string& db, const std::string& ip, const std::string& path) {
    auto out = quarn::testing::RunCommand("mmdblookup --file " + kDB + "/" + db + "-v6.mmdb --ip " + ip + " " + path);
    // Strings are printed in quotes with their type after them, as in "DE" <utf8_string>, so the
    // text between the first and last quote is the value.
    auto q1 = out.output.find('"'), q2 = out.output.rfind('"');
    if (q1 != std::string::npos && q2 > q1) return out.output.substr(q1 + 1, q2 - q1 - 1);
    // Numbers have no quotes, as in 13.4 <double>: the value runs from the first digit or minus
    // sign to the next space.
    auto b = out.output.find_first_of("-0123456789");
    return b == std::string::npos ? "" : out.output.substr(b, out.output.find(' ', b) - b);
  }
};

TEST_F(Dashboard, CountsByActionMethodAndTime) {
  // Inside the window lie 5 + 2 + 3 + 4 + 1 = 15 rows. The window includes its upper bound, so of
  // the two block rows the first counts and the one a second later does not.
  Seed({{.action = "allow", .method = "POST", .eventTime = at(kBaseTime), .copies = 5},
        {.action = "upstream_error", .eventTime = at(kBaseTime + 10), .copies = 2},
        {.action = "monitor", .categories = "{sqli,xss}", .eventTime = at(kBaseTime + 3600), .copies = 3},
        {.action = "log", .method = "", .categories = "{lfi}", .eventTime = at(kBaseTime + 7200), .copies = 4},
        {.action = "block", .categories = "{sqli}", .eventTime = at(kBaseTime + 100'000)},  // the upper bound itself
        {.action = "block", .eventTime = at(kBaseTime + 100'001)}});                      // one second after
  struct Case {
    std::string path;
    json want;
  };
  // allow is 5 + 2 with upstream_error, and log is the 3 monitor rows. The 4 rows stored as "log"
  // count in the total but in no action, and their category lfi is not listed. sqli is 3 + 1. An
  // unknown action filter is ignored and a limit of 0 still gives rows, hence the 15 for top/ips.
  // An interval that is not a number becomes an hour.
  const std::vector<Case> cases = {
      {W("/dashboard/summary"), {{"total", 15}, {"allow", 7}, {"log", 3}, {"block", 1}}},
      {W("/dashboard/stats/by-action"),
       {{"by_action", json::parse(R"([{"key":"allow","count":7},{"key":"log","count":3},{"key":"block","count":1}])")}}},
      {W("/dashboard/stats/by-analyze-method"),
       {{"by_analyze_method", json::parse(R"([{"key":"waf_agent_coraza","count":15}])")}}},
      {W("/dashboard/stats/by-category"),
       {{"by_category", json::parse(R"([{"key":"sqli","count":4},{"key":"xss","count":3}])")}}},
      {W("/dashboard/stats/by-category?limit=1"), {{"by_category", json::parse(R"([{"key":"sqli","count":4}])")}}},
      {W("/dashboard/stats/by-method"),
       {{"by_method",
         json::parse(R"([{"key":"GET","count":6},{"key":"POST","count":5},{"key":"","count":4}])")}}},
      {W("/dashboard/stats/time-series?interval=100000"),
       {{"time_series", json::parse(R"([{"bucket":1700000000,"count":14},{"bucket":1700100000,"count":1}])")}}},
      // one-second buckets since 1970 would be a row per second: widened to 10,000 buckets at most
      {W("/dashboard/stats/time-series?interval=1", 0),
       {{"time_series", json::parse(R"([{"bucket":1699929990,"count":14},{"bucket":1700100000,"count":1}])")}}},
      {W("/dashboard/stats/time-series?interval=abc"),
       {{"time_series", json::parse(R"([{"bucket":1699999200,"count":7},{"bucket":1700002800,"count":3},)"
                                    R"({"bucket":1700006400,"count":4},{"bucket":1700100000,"count":1}])")}}},
      {W("/dashboard/top/uris?action=log"), {{"top_uris", json::parse(R"([{"key":"/","count":3}])")}}},
      {W("/dashboard/top/ips?action=upstream_error&limit=0"),
       {{"top_ips", json::parse(R"([{"key":"10.0.0.1","count":15}])")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    // Whole documents are compared, so an extra key or a different order of the entries fails as
    // well.
    EXPECT_EQ(r.doc(), c.want);
  }
  // The oracle for the totals.
  EXPECT_EQ(db->Psql("SELECT count(*) || '|' || count(*) FILTER (WHERE action IN ('allow','upstream_error')) FROM "
                     "waf_decisions WHERE agent_id = '" + agentID + "' AND event_time BETWEEN " + at(kBaseTime - 100) +
                     " AND " + at(kBaseTime + 100'000)),
            "15|7");
  // The window of 1,700,100,000 seconds divided by 10,000 gives buckets of 170,010 seconds, and
  // 9999 * 170,010 = 1699929990. That is wider than a day, so the limit on the number of buckets
  // wins over the cap tested next.
  auto widened = Get(W("/dashboard/overview?interval=1", 0)).doc();
  EXPECT_EQ(widened["time_series"][0]["bucket"], 1699929990);
  // The time-series view accepts 100,000 seconds as asked; the overview cuts it to 86,400, which
  // moves the first bucket from 1700000000 to 1699920000.
  auto overview = Get(W("/dashboard/overview?interval=100000")).doc();
  EXPECT_EQ(overview["time_series"][0]["bucket"], kBaseTime / 86400 * 86400);  // capped at a day
  EXPECT_EQ(overview["data_source"], "waf_agent");
  EXPECT_EQ(overview["from_ts"], kBaseTime - 100);
  EXPECT_EQ(overview["to_ts"], kBaseTime + 100'000);
  EXPECT_EQ(overview["by_country"], json::parse(R"([{"key":"—","count":15}])"));
}

TEST_F(Dashboard, TimeRangeDefaults) {
  // One row inside the default window of 24 hours and one just outside it, so a total of 1 shows
  // that the default applies.
  Seed({{.eventTime = "now() - interval '1 hour'"}, {.eventTime = "now() - interval '25 hours'"}});
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing, zero, negative or unreadable to_ts falls back to the current time.
  for (const std::string& q : std::vector<std::string>{"", "?to_ts=0", "?to_ts=-5", "?to_ts=soon"}) {
    SCOPED_TRACE(q);
    auto d = Get(P("/dashboard/overview" + q)).doc();
    // The server reads its own clock a little later than the test, hence the 30 seconds of room.
    // The width of the window, checked next, has to be exact.
    EXPECT_NEAR(d["to_ts"].get<int64_t>(), now, 30);
    EXPECT_EQ(d["to_ts"].get<int64_t>() - d["from_ts"].get<int64_t>(), 86400);
    EXPECT_EQ(d["summary"]["total"], 1);
  }
  // Unlike to_ts, a from_ts of 0 is taken as given and opens the window back to 1970, so the older
  // row counts too.
  auto epoch = Get(P("/dashboard/overview?from_ts=0")).doc();
  EXPECT_EQ(epoch["from_ts"], 0);
  EXPECT_EQ(epoch["summary"]["total"], 2);
  // A start after the end holds nothing.
  EXPECT_EQ(Get(P("/dashboard/summary?from_ts=20&to_ts=10")).doc()["total"], 0);
}

TEST_F(Dashboard, LogPages) {
  // Each kind of row has its own second, which fixes the newest-first order the checks rely on.
  // The 60 bulk rows are the oldest and bring the total to 64, more than any page holds.
  Seed({{.action = "monitor", .uri = "/Admin/login", .categories = "{sqli,xss}", .eventTime = at(kBaseTime + 5),
         .matchDetail = "union select", .userAgent = "curl/8"},
        {.action = "log", .uri = "/admin", .eventTime = at(kBaseTime + 4)},
        {.action = "allow", .remoteAddr = "81.2.69.10:5555", .uri = "/shop", .eventTime = at(kBaseTime + 3)},
        {.action = "block", .remoteAddr = "", .uri = "/x_y", .method = "", .eventTime = at(kBaseTime + 2)},
        {.action = "allow", .uri = "/bulk", .eventTime = at(kBaseTime), .copies = 60}});
  // The reply is kept whole because the key order is read from ordered() further down, while doc()
  // serves the value checks.
  auto pageReply = Get(W("/dashboard/logs?limit=2"));
  auto page = pageReply.doc();
  // Counts every matching row, not just the two on this page.
  EXPECT_EQ(page["total"], 64);
  ASSERT_EQ(page["logs"].size(), 2u);
  const auto& first = page["logs"][0];
  EXPECT_EQ(Keys(pageReply.ordered()["logs"][0]), (std::vector<std::string>{"id", "project_id", "ts", "action", "score", "categories",
                                            "analyze_method", "match_detail", "match_source", "method", "uri",
                                            "remote_addr", "user_agent", "body_injection_fields",
                                            "header_injection_fields"}))
      << first.dump();
  // Stored as "monitor" and shown as "log".
  EXPECT_EQ(first["action"], "log");
  EXPECT_EQ(first["categories"], "sqli,xss");
  EXPECT_EQ(first["ts"], kBaseTime + 5);
  EXPECT_EQ(first["project_id"], projectID);
  // A log entry says "waf_agent" here, while the statistics by analyze method use the key
  // "waf_agent_coraza".
  EXPECT_EQ(first["analyze_method"], "waf_agent");
  EXPECT_EQ(first["match_source"], "coraza_crs");
  // "log" stored as such is shown as "log" too, but no filter selects it.
  EXPECT_EQ(page["logs"][1]["action"], "log");
  EXPECT_EQ(page["logs"][1]["uri"], "/admin");

  // total is the number of matches before paging, rows the length of the returned page.
  struct Case {
    std::string query;
    int64_t total;
    size_t rows;
    std::string firstURI;
  };
  // Action filters ignore case and outer spaces, and an unknown one is dropped, giving all 64.
  // Without a limit a page has 20 rows; 500 is cut to 50, and 0 gives 50 too. Search ignores case,
  // blank text does not filter, and "_" matches any one character, so "_dmin" finds both admin
  // rows. A negative offset counts as 0, and offset 63 leaves the last of the 64 rows.
  for (const auto& c : std::vector<Case>{{"action=log", 1, 1, "/Admin/login"},
                                         {"action=LOG%20", 1, 1, "/Admin/login"},
                                         {"action=upstream_error", 64, 20, "/Admin/login"},
                                         {"action=allow&limit=500", 61, 50, "/shop"},
                                         {"search=admin", 2, 2, "/Admin/login"},
                                         {"search=%20%20", 64, 20, "/Admin/login"},
                                         {"search=x_y", 1, 1, "/x_y"},
                                         {"search=_dmin", 2, 2, "/Admin/login"},
                                         {"offset=-3&limit=0", 64, 50, "/Admin/login"},
                                         {"offset=63", 64, 1, "/bulk"}}) {
    SCOPED_TRACE(c.query);
    auto d = Get(W("/dashboard/logs?" + c.query)).doc();
    EXPECT_EQ(d["total"], c.total);
    ASSERT_EQ(d["logs"].size(), c.rows);
    EXPECT_EQ(d["logs"][0]["uri"], c.firstURI);
  }
  auto shop = Get(W("/dashboard/logs?search=shop")).doc()["logs"][0];
  // The row's address carries a port, so the country is found only if the port is removed before
  // the lookup.
  EXPECT_EQ(shop["country_code"], "DE");
  auto bare = Get(W("/dashboard/logs?search=x_y")).doc()["logs"][0];
  // Columns without a value are left out of the entry instead of being sent as empty strings.
  EXPECT_FALSE(bare.contains("remote_addr"));
  EXPECT_FALSE(bare.contains("method"));
  EXPECT_FALSE(bare.contains("categories"));
}

TEST_F(Dashboard, MapAndCountriesThroughGeoIP) {
  auto app = newApp(projectID, "shop");
  // Only the first three entries belong to the app: 3 + 1 + 1 = 5 rows, all from one address and
  // port. The other four rows bring the project to 9.
  Seed({{.action = "allow", .remoteAddr = "81.2.69.10:5555", .eventTime = at(kBaseTime), .app = app, .copies = 3},
        {.action = "upstream_error", .remoteAddr = "81.2.69.10:5555", .eventTime = at(kBaseTime), .app = app},
        {.action = "Monitor", .remoteAddr = "81.2.69.10:5555", .eventTime = at(kBaseTime), .app = app},
        {.action = "block", .remoteAddr = "81.2.69.10:6666", .eventTime = at(kBaseTime), .copies = 2},
        {.action = "block", .remoteAddr = "[2001:db8:3::5]:443", .eventTime = at(kBaseTime)},
        {.action = "log", .remoteAddr = "192.0.2.1", .eventTime = at(kBaseTime)}});
  auto geoReply = Get(W("/dashboard/geo"));
  auto geo = geoReply.doc();
  // Locations are kept apart by the full address, so ports 5555 and 6666 of one host are two of
  // the four.
  ASSERT_EQ(geo["locations"].size(), 4u) << geo.dump();
  // The largest count comes first, and 5 is the only count that high, so index 0 is certain.
  const auto& berlin = geo["locations"][0];
  EXPECT_EQ(berlin["remote_addr"], "81.2.69.10:5555");
  EXPECT_EQ(berlin["count"], 5);
  EXPECT_EQ(berlin["allow"], 4);
  // Within a location "Monitor" counts as log whatever its case; the total_log figure below does
  // not include it.
  EXPECT_EQ(berlin["log"], 1);
  EXPECT_EQ(berlin["block"], 0);
  EXPECT_EQ(Keys(geoReply.ordered()["locations"][0]), (std::vector<std::string>{"remote_addr", "country_code", "country_name", "count", "allow", "log",
                                            "block", "city", "lat", "lon", "isp"}));
  // The databases as mmdblookup reads them.
  EXPECT_EQ(berlin["country_code"], mmdb("city", "81.2.69.10", "country iso_code"));
  EXPECT_EQ(berlin["country_name"], "Germany");
  EXPECT_EQ(berlin["city"], mmdb("city", "81.2.69.10", "city names en"));
  EXPECT_DOUBLE_EQ(berlin["lat"].get<double>(), std::stod(mmdb("city", "81.2.69.10", "location latitude")));
  EXPECT_DOUBLE_EQ(berlin["lon"].get<double>(), std::stod(mmdb("city", "81.2.69.10", "location longitude")));
  EXPECT_EQ(berlin["isp"], mmdb("asn", "81.2.69.10", "autonomous_system_organization"));
  // Two of the other locations share a count of 1, so they are found by address and not by
  // position.
  std::map<std::string, json> byAddr;
  for (const auto& l : geo["locations"]) byAddr[l["remote_addr"]] = l;
  EXPECT_EQ(byAddr["81.2.69.10:6666"]["country_code"], "DE");
  EXPECT_EQ(byAddr["[2001:db8:3::5]:443"]["city"], mmdb("city", "2001:db8:3::5", "city names en"));
  EXPECT_EQ(byAddr["[2001:db8:3::5]:443"]["isp"], "Example Net Ltd");
  // An address the databases do not know keeps its location: the country code is a dash and the
  // names are empty, while coordinates and operator are left out.
  const auto& unknown = byAddr["192.0.2.1"];
  EXPECT_EQ(unknown["country_code"], "—");
  EXPECT_EQ(unknown["country_name"], "");
  EXPECT_EQ(unknown["city"], "");
  EXPECT_FALSE(unknown.contains("lat"));
  EXPECT_FALSE(unknown.contains("isp"));
  EXPECT_EQ(geo["total_requests"], 9);
  EXPECT_EQ(geo["total_locations"], 4);
  EXPECT_EQ(geo["total_allow"], 4);  // allow and upstream_error
  EXPECT_EQ(geo["total_log"], 0);    // only "monitor" exactly; "Monitor" and "log" are not counted here
  // Two from port 6666 and one from the IPv6 address.
  EXPECT_EQ(geo["total_block"], 3);
  EXPECT_EQ(Get(W("/dashboard/geo?limit=1")).doc()["locations"].size(), 1u);

  // Two ports of one host: separate in the top list, one country.
  EXPECT_EQ(Get(W("/dashboard/top/ips")).doc()["top_ips"].size(), 4u);
  auto countries = Get(W("/dashboard/stats/by-country")).doc()["by_country"];
  // DE adds up both ports, 5 + 2 = 7. The outer parentheses are needed because the macro would
  // otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(countries[0], (json{{"key", "DE"}, {"count", 7}}));
  EXPECT_EQ(countries.size(), 3u);

  // The same seeds seen through one app: rows without that app do not count, which leaves a single
  // location.
  auto appGeo = Get(W("/apps/" + app + "/waf-events/geo")).doc();
  ASSERT_EQ(appGeo["locations"].size(), 1u);
  EXPECT_EQ(appGeo["locations"][0]["allow"], 4);  // two "allow" rows added up
  EXPECT_EQ(appGeo["locations"][0]["log"], 1);
  EXPECT_EQ(appGeo["total_requests"], 5);
  EXPECT_EQ(appGeo["total_locations"], 1);
  EXPECT_FALSE(appGeo.contains("total_allow"));
}

TEST_F(Dashboard, OneLookupPerDistinctHost) {
  // Seven rows but only two distinct hosts: two entries differ just by port, and the row without
  // an address must cause no lookup.
  Seed({{.remoteAddr = "81.2.69.10:5555", .eventTime = at(kBaseTime), .copies = 3},
        {.remoteAddr = "81.2.69.10:6666", .eventTime = at(kBaseTime)},
        {.remoteAddr = "192.0.2.1", .eventTime = at(kBaseTime), .copies = 2},
        {.remoteAddr = "", .eventTime = at(kBaseTime)}});
  struct Case {
    std::string path;
    size_t lookups;
  };
  // The map looks up only the locations it returns, so a limit of 1 brings the number down to 1.
  for (const auto& c : std::vector<Case>{{W("/dashboard/stats/by-country"), 2},
                                         {W("/dashboard/overview"), 2},
                                         {W("/dashboard/logs?limit=10"), 2},
                                         {W("/dashboard/geo"), 2},
                                         {W("/dashboard/geo?limit=1"), 1}}) {
    SCOPED_TRACE(c.path);
    // Drops what earlier requests looked up, so each path is counted alone.
    counting->TakeAsked();
    // A failed request could pass for one with few lookups, so the status is settled first.
    ASSERT_EQ(Get(c.path).status, 200);
    auto asked = counting->TakeAsked();
    EXPECT_EQ(asked.size(), c.lookups);
    for (const auto& ip : asked) EXPECT_TRUE(ip == "81.2.69.10" || ip == "192.0.2.1") << ip;
  }
}

// The third part of each address is i % 22 and the fourth i / 22, so all 1001 differ; i = 1000
// gives 198.18.10.45. The third part also selects one of the 22 countries.
TEST_F(Dashboard, ListLimits) {
  // 22 countries, and 1001 addresses.
  db->Psql("INSERT INTO waf_decisions (agent_id, remote_addr, action, event_time) SELECT '" + agentID +
           "', '198.18.' || (i % 22) || '.' || (i / 22), 'allow', " + at(kBaseTime) + " FROM generate_series(0, 1000) i");
  // The top list stops at 20 even when 500 are asked for, while stats/by-country below returns all
  // 22.
  auto top = Get(W("/dashboard/top/countries?limit=500")).doc()["top_countries"];
  EXPECT_EQ(top.size(), 20u);
  EXPECT_EQ(Get(W("/dashboard/top/countries?limit=3")).doc()["top_countries"].size(), 3u);
  EXPECT_EQ(Get(W("/dashboard/stats/by-country")).doc()["by_country"].size(), 22u);
  auto geo = Get(W("/dashboard/geo?limit=5000")).doc();
  EXPECT_EQ(geo["locations"].size(), 1000u);
  // Counts the locations returned after the cut to 1000, not the 1001 addresses stored.
  EXPECT_EQ(geo["total_locations"], 1000);
  // A limit of 0 gives 500 locations, not an empty list.
  EXPECT_EQ(Get(W("/dashboard/geo?limit=0")).doc()["locations"].size(), 500u);
}

// Nothing is seeded, so this fixes the shape of each answer without rows.
TEST_F(Dashboard, EmptyWindowAnswers) {
  struct Case {
    std::string path;
    json want;
  };
  // The empty forms differ by view: country lists and the app's map answer null, the other lists
  // an empty array, and by_action keeps its three entries with zero counts. The last path creates
  // its app while the table is being built.
  const std::vector<Case> cases = {
      {W("/dashboard/overview"),
       {{"summary", {{"total", 0}, {"allow", 0}, {"log", 0}, {"block", 0}}},
        {"by_action",
         json::parse(R"([{"key":"allow","count":0},{"key":"log","count":0},{"key":"block","count":0}])")},
        {"by_country", nullptr},
        {"time_series", json::array()},
        {"from_ts", kBaseTime - 100},
        {"to_ts", kBaseTime + 100'000},
        {"data_source", "waf_agent"}}},
      {W("/dashboard/stats/by-analyze-method"), {{"by_analyze_method", json::array()}}},
      {W("/dashboard/stats/by-country"), {{"by_country", nullptr}}},
      {W("/dashboard/top/countries"), {{"top_countries", nullptr}}},
      {W("/dashboard/logs"), {{"total", 0}, {"logs", json::array()}}},
      {W("/dashboard/geo"),
       {{"locations", json::array()},
        {"total_requests", 0},
        {"total_locations", 0},
        {"total_allow", 0},
        {"total_log", 0},
        {"total_block", 0}}},
      {W("/apps/" + newApp(projectID, "idle") + "/waf-events/geo"),
       {{"locations", nullptr}, {"total_requests", 0}, {"total_locations", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc(), c.want);
  }
}

TEST_F(Dashboard, FailuresAnswer502AndLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to mu and lines, so it must be removed before they go out of scope.
  // The checks up to that point are all EXPECTs; an ASSERT among them could return early and leave
  // the sink pointing at dead variables.
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // A bound the database cannot turn into a time fails every query of the view.
  const std::string broken = "from_ts=9000000000000000000";
  // line is only the start of the log message; the database's own text after it is not compared.
  struct Case {
    std::string view, error, line;
  };
  const std::vector<Case> cases = {
      {"/dashboard/overview", "Failed to load monitoring data.", "dashboard Overview (agent decisions): "},
      {"/dashboard/logs", "Failed to load logs.", "dashboard Logs (agent decisions): "},
      {"/dashboard/summary", "Failed to load summary.", "dashboard Summary (agent decisions): "},
      {"/dashboard/stats/by-action", "Failed to load stats.", "dashboard ByAction (agent decisions): "},
      {"/dashboard/stats/by-category", "Failed to load stats.", "dashboard ByCategory (agent decisions): "},
      {"/dashboard/stats/by-analyze-method", "Failed to load stats.", "dashboard ByAnalyzeMethod (agent decisions): "},
      {"/dashboard/stats/by-method", "Failed to load stats.", "dashboard ByMethod (agent decisions): "},
      {"/dashboard/stats/time-series", "Failed to load time series.", "dashboard TimeSeries (agent decisions): "},
      {"/dashboard/top/uris", "Failed to load top URIs.", "dashboard TopURIs (agent decisions): "},
      {"/dashboard/top/ips", "Failed to load top IPs.", "dashboard TopIPs (agent decisions): "},
      {"/dashboard/geo", "Failed to load geo locations.", "dashboard GeoLocations (agent decisions): "},
      {"/apps/" + newApp(projectID, "broken") + "/waf-events/geo", "Failed to load geo locations.",
       "AppGeoLocations: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    {
      // The inner block frees the lock before the request. Held any longer, it would block the
      // sink when the server logs, and the request would not finish.
      std::lock_guard lock(mu);
      lines.clear();
    }
    auto r = Get(P(c.view + "?" + broken));
    EXPECT_EQ(r.status, 502);
    // The comparison is exact, so the client sees the fixed text and nothing of the database's
    // message.
    EXPECT_EQ(r.doc(), (json{{"error", c.error}, {"code", "DASHBOARD_ERROR"}}));
    // There is no waiting here, so the check relies on the line being logged before the answer is
    // sent.
    std::lock_guard lock(mu);
    bool logged = false;
    for (const auto& l : lines) logged = logged || l.find(c.line + "") != std::string::npos;
    EXPECT_TRUE(logged) << c.line;
  }
  // The country views never fail.
  EXPECT_EQ(Get(P("/dashboard/stats/by-country?" + broken)).doc(), (json{{"by_country", nullptr}}));
  // From here on nothing refers to the local mutex and list any more, and later tests start
  // without this sink.
  log::SetSink(nullptr);

  // An administrator reaches a project that does not exist: the generic database answer.
  std::string adminToken;
  newUser("admin", adminToken);
  auto gone = Get("/api/projects/00000000-0000-0000-0000-000000000000/dashboard/summary", adminToken);
  // This error does not take the path of the views above, which would give 502 and
  // DASHBOARD_ERROR.
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.doc()["code"], "INTERNAL_ERROR");
}

// Runs the same checks with each GeoIP setup that has no city database; the parameter is the name
// that start() takes.
class DashboardWithoutCity : public Dashboard, public ::testing::WithParamInterface<std::string> {
 protected:
  // Replaces the SetUp of Dashboard without calling it, so only one server is started, with the
  // chosen setup.
  void SetUp() override { start(GetParam()); }
};

TEST_P(DashboardWithoutCity, EveryPlaceIsADash) {
  // The full city database gives both addresses a country. Here they end up together under one
  // dash with a count of 2.
  Seed({{.remoteAddr = "81.2.69.10:5555", .eventTime = at(kBaseTime)}, {.remoteAddr = "198.18.3.1", .eventTime = at(kBaseTime)}});
  EXPECT_EQ(Get(W("/dashboard/stats/by-country")).doc()["by_country"], json::parse(R"([{"key":"—","count":2}])"));
  // Log entries leave the country out when it is not known, while the lists and the map show a
  // dash.
  auto log = Get(W("/dashboard/logs?search=/")).doc()["logs"][0];
  EXPECT_FALSE(log.contains("country_code")) << log.dump();
  std::map<std::string, json> byAddr;
  // Stored in a variable first: looping directly over a part of the temporary document would leave
  // the loop reading freed memory in language versions before C++23.
  auto locations = Get(W("/dashboard/geo")).doc()["locations"];
  for (const auto& l : locations) byAddr[l["remote_addr"]] = l;
  // Stops here if an address is missing, because the lookups with [] below would silently add an
  // empty entry.
  ASSERT_EQ(byAddr.size(), 2u);
  for (const auto& [addr, l] : byAddr) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(l["country_code"], "—");
    EXPECT_EQ(l["country_name"], "");
    EXPECT_EQ(l["city"], "");
    EXPECT_FALSE(l.contains("lat"));
    EXPECT_FALSE(l.contains("lon"));
  }
  // The operator still comes from an ASN database when there is one.
  if (GetParam() == "asn") EXPECT_EQ(byAddr["81.2.69.10:5555"]["isp"], "Example Telekom AG");
  else EXPECT_FALSE(byAddr["81.2.69.10:5555"].contains("isp"));
}

// "none" and "null" have to answer alike, so a server without an enricher behaves like one whose
// enricher finds nothing.
INSTANTIATE_TEST_SUITE_P(GeoIP, DashboardWithoutCity, ::testing::Values("asn", "none", "null"));

}  // namespace
}  // namespace quarn::api::testing
