// The firewall analytics routes over HTTP with curl, on host_fw_features rows seeded in the test
// cluster and the dashboard's small GeoIP databases: exact drops, busiest hours, top sources and
// origin shares, the range and limit tables with their cache lifetimes, shared cache keys, empty
// selections, no GeoIP, failures that are never cached, and the warmer under a manual clock.
#include <atomic>
#include <mutex>
#include <thread>

#include "api/desired_state.h"
#include "api/handlers/host_policy.h"
#include "api/host_api_fixture.h"
#include "common/log.h"
#include "common/time_format.h"
#include "geo/enricher.h"
#include "repository/host_event_store_pg.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;
using repository::HostEventStore;

// The directory comes from a macro that the build must define, and Adjust appends the two database
// file names to it.
const std::string kGeoDir = QUARN_DASHBOARD_GEO_DIR;

// The real store, with the top-sources and drop-summary reads failing on demand: the PostgreSQL
// reads turn their own failures into empty figures, so a failure reaching the routes needs this.
class FailingReads final : public HostEventStore {
 public:
  // The test fixture holds the same real store through its own pointer and closes it in TearDown,
  // so this wrapper forwards to it and does not close it.
  explicit FailingReads(std::shared_ptr<repository::PostgresHostEventStore> real) : real_(std::move(real)) {}
  // Atomic, because a test body flips it while the code that reads it may be running on another
  // thread that serves a request.
  std::atomic<bool> fail{false};

  Result<repository::DropsSummary> QueryFWFeatureDropsSummaryRange(const domain::Context& ctx,
                                                                   const std::vector<std::string>& ids, int64_t since,
                                                                   int64_t until) override {
    // FailuresAreNotCached searches the log for "is locked by a test" and expects a different,
    // fixed text in the reply. Both failing reads carry the same wording, so change them and that
    // test together.
    if (fail) return Fail("relation \"host_fw_features\" is locked by a test");
    return real_->QueryFWFeatureDropsSummaryRange(ctx, ids, since, until);
  }
  Result<std::vector<repository::FirewallTopIPEntry>> QueryFWFeatureTopIPsRange(const domain::Context& ctx,
                                                                                const std::vector<std::string>& ids,
                                                                                int64_t since, int64_t limit) override {
    if (fail) return Fail("relation \"host_fw_features\" is locked by a test");
    return real_->QueryFWFeatureTopIPsRange(ctx, ids, since, limit);
  }

  // Everything else as the real store does it.
  void SetLatestMetrics(const std::string& a, std::shared_ptr<const repository::EBPFMetricsRow> m) override {
    real_->SetLatestMetrics(a, std::move(m));
  }
  std::shared_ptr<const repository::EBPFMetricsRow> GetLatestMetrics(const std::string& a) override {
    return real_->GetLatestMetrics(a);
  }
  void InsertFirewallEvents(const std::string& a, std::vector<repository::fwEventInMem> e) override {
    real_->InsertFirewallEvents(a, std::move(e));
  }
  std::vector<repository::fwEventInMem> RecentFirewallEventsAll(const std::string& a, int64_t l) override {
    return real_->RecentFirewallEventsAll(a, l);
  }
  std::vector<repository::fwEventInMem> RecentFirewallEventsSince(const std::string& a, int64_t s, int64_t l) override {
    return real_->RecentFirewallEventsSince(a, s, l);
  }
  std::vector<repository::fwEventInMem> RecentFirewallEventsMultiRing(const std::vector<std::string>& a,
                                                                      int64_t l) override {
    return real_->RecentFirewallEventsMultiRing(a, l);
  }
  Status SaveConnectionsSnapshot(const domain::Context& c, const std::string& a,
                                 const std::vector<repository::EBPFConnectionRow>& r) override {
    return real_->SaveConnectionsSnapshot(c, a, r);
  }
  Result<std::vector<repository::EBPFConnectionRow>> LoadConnectionsSnapshot(const domain::Context& c,
                                                                             const std::string& a) override {
    return real_->LoadConnectionsSnapshot(c, a);
  }
  Status SaveBandwidthSnapshot(const domain::Context& c, const std::string& a,
                               const std::vector<repository::EBPFBandwidthRow>& r) override {
    return real_->SaveBandwidthSnapshot(c, a, r);
  }
  Result<std::vector<repository::EBPFBandwidthRow>> LoadBandwidthSnapshot(const domain::Context& c,
                                                                          const std::string& a) override {
    return real_->LoadBandwidthSnapshot(c, a);
  }
  void InsertSecurityEvents(const std::string& a, const std::vector<repository::TraceEventRow>& r) override {
    real_->InsertSecurityEvents(a, r);
  }
  void InsertEnforcementEntries(const std::string& a, const std::vector<repository::EnforcementLogRow>& r) override {
    real_->InsertEnforcementEntries(a, r);
  }
  Result<std::vector<repository::TraceEventRow>> QuerySecurityEvents(const domain::Context& c, const std::string& a,
                                                                     int64_t l) override {
    return real_->QuerySecurityEvents(c, a, l);
  }
  Result<std::vector<repository::TraceEventRow>> QuerySecurityEventsByCategory(const domain::Context& c,
                                                                               const std::string& a,
                                                                               const std::string& cat,
                                                                               int64_t l) override {
    return real_->QuerySecurityEventsByCategory(c, a, cat, l);
  }
  Result<std::vector<repository::TraceEventRow>> QuerySecurityEventsSince(const domain::Context& c,
                                                                          const std::string& a, TimePoint s,
                                                                          int64_t l, int64_t m) override {
    return real_->QuerySecurityEventsSince(c, a, s, l, m);
  }
  Result<std::vector<repository::TraceEventRow>> QuerySecurityEventsMulti(const domain::Context& c,
                                                                          const std::vector<std::string>& a,
                                                                          int64_t m, int64_t l) override {
    return real_->QuerySecurityEventsMulti(c, a, m, l);
  }
  Result<repository::SeverityCounts> QuerySecFeatureSeverityCounts(const domain::Context& c, const std::string& a,
                                                                   int64_t m) override {
    return real_->QuerySecFeatureSeverityCounts(c, a, m);
  }
  Result<repository::SeverityCounts> QuerySecFeatureSeverityCountsMulti(const domain::Context& c,
                                                                        const std::vector<std::string>& a,
                                                                        int64_t m) override {
    return real_->QuerySecFeatureSeverityCountsMulti(c, a, m);
  }
  Result<std::map<std::string, int64_t>> QuerySecFeatureCategoriesMulti(const domain::Context& c,
                                                                        const std::vector<std::string>& a,
                                                                        int64_t m) override {
    return real_->QuerySecFeatureCategoriesMulti(c, a, m);
  }
  Result<std::vector<repository::EnforcementLogRow>> QueryEnforcementLog(const domain::Context& c,
                                                                         const std::string& a, int64_t l) override {
    return real_->QueryEnforcementLog(c, a, l);
  }
  Result<std::vector<repository::EnforcementLogRow>> QueryEnforcementLogSince(const domain::Context& c,
                                                                              const std::string& a, TimePoint s,
                                                                              int64_t l) override {
    return real_->QueryEnforcementLogSince(c, a, s, l);
  }
  // This read and the two after it do not look at fail, although they serve the firewall figures
  // too. Setting the flag therefore breaks the drop summary and the top sources but leaves peak
  // hours, unique counts and the since-count working.
  Result<repository::PeakHours> QueryFWFeaturePeakHours(const domain::Context& c, const std::vector<std::string>& a,
                                                        int64_t s) override {
    return real_->QueryFWFeaturePeakHours(c, a, s);
  }
  Result<int64_t> QueryFWFeatureUniqueIPCount(const domain::Context& c, const std::vector<std::string>& a,
                                              int64_t s) override {
    return real_->QueryFWFeatureUniqueIPCount(c, a, s);
  }
  Result<int64_t> CountFWFeatureDropsSince(const domain::Context& c, const std::vector<std::string>& a,
                                           int64_t m) override {
    return real_->CountFWFeatureDropsSince(c, a, m);
  }

