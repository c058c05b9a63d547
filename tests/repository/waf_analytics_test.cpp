// The decision log's read side against the test cluster: decisions seeded with explicit record
// and event times, and hand-written SQL through psql as the independent oracle.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "repository/repo_fixture.h"
#include "repository/waf_repo.h"

namespace quarn::repository::testing {
namespace {

template <class... A>
std::string join(const char* sep, const A&... v) {
  std::ostringstream out;
  const char* s = "";
  ((out << s << v, s = sep), ...);
  return out.str();
}

struct Seed {
  std::string action = "allow";
  std::string recordedAgo = "1 minute";  // recorded_at = now() - this
  int64_t eventTime = 0;                 // Unix seconds; 0: the record time
  std::string remoteAddr = "10.0.0.1";
  std::string host = "shop.test";
  std::string uri = "/";
  std::string userAgent = "ua";
  std::string categories = "{}";
  std::string analyzeMethod;  // empty: NULL
  int64_t latency = 0;
  std::string method = "GET";
  std::string app;  // empty: NULL
};

class WAFAnalyticsTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user = NewUser();
    project = NewProject(user);
    agent = newAgent(project);
    waf = std::make_unique<WAFRepo>(pool);
  }

  std::string newAgent(const std::string& proj) {
    static int n = 0;
    return SQL("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + proj +
               "', 'an-" + std::to_string(n++) + "', 'waf') RETURNING id");
  }
  std::string newApp(const std::string& name) {
    return SQL("INSERT INTO apps (project_id, name) VALUES ('" + project + "', '" + name + "') RETURNING id");
  }

  static std::string q(const std::string& s) { return "'" + s + "'"; }

  void seed(const Seed& s, const std::string& onAgent = "", int copies = 1) {
    std::string recorded = "now() - interval " + q(s.recordedAgo);
    std::string event = s.eventTime ? "to_timestamp(" + std::to_string(s.eventTime) + ")" : recorded;
    SQL("INSERT INTO waf_decisions (agent_id, app_id, host, method, uri, remote_addr, user_agent, action, "
        "categories, analyze_method, latency_us, content_type, body_preview, event_time, recorded_at) "
        "SELECT " + q(onAgent.empty() ? agent : onAgent) + ", " + (s.app.empty() ? "NULL" : q(s.app)) + ", " +
        q(s.host) + ", " + q(s.method) + ", " + q(s.uri) + ", " + q(s.remoteAddr) + ", " + q(s.userAgent) + ", " +
        q(s.action) + ", " + q(s.categories) + ", " + (s.analyzeMethod.empty() ? "NULL" : q(s.analyzeMethod)) +
        ", " + std::to_string(s.latency) + ", 'text/html', 'preview', " + event + ", " + recorded +
        " FROM generate_series(1, " + std::to_string(copies) + ")");
  }

  // The oracle: decisions of this project recorded in the last `minutes`.
  std::string oracle(const std::string& select, const std::string& where = "", int minutes = 60) {
    return Psql("SELECT " + select + " FROM waf_decisions d JOIN agents a ON a.id = d.agent_id WHERE a.project_id = '" +
                project + "' AND d.recorded_at > now() - interval '" + std::to_string(minutes) + " minutes'" + where);
  }

  static std::string labels(const std::vector<WAFTopRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.Label + ":" + std::to_string(r.Count);
    return out;
  }

  std::string user, project, agent;
  std::unique_ptr<WAFRepo> waf;
};