 private:
  std::shared_ptr<repository::PostgresHostEventStore> real_;
};

// One 30-second rollup row as the host event store writes it.
struct Rollup {
  int64_t ago = 0;  // seconds before the clock's now
  // The drop count is not derived from the reasons, so a row has to set both consistently, as in
  // 10 = 4 + 3 + 2 + 1 for the first of kRows. The tests fill rows with designated initializers,
  // which must follow the declaration order, so moving a field breaks them.
  int64_t drops = 0, unique = 0, hour = 0;
  int64_t blocklist = 0, synFlood = 0, rateLimit = 0, geoBlock = 0, portScan = 0, portPolicy = 0, egress = 0,
          other = 0;
  // JSON text that seed puts between single quotes in the SQL unescaped, so it must not contain a
  // single quote. The default is an empty array, which gives a row drops but no sources.
  std::string topSources = "[]";
};

// Runs the routes against seeded rows under a manual clock. The base SetUp comes first, then the
// repository's event store is replaced by the FailingReads wrapper, so the routes read through it.
// Seeded times count back from T, the clock's start, and tests move the clock from T0 to expire
// cache entries.
class FirewallAnalytics : public HostAPIFixture {
 protected:
  void Adjust(WebAppInputs& in) override {
    if (withGeo) {
      // An ASSERT here returns from Adjust alone. The failure reaches the rest of the set-up
      // through the HasFatalFailure check in SetUp.
      auto e = geo::NewMaxMindEnricher(kGeoDir + "/city-v6.mmdb", kGeoDir + "/asn-v6.mmdb");
      ASSERT_TRUE(e) << e.error().message;
      enricher = *e;
      in.geo = enricher;
    }
    // the web application's own warmer would refill entries behind the lifetimes these tests
    // check; the warmer is tested on a handler of its own
    warmerOff.request_stop();
    in.serverStop = warmerOff.get_token();
  }
  void SetUp() override {
    HostAPIFixture::SetUp();
    // A fatal failure or a skip in the base class ends only that function, not this one. Without
    // this check the next lines would use a repository that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    real = repository::NewHostEventStore(repo->DB);
    store = std::make_shared<FailingReads>(real);
    repo->EBPF.SetHostEventStore(store);
    // T drops the fraction of a second and T0 keeps it. Rows and expected timestamps are built
    // from T in whole seconds, while the clock is moved relative to T0.
    T = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    T0 = clock.Now();
  }
  void TearDown() override {
    // The pointer is still null when SetUp returned early. The store was opened on the
    // repository's database, so it is closed before the base class tears its own state down.
    if (real) real->Close();
    HostAPIFixture::TearDown();
  }
  std::string agent(const std::string& name, std::string project = "") {
    // An empty name stands for the fixture's own project. Tests pass another project to get an
    // agent the fixture's routes must not select.
    if (project.empty()) project = projectID;
    auto a = repo->EBPF.RegisterAgentKind(ctx, user.ID, project, name, "", "host");
    EXPECT_TRUE(a) << a.error().message;
    return a->ID;
  }
  void seen(const std::string& id, int secondsAgo) {
    // The time is relative to the manual clock's start and not to the machine's clock, so the
    // online flag does not depend on when the test runs. An agent that never gets this call
    // answers a null last_seen.
    psql("UPDATE agents SET last_seen = to_timestamp(" + std::to_string(T - secondsAgo) + ") WHERE id = '" + id + "'");
  }
  // Writes the rows in one INSERT, so the list must not be empty. The time is T minus ago even
  // after a test has moved the clock: a row with ago 30 seeded at T0 plus two minutes is already
  // 150 seconds old.
  void seed(const std::string& agentID, const std::vector<Rollup>& rows) {
    std::string values;
    for (const auto& r : rows) {
      auto n = [](int64_t v) { return std::to_string(v) + ", "; };
      // The values must stay in the order of the column list in the INSERT below. The helper n
      // appends a comma to each number, which is why the quoted sources come last, without one.
      values += std::string(values.empty() ? "" : ", ") + "('" + agentID + "', to_timestamp(" + std::to_string(T - r.ago) +
                "), " + n(r.drops) + n(r.unique) + n(r.hour) + n(r.blocklist) + n(r.synFlood) + n(r.rateLimit) +
                n(r.geoBlock) + n(r.portScan) + n(r.portPolicy) + n(r.egress) + n(r.other) + "'" + r.topSources + "')";
    }
    psql("INSERT INTO host_fw_features (agent_id, ts, drop_count, unique_src, peak_hour, r_blocklist, r_syn_flood, "
         "r_rate_limit, r_geo_block, r_port_scan, r_port_policy, r_egress, r_other, top_src_ips) VALUES " + values);
  }
  void portPolicies(const std::string& agentID, size_t n) {
    ebpfDesiredState s;
    // The n policies are identical copies. The expected active_rules of 3 for three of them
    // therefore also shows that entries are counted without removing duplicates.
    s.PortPolicies = std::vector<ebpf::PortPolicyAPI>(n, ebpf::PortPolicyAPI{.Port = 22, .Proto = "tcp"});
    ASSERT_TRUE(writeState(*repo, nullptr, ctx, agentID, projectID, s));
  }
  Reply get(const std::string& route) { return curl("GET", project("/host/firewall" + route)); }
  // A status other than 200 is recorded with the route and the body, but the test goes on and the
  // body is still parsed. Where later steps make no sense after a failure, the tests use get with
  // an ASSERT on the status.
  json ok(const std::string& route) {
    auto r = get(route);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    return r.doc();
  }
  std::string at(int64_t unix) {
    return common::FormatRFC3339Nano(TimePoint(std::chrono::seconds(unix)), common::TimeZone::UTC);
  }
  // The routes answer all eight reasons even when they are zero, so the expected object starts
  // full and the argument overrides single entries. A misspelt reason would add a ninth key and
  // make the comparison fail.
  static json drops(std::map<std::string, int64_t> some) {
    json d = {{"blocklist", 0}, {"syn_flood", 0},   {"rate_limit", 0}, {"geo_block", 0},
              {"port_scan", 0}, {"port_policy", 0}, {"egress", 0},     {"other", 0}};
    for (const auto& [k, v] : some) d[k] = v;
    return d;
  }
  // Builds the 24 hourly slots from the few that are not zero. A key of 24 or more is silently
  // dropped. The map is taken by value because its index operator cannot be used on a const map.
  static json hours(std::map<size_t, int64_t> some) {
    json h = json::array();
    for (size_t i = 0; i < 24; ++i) h.push_back(some.count(i) ? some[i] : 0);
    return h;
  }

  // Adjust reads this while the application's inputs are prepared, so a derived fixture has to
  // clear it before it calls the base Adjust.
  bool withGeo = true;
  std::stop_source warmerOff;
  std::shared_ptr<geo::GeoEnricher> enricher;
  std::shared_ptr<repository::PostgresHostEventStore> real;
  std::shared_ptr<FailingReads> store;
  int64_t T = 0;  // the clock's start in Unix seconds
  TimePoint T0;
};

// Rows on both sides of the 5-minute window's start (a row exactly at it belongs to the previous
// window), one older than a day, sources in four countries and one the databases do not know.
const std::vector<Rollup> kRows = {
    {.ago = 100, .drops = 10, .unique = 3, .hour = 4, .blocklist = 4, .synFlood = 3, .egress = 2, .other = 1,
     .topSources = R"([{"ip":"81.2.69.10","blocklist":4,"syn_flood":3,"total":7},)"
                   R"({"ip":"198.18.0.5","egress":2,"other":1,"total":3}])"},
    {.ago = 300, .drops = 2, .unique = 1, .hour = 23, .portScan = 2,
     .topSources = R"([{"ip":"192.0.2.1","port_scan":2,"total":2}])"},
    {.ago = 400, .drops = 5, .unique = 2, .hour = 4, .rateLimit = 5,
     .topSources = R"([{"ip":"198.18.1.9","rate_limit":5,"total":5}])"},
    {.ago = 90'000, .drops = 7, .unique = 4, .hour = 12, .geoBlock = 7,
     .topSources = R"([{"ip":"81.2.69.10","geo_block":7,"total":7}])"},
};