TEST_F(WAFAnalyticsTest, ProjectSummaryCountsEachActionExactly) {
  for (auto [action, n] : std::vector<std::pair<std::string, int>>{
           {"block", 4}, {"allow", 3}, {"log", 2}, {"upstream_error", 1}}) {
    Seed s;
    s.action = action;
    seed(s, "", n);
  }
  auto sum = waf->SummarizeProject(ctx, project, "", 60);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->Window, "60m");
  EXPECT_EQ(sum->Requests, 10);
  EXPECT_EQ(sum->Blocks, 4);
  EXPECT_EQ(sum->Allows, 3);
  EXPECT_EQ(sum->Logs, 2);
  EXPECT_EQ(sum->Errors, 1);
  EXPECT_EQ(sum->Monitors, 0);
  EXPECT_DOUBLE_EQ(sum->BlockRate, 0.4);

  // A capital letter is another action: it counts as a request and nothing else.
  Seed capital;
  capital.action = "Block";
  seed(capital);
  sum = waf->SummarizeProject(ctx, project, "", 60);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Requests, 11);
  EXPECT_EQ(sum->Blocks, 4);
  EXPECT_EQ(oracle("count(*) || '|' || count(*) FILTER (WHERE action = 'block')"),
            std::to_string(sum->Requests) + "|" + std::to_string(sum->Blocks));
  auto line = waf->TimelineForProject(ctx, project, "", 60, 3600);
  ASSERT_TRUE(line);
  int64_t requests = 0, blocks = 0, allows = 0, errors = 0, monitors = 0;
  for (const auto& b : *line) {
    requests += b.Requests, blocks += b.Blocks, allows += b.Allows, errors += b.Errors, monitors += b.Monitors;
  }
  // "log" and "Block" count only in requests.
  EXPECT_EQ(requests, 11);
  EXPECT_EQ(blocks + allows + errors + monitors, 8);
}

TEST_F(WAFAnalyticsTest, SummaryFiguresAgreeWithTheOracle) {
  struct Row {
    std::string action, addr, host, method;
    int64_t latency;
  };
  for (const auto& r : std::vector<Row>{{"block", "10.0.0.1", "a.test", "semantic", 10},
                                        {"monitor", "10.0.0.2", "a.test", "rule_based", 11},
                                        {"allow", "", "b.test", "hybrid", 12},
                                        {"allow", "", "b.test", "ml", 0},
                                        {"allow", "10.0.0.1", "", "", 0}}) {
    Seed s;
    s.action = r.action, s.remoteAddr = r.addr, s.host = r.host, s.analyzeMethod = r.method, s.latency = r.latency;
    seed(s);
  }
  auto other = newAgent(project);
  Seed late;
  late.recordedAgo = "3 hours";  // outside every window below
  seed(late, other);
  seed(Seed{}, other);

  for (int64_t minutes : {0, -5, 60}) {
    auto sum = waf->SummarizeProject(ctx, project, "", minutes);
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(sum->Window, "60m");
    auto want = oracle(
        "count(*), round(avg(latency_us))::bigint, count(DISTINCT remote_addr), count(DISTINCT host), "
        "count(DISTINCT agent_id), count(*) FILTER (WHERE analyze_method = 'semantic'), "
        "count(*) FILTER (WHERE analyze_method = 'rule_based'), count(*) FILTER (WHERE analyze_method = 'hybrid'), "
        "count(*) FILTER (WHERE analyze_method IS NOT NULL AND analyze_method NOT IN ('semantic','rule_based','hybrid'))");
    EXPECT_EQ(want, "6|6|3|4|2|1|1|1|1");  // the seeded rows as intended
    EXPECT_EQ(join("|", sum->Requests, sum->AvgLatencyUS, sum->UniqueIPs, sum->UniqueHosts, sum->AgentsActive,
                   sum->SemanticTriggers, sum->RuleBasedTriggers, sum->HybridTriggers, sum->OtherTriggers),
              want);
  }
  // One agent narrows; an agent of another project gives zeros; a malformed one fails.
  auto one = waf->SummarizeProject(ctx, project, other, 60);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Requests, 1);
  auto foreign = newAgent(NewProject(user));
  auto none = waf->SummarizeProject(ctx, project, foreign, 60);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Requests, 0);
  EXPECT_EQ(none->AvgLatencyUS, 0);
  EXPECT_EQ(none->BlockRate, 0);
  EXPECT_FALSE(waf->SummarizeProject(ctx, project, "not-a-uuid", 60));

  auto app = newApp("shop");
  Seed s;
  s.app = app, s.action = "block", s.latency = 5, s.analyzeMethod = "semantic";
  seed(s, "", 2);
  auto appSum = waf->SummarizeApp(ctx, app, 0);
  ASSERT_TRUE(appSum);
  EXPECT_EQ(join(" ", appSum->Window, appSum->Requests, appSum->Blocks, appSum->BlockRate, appSum->AvgLatency,
                 appSum->SemanticTriggers),
            "60m 2 2 1 5 2");
}