// Checks the four kRows against hand-computed figures, first for five minutes and then for the
// whole history. The clock stays still throughout, so the ages of the rows do not shift between
// requests.
TEST_F(FirewallAnalytics, ExactFiguresOverSeededRollups) {
  std::string edge = agent("edge-1");
  seen(edge, 30);
  seed(edge, kRows);
  portPolicies(edge, 3);

  auto five = ok("/analytics?range=5m");
  // The current window holds just the row of 100 seconds ago, 10 drops. The previous one runs from
  // 600 to 300 seconds ago and takes the rows at 400 and exactly 300, 5 + 2 = 7. Shares are of the
  // current total, so Germany has 7 of 10, or 70 percent. The fields that depend on the clock or
  // the agent's id are filled in below.
  json wantFive = json::parse(R"({"range":"5m","drops_current":{},"drops_previous":{},"total_current":10,
      "total_previous":7,"unique_ips":3,"countries_count":2,"active_rules":3,
      "attack_origins":[{"code":"DE","name":"Germany","count":7,"pct":70.0},
                        {"code":"AT","name":"Austria","count":3,"pct":30.0}]})");
  wantFive["since"] = at(T - 300);
  wantFive["drops_current"] = drops({{"blocklist", 4}, {"syn_flood", 3}, {"egress", 2}, {"other", 1}});
  wantFive["drops_previous"] = drops({{"rate_limit", 5}, {"port_scan", 2}});
  wantFive["peak_hours"] = hours({{4, 10}});
  // The registration time is copied from the answer itself, so this comparison cannot fail on it.
  // The query after the key check compares it with the database, using the first 19 characters,
  // which is the date and time down to the second.
  wantFive["agents"] = json::array({{{"id", edge}, {"name", "edge-1"}, {"online", true}, {"last_seen", at(T - 30)},
                                     {"registered_at", five["agents"][0]["registered_at"]}}});
  EXPECT_EQ(five, wantFive);
  // the twelve keys in their order
  auto ordered = nlohmann::ordered_json::parse(get("/analytics?range=5m").body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"range", "since", "drops_current", "drops_previous", "total_current",
                                            "total_previous", "unique_ips", "countries_count", "active_rules",
                                            "attack_origins", "peak_hours", "agents"}));
  EXPECT_EQ(psql("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || 'T' || "
                 "to_char(created_at AT TIME ZONE 'UTC', 'HH24:MI:SS') FROM agents WHERE id = '" + edge + "'"),
            five["agents"][0]["registered_at"].get<std::string>().substr(0, 19));

  auto all = ok("/analytics");
  EXPECT_EQ(all["range"], "all");
  EXPECT_EQ(all["since"], nullptr);
  // Without a lower bound the row of 90,000 seconds ago counts too: 10 + 2 + 5 + 7 = 24. There is
  // nothing before the whole history, so the previous figures are all zero.
  EXPECT_EQ(all["drops_current"], drops({{"blocklist", 4}, {"syn_flood", 3}, {"egress", 2}, {"other", 1},
                                         {"rate_limit", 5}, {"port_scan", 2}, {"geo_block", 7}}));
  EXPECT_EQ(all["drops_previous"], drops({}));
  EXPECT_EQ(all["total_current"], 24);
  EXPECT_EQ(all["total_previous"], 0);
  // This adds up the rows' own unique counts, 3 + 1 + 2 + 4 = 10. It is not the number of distinct
  // addresses in the source lists, which is four.
  EXPECT_EQ(all["unique_ips"], 10);
  // Drops are added per stored hour, so the two rows with hour 4 give 10 + 5 = 15.
  EXPECT_EQ(all["peak_hours"], hours({{4, 15}, {12, 7}, {23, 2}}));
  EXPECT_EQ(all["countries_count"], 4);
  // Germany merges two rows, 7 + 7 = 14 of 24. The address the databases do not know is answered
  // as XX with an empty name, and it counts among the four countries. The shares are compared as
  // exact doubles, so doing the arithmetic in another order could change a last digit and fail
  // here.
  EXPECT_EQ(all["attack_origins"], json::parse(R"([{"code":"DE","name":"Germany","count":14,"pct":58.333333333333336},
      {"code":"BE","name":"Belgium","count":5,"pct":20.833333333333336},
      {"code":"AT","name":"Austria","count":3,"pct":12.5},{"code":"XX","name":"","count":2,"pct":8.333333333333332}])"));

  // top sources: other and egress together, the country from the city database ("" unknown)
  EXPECT_EQ(ok("/top-ips"), json::parse(R"({"count":4,"ips":[
      {"src_ip":"81.2.69.10","country_code":"DE","country_name":"Germany","blocklist":4,"rate_limit":0,"syn_flood":3,
       "geo_block":7,"port_scan":0,"port_policy":0,"other":0,"total":14},
      {"src_ip":"198.18.1.9","country_code":"BE","country_name":"Belgium","blocklist":0,"rate_limit":5,"syn_flood":0,
       "geo_block":0,"port_scan":0,"port_policy":0,"other":0,"total":5},
      {"src_ip":"198.18.0.5","country_code":"AT","country_name":"Austria","blocklist":0,"rate_limit":0,"syn_flood":0,
       "geo_block":0,"port_scan":0,"port_policy":0,"other":3,"total":3},
      {"src_ip":"192.0.2.1","country_code":"","country_name":"","blocklist":0,"rate_limit":0,"syn_flood":0,
       "geo_block":0,"port_scan":2,"port_policy":0,"other":0,"total":2}]})"));
  // The window holds a single row with two sources, of 7 and 3 drops, so a limit of 1 must leave
  // the larger one.
  EXPECT_EQ(ok("/top-ips?range=5m&limit=1")["ips"][0]["src_ip"], "81.2.69.10");
  EXPECT_EQ(ok("/top-ips?range=5m")["count"], 2);

  // the drop summary, not cached, from the window's start with no end
  struct Case {
    std::string range;
    json want;
  } cases[] = {
      {"5m", drops({{"blocklist", 4}, {"syn_flood", 3}, {"egress", 2}, {"other", 1}})},
      {"15m", drops({{"blocklist", 4}, {"syn_flood", 3}, {"egress", 2}, {"other", 1}, {"rate_limit", 5}, {"port_scan", 2}})},
      {"all", all["drops_current"]},
  };
  // Five minutes take the row at 100 seconds and leave out the one exactly at 300. Fifteen minutes
  // reach 900 seconds back and add the rows at 300 and 400, which brings the sum from 10 to 17.
  for (const auto& c : cases) EXPECT_EQ(ok("/drops-summary?range=" + c.range), (json{{"drops", c.want}})) << c.range;
  // the oracle for the whole history
  EXPECT_EQ(psql("SELECT sum(r_blocklist + r_syn_flood + r_rate_limit + r_geo_block + r_port_scan + r_port_policy + "
                 "r_egress + r_other) FROM host_fw_features WHERE agent_id = '" + edge + "'"),
            "24");
}

TEST_F(FirewallAnalytics, TwentyCountriesAnswerTheFifteenLargest) {
  std::string edge = agent("edge-1");
  // source N in the N-th test country (198.18.N.0/24) with N+1 drops: 210 in all
  std::string top = "[";
  for (int n = 0; n < 20; ++n) {
    top += (n ? "," : "") + std::string(R"({"ip":"198.18.)") + std::to_string(n) + R"(.5","blocklist":)" +
           std::to_string(n + 1) + R"(,"total":)" + std::to_string(n + 1) + "}";
  }
  seed(edge, {{.ago = 10, .drops = 210, .unique = 20, .blocklist = 210, .topSources = top + "]"}});
  auto doc = ok("/analytics?range=24h");
  // The country count covers all 20, although the list of origins is cut to 15.
  EXPECT_EQ(doc["countries_count"], 20);
  const auto& origins = doc["attack_origins"];
  ASSERT_EQ(origins.size(), 15u) << doc.dump();
  const char* largestFirst[] = {"BG", "RO", "SI", "SK", "SE", "PT", "PL", "NO", "NL", "IT", "IE", "HU", "GR", "FI", "ES"};
  for (size_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(origins[i]["code"], largestFirst[i]);
    EXPECT_EQ(origins[i]["count"], 20 - static_cast<int64_t>(i));
    // The share is taken of all 210 drops and not of the 15 listed countries. The first is 20 /
    // 210 * 100, about 9.52, and the shares in the list add up to less than 100.
    EXPECT_DOUBLE_EQ(origins[i]["pct"].get<double>(), (20.0 - static_cast<double>(i)) / 210 * 100);
  }
  EXPECT_EQ(origins[0]["name"], "Bulgaria");
  EXPECT_EQ(ok("/top-ips?range=24h&limit=100")["count"], 20);
}

// Each range with its window and lifetime: a repeat within the lifetime answers the same bytes
// although a drop arrived in between; at the lifetime's end the document is recomputed.
TEST_F(FirewallAnalytics, RangesWindowsAndLifetimes) {
  std::string edge = agent("edge-1");
  seed(edge, {{.ago = 60, .drops = 1, .other = 1}});
  struct Case {
    std::string asked, reported;
    int64_t seconds;  // 0: no bound
    std::chrono::minutes ttl;
  } cases[] = {
      {"5m", "5m", 300, 2min},     {"15m", "15m", 900, 3min},       {"24h", "24h", 86'400, 10min},
      {"7d", "7d", 604'800, 20min}, {"30d", "30d", 2'592'000, 30min}, {"all", "all", 0, 45min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // The previous case left the clock at the end of its lifetime. Going back to T0 makes the
    // expected bounds the same for each case, and entries left by other ranges do not interfere
    // because they have their own keys.
    clock.Set(T0);
    EXPECT_EQ(firewallAnalyticsCacheTTL(c.reported), std::chrono::duration_cast<Duration>(c.ttl));
    // The extra 900 milliseconds must not show in the bounds. This needs T0 to be less than 100
    // milliseconds past a whole second, otherwise the sum would reach the next one.
    auto w = parseFirewallRange(c.asked, T0 + 900ms);  // whole seconds
    EXPECT_EQ(w.Range, c.reported);
    EXPECT_EQ(w.SinceTs, c.seconds ? T - c.seconds : 0);
    // The previous window has the same length and ends where the current one starts. For 5m that
    // is T - 600 to T - 300, with the current one starting at T - 300. The whole history has 0 for
    // all three bounds.
    EXPECT_EQ(w.PrevSinceTs, c.seconds ? T - 2 * c.seconds : 0);
    EXPECT_EQ(w.PrevBeforeTs, c.seconds ? T - c.seconds : 0);

    std::string route = "/analytics?range=" + c.asked;
    auto first = get(route);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.doc()["range"], c.reported);
    EXPECT_EQ(first.doc()["since"], c.seconds ? json(at(T - c.seconds)) : json(nullptr));
    seed(edge, {{.ago = 30, .drops = 1, .other = 1}});
    // One second before the end the old bytes must come back, and exactly at the end they must
    // not. The seeded row tells the two apart, since a recomputed document counts one more drop.
    clock.Set(T0 + c.ttl - 1s);
    EXPECT_EQ(get(route).body, first.body);
    clock.Set(T0 + c.ttl);
    auto later = get(route).doc();
    // Moving the clock also moves the window, so the seeded rows must be recent enough to stay
    // inside. In the tightest case, 5m, the rows at 60 and 30 seconds are 180 and 150 seconds old
    // by then, still under 300.
    EXPECT_EQ(later["total_current"], first.doc()["total_current"].get<int64_t>() + 1);
  }
  // any other name is the whole history, sharing its entry
  clock.Set(T0);
  auto whole = get("/analytics?range=all").body;
  // This drop makes sharing visible: a name with an entry of its own would be computed now and
  // answer a higher total than the stored document.
  seed(edge, {{.ago = 20, .drops = 1, .other = 1}});
  // Range names must match exactly. An unlisted length, another letter case, an empty value and a
  // leading space all fall back to the whole history instead of being refused.
  for (const std::string other : {"1h", "5M", "", "%20all"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(get("/analytics?range=" + other).body, whole);
    EXPECT_EQ(parseFirewallRange(other, T0).Range, "all");
  }
  EXPECT_EQ(json::parse(whole)["drops_previous"], drops({}));
  EXPECT_EQ(json::parse(whole)["total_previous"], 0);

  // top sources share the lifetimes
  auto top = get("/top-ips?range=5m").body;
  seed(edge, {{.ago = 10, .drops = 1, .blocklist = 1, .topSources = R"([{"ip":"198.18.2.1","blocklist":1,"total":1}])"}});
  clock.Set(T0 + 2min - 1s);
  EXPECT_EQ(get("/top-ips?range=5m").body, top);
  clock.Set(T0 + 2min);
  EXPECT_EQ(ok("/top-ips?range=5m")["count"], 1);
}

TEST_F(FirewallAnalytics, LimitsAndTheirSharedEntries) {
  std::string edge = agent("edge-1");
  std::string top = "[";
  for (int n = 0; n < 25; ++n) top += std::string(n ? "," : "") + R"({"ip":"203.0.113.)" + std::to_string(n + 1) + R"(","other":1,"total":1})";
  seed(edge, {{.ago = 10, .drops = 25, .other = 25, .topSources = top + "]"}});
  auto twenty = get("/top-ips?limit=20");
  ASSERT_EQ(twenty.status, 200);
  EXPECT_EQ(twenty.doc()["count"], 20);
  // a new largest source arrives; the entry of limit 20 keeps answering without it
  seed(edge, {{.ago = 5, .drops = 9, .other = 9, .topSources = R"([{"ip":"203.0.113.200","other":9,"total":9}])"}});
  // The first three lie outside 1 to 100 and the others are not whole numbers, so each counts as
  // 20. Equal bytes show that they use the same entry, because a new computation would start with
  // 203.0.113.200.
  for (const std::string limit : {"0", "-5", "101", "abc", "1.5", ""}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(get("/top-ips?limit=" + limit).body, twenty.body);
  }
  EXPECT_EQ(get("/top-ips").body, twenty.body);
  // The limit is part of the key, so 100 is computed now and sees the late source: 25 + 1 = 26. It
  // is also the largest limit accepted, as 101 above fell back to 20.
  auto hundred = ok("/top-ips?limit=100");
  EXPECT_EQ(hundred["count"], 26);
  EXPECT_EQ(hundred["ips"][0]["src_ip"], "203.0.113.200");
  EXPECT_EQ(ok("/top-ips?limit=1")["count"], 1);
}

TEST_F(FirewallAnalytics, OneAgentSelectedEitherWaySharesTheKey) {
  std::string edge = agent("edge-1");
  seed(edge, {{.ago = 10, .drops = 3, .blocklist = 3}});
  auto whole = get("/analytics");
  auto wholeTop = get("/top-ips");
  // Seeded after the first answers were stored. If naming the agent led to another key, the two
  // requests below would be computed afresh and show these 4 drops.
  seed(edge, {{.ago = 5, .drops = 4, .blocklist = 4, .topSources = R"([{"ip":"198.18.3.3","blocklist":4,"total":4}])"}});
  EXPECT_EQ(get("/analytics?agent_id=" + edge).body, whole.body);
  EXPECT_EQ(get("/top-ips?agent_id=" + edge + "&limit=20").body, wholeTop.body);
  // the key names the project and agents: a second agent makes the project's selection another
  agent("edge-2");
  // Nothing has expired, yet the new selection has no entry, so it is computed and counts both
  // rows: 3 + 4 = 7.
  auto both = ok("/analytics");
  EXPECT_EQ(both["total_current"], 7);
  EXPECT_EQ(both["agents"].size(), 2u);
  // another project's agent selects nothing here: refused, its figures never answered
  std::string foreign = agent("elsewhere", newProject(user, "owner"));
  seed(foreign, {{.ago = 5, .drops = 9, .blocklist = 9}});
  auto refused = get("/analytics?agent_id=" + foreign);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"agent not found"})");
}

TEST_F(FirewallAnalytics, NothingSelected) {
  std::string never = agent("never-seen");
  auto one = ok("/analytics?agent_id=" + never);
  EXPECT_EQ(one["agents"][0]["online"], false);
  EXPECT_EQ(one["agents"][0]["last_seen"], nullptr);
  EXPECT_TRUE(one["agents"][0].contains("last_seen"));

  std::string empty = newProject(user, "owner");
  // The get helper is bound to the fixture's project, so requests for the project without agents
  // need their own path.
  auto p = [&](const std::string& r) { return curl("GET", "/api/projects/" + empty + "/host/firewall" + r); };
  EXPECT_EQ(p("/top-ips").body, R"({"count":0,"ips":[]})");
  EXPECT_EQ(p("/drops-summary?range=7d").doc(), (json{{"drops", drops({})}}));
  auto doc = p("/analytics?range=24h").doc();
  EXPECT_EQ(doc["total_current"], 0);
  EXPECT_EQ(doc["total_previous"], 0);
  EXPECT_EQ(doc["drops_current"], drops({}));
  // Without any rows the hours are still 24 zeros and not an empty array, so a reader can index
  // them without a check.
  EXPECT_EQ(doc["peak_hours"], hours({}));
  EXPECT_EQ(doc["attack_origins"], json::array());
  EXPECT_EQ(doc["agents"], json::array());
  EXPECT_EQ(doc["active_rules"], 0);
  EXPECT_EQ(doc["countries_count"], 0);
  EXPECT_EQ(doc["unique_ips"], 0);
  // a viewer of no project is refused by the access layer
  auto stranger = newUser("stranger");
  EXPECT_EQ(curl("GET", project("/host/firewall/analytics"), "", stranger.Token).status, 403);
}

// A failed computation answers its fixed message, keeps the cause in the log, and stores
// nothing: once the store reads again the next request computes.
TEST_F(FirewallAnalytics, FailuresAreNotCached) {
  std::string edge = agent("edge-1");
  seed(edge, kRows);
  std::mutex mu;
  std::string logged;
  // The sink may be called from threads that serve requests, so the text is guarded by a mutex. It
  // refers to locals of this test and must be removed before they go out of scope.
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged += std::string(l);
  });
  store->fail = true;
  auto top = get("/top-ips?range=24h");
  auto summary = get("/drops-summary");
  store->fail = false;
  // Once the sink is removed, the test reads the collected text below without taking the lock.
  log::SetSink(nullptr);
  EXPECT_EQ(top.status, 500);
  EXPECT_EQ(top.body, R"({"error":"failed to load top IPs"})");
  EXPECT_EQ(summary.status, 500);
  EXPECT_EQ(summary.body, R"({"error":"failed to load firewall drop summary"})");
  EXPECT_NE(logged.find("is locked by a test"), std::string::npos) << logged;
  // This repeats the route that failed, with the clock unmoved, so a stored failure would still be
  // answered here. The three rows of the last day name four different sources.
  EXPECT_EQ(ok("/top-ips?range=24h")["count"], 4);
  // Without a range the summary covers the whole history. The 7 geo_block drops come from the row
  // older than a day.
  EXPECT_EQ(ok("/drops-summary")["drops"]["geo_block"], 7);
}