TEST_F(WAFAnalyticsTest, PreviousWindowAndTheFailedHalfOfBoth) {
  struct Case {
    std::string ago;
    bool current, previous;
  };
  const std::vector<Case> cases = {{"59 minutes", true, false},
                                   {"61 minutes", false, true},
                                   {"119 minutes", false, true},
                                   {"121 minutes", false, false}};
  for (const auto& c : cases) {
    Seed s;
    s.recordedAgo = c.ago;
    s.analyzeMethod = "semantic";
    seed(s);
  }
  auto both = waf->SummarizeProjectBoth(ctx, project, "", -1);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->Current.Window, "60m");
  EXPECT_EQ(both->Current.Requests, 1);
  EXPECT_EQ(both->Current.SemanticTriggers, 1);
  ASSERT_TRUE(both->Previous);
  EXPECT_EQ(both->Previous->Window, "prev60m");
  EXPECT_EQ(both->Previous->Requests, 2);
  EXPECT_EQ(both->Previous->SemanticTriggers, 0);  // not counted for the previous window
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agent +
                 "' AND recorded_at > now() - interval '120 minutes' AND recorded_at <= now() - interval '60 minutes'"),
            "2");

  // Twice this many minutes leaves the integer range: only the previous window's query fails.
  auto half = waf->SummarizeProjectBoth(ctx, project, "", 1'500'000'000);
  ASSERT_TRUE(half) << half.error().message;
  EXPECT_FALSE(half->Previous);
  EXPECT_EQ(half->Current.Requests, 4);
  EXPECT_FALSE(waf->SummarizeProjectPrev(ctx, project, "", 1'500'000'000));
  // The current half failing fails the whole.
  EXPECT_FALSE(waf->SummarizeProjectBoth(ctx, project, "bad", 60));
}

TEST_F(WAFAnalyticsTest, TimelineBucketsAlignToTheEpoch) {
  const int64_t t0 = 1'700'000'003;  // fixed event times; recorded now
  for (int64_t off : {0, 1, 17, 60, 3599, 12'959, 12'960}) {
    Seed s;
    s.eventTime = t0 + off;
    s.action = off % 2 ? "block" : "log";
    seed(s);
  }
  Seed late;  // stored just now, happened two days ago: bucketed by its event time
  late.eventTime = t0 - 2 * 86400;
  seed(late);

  struct Case {
    int64_t minutes, bucketSecs, want;
  };
  for (const auto& c : std::vector<Case>{{60, 0, 60},
                                         {1440, 0, 1440},
                                         {60, 10, 18},
                                         {30, 1, 9},
                                         {43200, 1, 12960},
                                         {0, 0, 60},
                                         {60, 7, 18},
                                         {60, 3600, 3600}}) {
    SCOPED_TRACE(std::to_string(c.minutes) + "/" + std::to_string(c.bucketSecs));
    auto line = waf->TimelineForProject(ctx, project, "", c.minutes, c.bucketSecs);
    ASSERT_TRUE(line) << line.error().message;
    std::string got;
    for (const auto& b : *line)
      got += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(b.BucketStart.time_since_epoch()).count()) +
             ":" + std::to_string(b.Requests) + ":" + std::to_string(b.Blocks) + " ";
    std::string b = std::to_string(c.want);
    auto want = Psql("SELECT string_agg(k || ':' || n || ':' || bl || ' ', '' ORDER BY k) FROM (SELECT floor(extract(epoch "
                     "FROM event_time) / " + b + ")::bigint * " + b + " AS k, count(*) AS n, count(*) FILTER (WHERE "
                     "action = 'block') AS bl FROM waf_decisions WHERE agent_id = '" + agent + "' GROUP BY 1) x");
    EXPECT_EQ(got, want);
  }
  auto empty = waf->TimelineForProject(ctx, NewProject(user), "", 60, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WAFAnalyticsTest, TopListsFilterLabelAndLimit) {
  auto app = newApp("shop");
  struct Row {
    std::string action, addr, uri, host, ua, cats;
    int n;
  };
  for (const auto& r : std::vector<Row>{{"block", "10.0.0.1", "/login", "a.test", "curl", "{sqli,xss}", 3},
                                        {"monitor", "10.0.0.2", "/login", "b.test", "", "{sqli,\"\"}", 2},
                                        {"allow", "10.0.0.3", "/", "", "", "{sqli}", 5},
                                        {"log", "", "", "a.test", "bot", "{xss}", 1}}) {
    Seed s;
    s.action = r.action, s.remoteAddr = r.addr, s.uri = r.uri, s.host = r.host, s.userAgent = r.ua;
    s.categories = r.cats, s.app = app;
    seed(s, "", r.n);
  }
  struct Case {
    std::string name;
    std::function<Result<std::vector<WAFTopRow>>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"project ips, attackers", [&] { return waf->TopIPsForProject(ctx, project, "", 60, 10, true); },
       "10.0.0.1:3,10.0.0.2:2"},
      {"project ips, all", [&] { return waf->TopIPsForProject(ctx, project, "", 60, 10, false); },
       "10.0.0.3:5,10.0.0.1:3,10.0.0.2:2"},
      {"project uris", [&] { return waf->TopURIsForProject(ctx, project, "", 60, 10); }, "/:5,/login:5"},
      {"project hosts", [&] { return waf->TopHostsForProject(ctx, project, "", 60, 10); }, "a.test:4,b.test:2"},
      {"project categories", [&] { return waf->TopCategoriesForProject(ctx, project, "", 60, 10); },
       "sqli:5,xss:3"},
      {"app ips", [&] { return waf->TopIPsForApp(ctx, app, 60, 1, false); }, "10.0.0.3:5"},
      {"app categories", [&] { return waf->TopCategoriesForApp(ctx, app, 60, 10); }, "sqli:5,xss:3"},
      {"app user agents", [&] { return waf->TopUserAgentsForApp(ctx, app, 60, 10); }, ":7,curl:3,bot:1"},
      {"app uris", [&] { return waf->TopURIsForApp(ctx, app, 60, 10); }, "/:5,/login:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = c.run();
    ASSERT_TRUE(rows) << rows.error().message;
    auto got = labels(*rows);
    if (c.name == "project uris" || c.name == "app uris") {  // tied counts come in either order
      if (got == "/login:5,/:5") got = "/:5,/login:5";
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Psql("SELECT string_agg(c || ':' || n, ',' ORDER BY n DESC) FROM (SELECT c, count(*) n FROM waf_decisions, "
                 "unnest(categories) c WHERE agent_id = '" + agent +
                 "' AND action IN ('block','monitor') AND c <> '' GROUP BY c) x"),
            "sqli:5,xss:3");

  // Twelve distinct addresses; limits out of range give ten.
  for (int i = 0; i < 12; ++i) {
    Seed s;
    s.remoteAddr = "192.0.2." + std::to_string(i);
    seed(s);
  }
  for (int64_t limit : {0, 51, -1}) {
    auto rows = waf->TopIPsForProject(ctx, project, "", 60, limit, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 10u) << limit;
  }
  auto fifty = waf->TopIPsForProject(ctx, project, "", 60, 50, false);
  ASSERT_TRUE(fifty);
  EXPECT_EQ(fifty->size(), 15u);
}

TEST_F(WAFAnalyticsTest, DecisionListsPageAndFill) {
  auto app = newApp("shop");
  Seed s;
  s.app = app, s.action = "allow", s.categories = "{a,b}", s.analyzeMethod = "semantic";
  seed(s, "", 120);
  Seed newest = s;
  newest.action = "block", newest.recordedAgo = "1 second", newest.uri = "/newest";
  seed(newest);

  auto page = waf->ListDecisionsForApp(ctx, app, "", 501, -4);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->Total, 121);
  ASSERT_EQ(page->Rows.size(), 100u);
  const auto& top = page->Rows[0];
  EXPECT_EQ(top.URI, "/newest");
  EXPECT_EQ(top.AppID, app);
  EXPECT_EQ(top.AgentID, agent);
  EXPECT_EQ(top.Categories, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(top.ContentType, "text/html");
  EXPECT_EQ(top.AnalyzeMethod, "semantic");
  EXPECT_EQ(top.BodyPreview, "preview");
  EXPECT_EQ(top.CountryCode, "");
  EXPECT_EQ(Psql("SELECT id FROM waf_decisions WHERE uri = '/newest' AND agent_id = '" + agent + "'"),
            std::to_string(top.ID));

  auto tail = waf->ListDecisionsForApp(ctx, app, "allow", 50, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Total, 120);
  EXPECT_EQ(tail->Rows.size(), 20u);
  auto none = waf->ListDecisionsForApp(ctx, app, "monitor", 10, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Rows.empty());

  auto recent = waf->ListDecisionsForProject(ctx, project, "block", 0);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].URI, "/newest");
  EXPECT_EQ((*recent)[0].ContentType, "");  // not read by the project list
  EXPECT_EQ((*recent)[0].AnalyzeMethod, "");
  EXPECT_EQ((*recent)[0].BodyPreview, "");
  auto all = waf->ListDecisionsForProject(ctx, project, "", 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100u);
}


TEST(WAFDashboardActions, Translations) {
  struct Case {
    std::string in, filter, shown;
  };
  for (const auto& c : std::vector<Case>{{"allow", "allow", "allow"},
                                         {"block", "block", "block"},
                                         {"monitor", "monitor", "log"},
                                         {"log", "monitor", "log"},
                                         {" LOG ", "monitor", "allow"},
                                         {"Monitor", "monitor", "log"},
                                         {"upstream_error", "", "allow"},
                                         {"", "", "allow"},
                                         {"deny", "", "allow"}}) {
    EXPECT_EQ(mapDashboardActionToAgent(c.in), c.filter) << c.in;
    EXPECT_EQ(MapWAFActionToDashboard(c.in), c.shown) << c.in;
  }
}

TEST_F(WAFAnalyticsTest, DashboardRangeReads) {
  const int64_t t = 1'700'000'000;
  for (auto [action, n] : std::vector<std::pair<std::string, int>>{
           {"allow", 5}, {"upstream_error", 2}, {"monitor", 3}, {"log", 4}, {"block", 1}}) {
    Seed s;
    s.action = action, s.eventTime = t, s.remoteAddr = "192.0.2.9";
    seed(s, "", n);
  }
  Seed late;  // one second past the upper bound
  late.eventTime = t + 61, late.action = "block";
  seed(late);
  Seed edge;  // on the upper bound
  edge.eventTime = t + 60, edge.action = "Monitor", edge.remoteAddr = "192.0.2.9";
  seed(edge);

  auto o = waf->DashboardOverviewFromDecisions(ctx, project, t, t + 60, 0);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(join(" ", o->Summary.Total, o->Summary.Allow, o->Summary.Log, o->Summary.Block), "16 7 3 1");
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agent + "' AND event_time BETWEEN "
                 "to_timestamp(" + std::to_string(t) + ") AND to_timestamp(" + std::to_string(t + 60) + ")"),
            "16");
  ASSERT_EQ(o->ByAction.size(), 3u);
  EXPECT_EQ(join(",", o->ByAction[0].Key, o->ByAction[1].Key, o->ByAction[2].Key), "allow,log,block");
  ASSERT_EQ(o->TimeSeries.size(), 1u);
  EXPECT_EQ(o->TimeSeries[0].Bucket, t / 3600 * 3600);
  EXPECT_EQ(o->TimeSeries[0].Count, 16);

  // Per address and stored action, translated but not merged.
  auto geo = waf->DecisionsGeoAggregates(ctx, project, t, t + 60);
  ASSERT_TRUE(geo);
  std::map<std::string, int> rowsPerAction;
  for (const auto& r : *geo) rowsPerAction[r.Action]++;
  EXPECT_EQ(rowsPerAction["allow"], 2);  // "allow" and "upstream_error"
  EXPECT_EQ(rowsPerAction["log"], 3);    // "monitor", "log" and "Monitor"
  EXPECT_EQ(rowsPerAction["block"], 1);

  auto empty = waf->DashboardOverviewFromDecisions(ctx, project, t + 100, t + 50, 60);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Summary.Total, 0);
  EXPECT_EQ(empty->ByAction.size(), 3u);
  EXPECT_TRUE(empty->TimeSeries.empty());
  auto failed = waf->DashboardOverviewFromDecisions(ctx, project, 9'000'000'000'000'000'000, t, 60);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace quarn::repository::testing