class FirewallAnalyticsWithoutGeoIP : public FirewallAnalytics {
 protected:
  void Adjust(WebAppInputs& in) override {
    withGeo = false;
    FirewallAnalytics::Adjust(in);
  }
};

TEST_F(FirewallAnalyticsWithoutGeoIP, NoCountries) {
  std::string edge = agent("edge-1");
  seed(edge, kRows);
  auto top = ok("/top-ips");
  ASSERT_EQ(top["count"], 4);
  for (const auto& row : top["ips"]) {
    EXPECT_EQ(row["country_code"], "");
    EXPECT_EQ(row["country_name"], "");
  }
  auto doc = ok("/analytics");
  // Without an enricher there are no origins at all, not even the XX entry that unknown addresses
  // get when the databases are loaded. The drop figures are unaffected.
  EXPECT_EQ(doc["attack_origins"], json::array());
  EXPECT_EQ(doc["countries_count"], 0);
  EXPECT_EQ(doc["total_current"], 24);
}

// The warmer on a handler of its own: after its first delay it fills "all", "24h" and "7d" (and
// their top 20) of every project with agents, with the bytes a request would compute; later
// ticks recompute only what is no longer fresh.
TEST_F(FirewallAnalytics, WarmerFillsTheCommonRanges) {
  std::string edge = agent("edge-1");
  std::string edge2 = agent("edge-2");
  seen(edge, 5);
  seed(edge, kRows);
  std::string bare = newProject(user, "owner");  // no agents: nothing to warm

  // This handler has caches of its own but reads the same repository and clock as the web
  // application, so its entries can be inspected directly without going through HTTP.
  HostPolicyHandler h;
  h.Repo = NewStorage(repo);
  h.Geo = enricher;
  h.Now = clock.AsClock();
  std::stop_source serverStop;
  // The first pass starts at once and later ones follow every 50 milliseconds of real time. Expiry
  // follows the manual clock, so entries age only when the test moves it.
  h.StartFirewallCacheWarmer(serverStop.get_token(), 0ms, 50ms);

  std::vector<std::string> ids = {edge, edge2};
  std::string prefix = firewallCacheKeyPrefix(projectID, ids);
  // The key was built from the ids in registration order and is compared with the sorted ones,
  // which shows that the order of the agents does not change the key.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(prefix, projectID + ":" + ids[0] + "," + ids[1] + ":");
  auto waitFor = [&](auto&& done) {
    // Polls for up to 400 times 50 milliseconds, about 20 seconds of real time, and then evaluates
    // the condition once more for the result.
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  auto fresh = [&](firewallReplyCache& cache, const std::string& key) { return cache.Fresh(key, clock.Now()); };
  // Only the top-source entries are awaited. The loop below asserts the analytics entries without
  // waiting, so it depends on the warmer having stored those by the time the three top-source
  // entries exist.
  ASSERT_TRUE(waitFor([&] { return fresh(h.topIPsCache, prefix + "7d:20") && fresh(h.topIPsCache, prefix + "all:20") &&
                                   fresh(h.topIPsCache, prefix + "24h:20"); }));

  auto agents = repo->EBPF.ListAgentsByProject(ctx, projectID);
  ASSERT_TRUE(agents);
  domain::Context bg;
  for (const std::string range : {"all", "24h", "7d"}) {
    SCOPED_TRACE(range);
    auto w = parseFirewallRange(range, clock.Now());
    auto cached = fresh(h.analyticsCache, prefix + range);
    ASSERT_TRUE(cached);
    // The bytes can be equal because neither the clock nor the rows have changed since the
    // warmer's pass.
    EXPECT_EQ(*cached, *h.computeFirewallAnalytics(bg, projectID, *agents, w));
    EXPECT_EQ(*fresh(h.topIPsCache, prefix + range + ":20"), *h.computeFirewallTopIPs(bg, ids, 20, w));
  }
  EXPECT_FALSE(fresh(h.analyticsCache, prefix + "5m"));
  EXPECT_EQ(json::parse(*fresh(h.analyticsCache, prefix + "all"))["total_current"], 24);
  EXPECT_FALSE(fresh(h.analyticsCache, firewallCacheKeyPrefix(bare, {}) + "all"));  // no agents: not warmed

  // Ten minutes on, "24h" has expired and is recomputed with the drop that came since; "all"
  // lives 45 minutes and keeps its bytes.
  auto all = *fresh(h.analyticsCache, prefix + "all");
  seed(edge, {{.ago = 1, .drops = 6, .portPolicy = 6}});
  clock.Set(T0 + 10min);
  ASSERT_TRUE(waitFor([&] {
    auto day = fresh(h.analyticsCache, prefix + "24h");
    // The day's window now starts 85,800 seconds before T. It holds the rows at 100, 300 and 400
    // seconds, 10 + 2 + 5 = 17, plus the 6 new drops, and not the one at 90,000.
    return day && json::parse(*day)["total_current"] == 23;
  }));
  EXPECT_EQ(*fresh(h.analyticsCache, prefix + "all"), all);
  EXPECT_EQ(json::parse(*fresh(h.topIPsCache, prefix + "24h:20"))["count"], 4);

  // the server's stop ends the warmer: nothing is recomputed after it
  serverStop.request_stop();
  // The pause lets a pass already under way finish before the clock moves, since it could
  // otherwise still refill entries at the new time. At 50 minutes "all" has passed its 45, so a
  // warmer still running would make it fresh again during the second pause.
  std::this_thread::sleep_for(200ms);
  clock.Set(T0 + 50min);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fresh(h.analyticsCache, prefix + "all"));
}

// An application whose storage has the access checks but no stores (as some run) has nothing to
// warm: the warmer neither starts nor reads.
TEST(FirewallCacheWarmer, NothingToWarmWithoutStores) {
  HostPolicyHandler h;
  h.Repo = std::make_shared<Storage>();
  // A default stop token can never signal a stop, so a warmer started here would have no way to
  // end. The test relies on none being started.
  h.StartFirewallCacheWarmer({}, 0ms, 1ms);
  // Calling the pass directly shows that it copes with the missing stores itself, without
  // depending on the timing of a thread.
  h.warmFirewallCaches(domain::Context{});
  EXPECT_EQ(h.analyticsCache.Size(), 0u);
  EXPECT_EQ(h.topIPsCache.Size(), 0u);
}

TEST(FirewallReplyCache, FreshUntilExpiryAndSweptAtMostOnceAMinute) {
  firewallReplyCache cache;
  TimePoint t0(std::chrono::seconds(1'700'000'000));
  auto body = [](const char* s) { return std::make_shared<const std::string>(s); };
  cache.Store("a", body("A"), t0 + 2min, t0);
  cache.Store("b", body("B"), t0 + 10s, t0);
  // An entry is fresh strictly before its expiry: one nanosecond earlier it answers, and at the
  // very instant it does not.
  EXPECT_EQ(*cache.Fresh("a", t0 + 2min - 1ns), "A");
  EXPECT_FALSE(cache.Fresh("a", t0 + 2min));
  EXPECT_FALSE(cache.Fresh("b", t0 + 10s));
  // the sweep after the first waits a minute; then the expired "b" goes
  cache.Store("c", body("C"), t0 + 5min, t0 + 30s);
  // "b" expired at 10 seconds and is no longer answered, but it still takes up a place because no
  // sweep has run since the first store.
  EXPECT_EQ(cache.Size(), 3u);
  // Exactly 60 seconds after the first store the sweep is due. It removes "b", while "c" is
  // replaced under its key and not added, which leaves "a" and "c".
  cache.Store("c", body("C2"), t0 + 5min, t0 + 60s);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(*cache.Fresh("c", t0 + 61s), "C2");
}

}  // namespace
}  // namespace quarn::api::testing
