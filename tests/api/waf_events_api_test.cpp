// The WAF event views over seeded decisions: parameter clamps, the null-versus-[] answers and
// the project and app checks, through curl against the web application.
#include "api/analytics_fixture.h"

namespace quarn::api::testing {
namespace {

// Gives each test a running server and one app, "shop", in the fixture's project. Tests seed
// decisions, then read them back over HTTP through project paths built by P or app paths built by
// A, so one set of rows can be compared across both kinds of view. Seeded rows carry an app id
// where a test sets one.
class WAFEventsAPI : public AnalyticsAPI {
 protected:
  void SetUp() override {
    StartServer(nullptr);
    // A skip or fatal failure inside StartServer returns from that function alone, so without this
    // check SetUp would go on to create an app with no server ready.
    if (IsSkipped() || HasFatalFailure()) return;
    appID = newApp(projectID, "shop");
  }
  // The argument starts with a slash and may carry a query string: "/waf/summary?minutes=5" lands
  // behind this app's id.
  std::string A(const std::string& rest) { return P("/apps/" + appID + rest); }
  std::string appID;
};

TEST_F(WAFEventsAPI, SummaryKeysAndWindow) {
  // Ten rows (4 + 3 + 2 + 1) fall in the last hour. The eleventh, two hours old, tells the default
  // window from a wider one.
  Seed({{.action = "block", .copies = 4},
        {.action = "allow", .copies = 3},
        {.action = "log", .copies = 2},
        {.action = "upstream_error"},
        {.action = "block", .recordedAt = "now() - interval '2 hours'"}});
  auto r = Get(P("/waf-events/summary?minutes=0"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = r.doc();
  // Comparing vectors checks the order of the keys as well as their names, hence the ordered form
  // of the reply.
  EXPECT_EQ(Keys(r.ordered()), (std::vector<std::string>{"window", "requests", "blocks", "allows", "monitors", "logs", "errors",
                                            "block_rate", "avg_latency_us", "unique_ips", "unique_hosts",
                                            "agents_active", "semantic_triggers", "rule_based_triggers",
                                            "hybrid_triggers", "other_triggers"}));
  EXPECT_EQ(d["window"], "60m");
  EXPECT_EQ(d["requests"], 10);
  // 4 blocks of 10 requests; had the old block slipped into the window, this would be 5 of 11.
  EXPECT_EQ(d["block_rate"], 0.4);
  EXPECT_EQ(Get(P("/waf-events/summary?minutes=180")).doc()["requests"], 11);
  // Windows are capped at 43200 minutes, which is 30 days of 1440. Text that is no number falls
  // back to 60, as zero does.
  EXPECT_EQ(Get(P("/waf-events/summary?minutes=100000")).doc()["window"], "43200m");
  EXPECT_EQ(Get(P("/waf-events/summary?minutes=abc")).doc()["window"], "60m");
  EXPECT_EQ(Get(P("/waf-events/summary?agent_id=" + agentID)).doc()["requests"], 10);
  // an id filter that is no id is the client's mistake, not a failed summary
  auto bad = Get(P("/waf-events/summary?agent_id=nope"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.doc(), (json{{"error", "query parameter \"agent_id\" must be a UUID"}, {"code", "INVALID_QUERY"}}));

  // Seeded after the project counts are checked, because rows with an app id count for the project
  // too. The app view must see these two and not the ten without an app.
  Seed({{.action = "block", .app = appID, .copies = 2}});
  auto app = Get(A("/waf/summary?minutes=-3")).doc();
  EXPECT_EQ(app["window"], "60m");
  EXPECT_EQ(app["requests"], 2);
  EXPECT_FALSE(app.contains("unique_hosts"));
  EXPECT_FALSE(app.contains("agents_active"));
  // No upper bound for the app summary.
  EXPECT_EQ(Get(A("/waf/summary?minutes=100000")).doc()["window"], "100000m");
}

TEST_F(WAFEventsAPI, ErrorsAndEmptyAnswers) {
  // The second project is made for the same user, so the 404s below turn on the app's project and
  // not on who is asking.
  auto other = newProject(userID);
  auto foreignApp = newApp(other, "elsewhere");
  struct Case {
    std::string path;
    int status;
    json body;
  };
  // Nothing is seeded, so the lists are empty: the event views answer [], the app's decision list
  // null. A limit of 1000 becomes 50 and a negative offset 0, while 7 and 3 are kept. "IPs" is
  // accepted and echoed in lower case.
  const std::vector<Case> cases = {
      {P("/waf-events/recent?action=bogus"), 400, {{"error", "invalid action filter"}}},
      {P("/waf-events/top/paths"), 400, {{"error", "unknown dimension; expected ips|uris|categories|hosts"}}},
      {A("/waf-events/top/hosts"), 400, {{"error", "unknown dimension; expected ips|uris|categories|user_agents"}}},
      {P("/waf-events/recent"), 200, {{"decisions", json::array()}}},
      {P("/waf-events/timeline"), 200, {{"buckets", json::array()}}},
      {A("/waf-events/timeline"), 200, {{"buckets", json::array()}}},
      {P("/waf-events/top/IPs"), 200, {{"dimension", "ips"}, {"rows", json::array()}}},
      {A("/waf-events/top/user_agents"), 200, {{"dimension", "user_agents"}, {"rows", json::array()}}},
      {A("/waf/decisions?limit=1000&offset=-2"), 200,
       {{"decisions", nullptr}, {"total", 0}, {"limit", 50}, {"offset", 0}}},
      {A("/waf/decisions?action=block&limit=7&offset=3"), 200,
       {{"decisions", nullptr}, {"total", 0}, {"limit", 7}, {"offset", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.doc(), c.body);
  }
  // An app of another project is not found through this project's path.
  for (const std::string& view :
       std::vector<std::string>{"/waf/decisions", "/waf/summary", "/waf-events/timeline", "/waf-events/top/ips"}) {
    auto r = Get(P("/apps/" + foreignApp + view));
    EXPECT_EQ(r.status, 404) << view;
    EXPECT_EQ(r.doc(), (json{{"error", "app not found"}})) << view;
    // A malformed id in the path is answered 404 like an unknown app, unlike the malformed
    // agent_id filter, which is a 400.
    auto malformed = Get(P("/apps/not-a-uuid" + view));
    EXPECT_EQ(malformed.status, 404) << view;
  }
  // An administrator passes the role check on a project that does not exist.
  std::string adminToken;
  newUser("admin", adminToken);
  auto gone = Get("/api/projects/00000000-0000-0000-0000-000000000000/waf-events/summary", adminToken);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.doc(), (json{{"error", "project not found"}}));
  // The app exists, yet the answer names the project: the project is checked before the app.
  auto goneApp = Get("/api/projects/00000000-0000-0000-0000-000000000000/apps/" + appID + "/waf/summary", adminToken);
  EXPECT_EQ(goneApp.status, 404);
  EXPECT_EQ(goneApp.doc(), (json{{"error", "project not found"}}));
}

TEST_F(WAFEventsAPI, RecentTopAndDecisionLists) {
  // The app owns five of these six rows; the monitor row has no app and is a minute older.
  Seed({{.action = "block", .remoteAddr = "10.0.0.9", .uri = "/a", .categories = "{sqli,xss}", .app = appID},
        {.action = "block", .remoteAddr = "10.0.0.9", .uri = "/a", .categories = "{sqli}", .app = appID},
        {.action = "allow", .remoteAddr = "10.0.0.5", .uri = "/b", .app = appID, .copies = 3},
        {.action = "monitor", .remoteAddr = "10.0.0.7", .uri = "/c", .recordedAt = "now() - interval '1 minute'"}});
  // The filter decodes to " Block ", so the project view trims and lowercases it before matching.
  auto recentReply = Get(P("/waf-events/recent?action=%20Block%20"));
  auto recent = recentReply.doc();
  ASSERT_EQ(recent["decisions"].size(), 2u);
  // Both blocked rows satisfy the checks below, so it does not matter which one comes first.
  const auto& first = recent["decisions"][0];
  EXPECT_EQ(Keys(recentReply.ordered()["decisions"][0]), (std::vector<std::string>{"id", "agent_id", "app_id", "host", "method", "uri", "remote_addr",
                                            "country_code", "user_agent", "content_type", "action", "score",
                                            "categories", "cwe", "match_detail", "analyze_method", "body_size",
                                            "latency_us", "body_preview", "event_time", "recorded_at"}));
  EXPECT_EQ(first["action"], "block");
  EXPECT_EQ(first["app_id"], appID);
  EXPECT_TRUE(first["categories"].is_array());
  EXPECT_TRUE(first["id"].is_number_integer());
  EXPECT_EQ(Get(P("/waf-events/recent?limit=1")).doc()["decisions"].size(), 1u);

  struct Case {
    std::string path;
    json rows;
  };
  const std::vector<Case> cases = {
      {P("/waf-events/top/ips"), json::parse(R"([{"label":"10.0.0.9","count":2},{"label":"10.0.0.7","count":1}])")},
      {P("/waf-events/top/ips?scope=all&limit=1"), json::parse(R"([{"label":"10.0.0.5","count":3}])")},
      {P("/waf-events/top/ips?scope=ALL&limit=1"), json::parse(R"([{"label":"10.0.0.9","count":2}])")},
      {P("/waf-events/top/categories"), json::parse(R"([{"label":"sqli","count":2},{"label":"xss","count":1}])")},
      {A("/waf-events/top/uris?limit=1"), json::parse(R"([{"label":"/b","count":3}])")},
      {A("/waf-events/top/user_agents"), json::parse(R"([{"label":"","count":5}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc()["rows"], c.rows);
  }

  auto page = Get(A("/waf/decisions?limit=2&offset=1")).doc();
  // The total covers the five matching rows, not the page: offset 1 leaves four, of which limit 2
  // returns two.
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["limit"], 2);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(page["decisions"].size(), 2u);
  // The app list's action is matched as received.
  EXPECT_EQ(Get(A("/waf/decisions?action=Block")).doc()["total"], 0);
  EXPECT_EQ(Get(A("/waf/decisions?action=block")).doc()["total"], 2);
}

TEST_F(WAFEventsAPI, TimelineBucketLengths) {
  // Two decisions 13,000 s apart in event time, both recorded now.
  Seed({{.action = "block", .eventTime = "to_timestamp(1700000000)"},
        {.action = "allow", .eventTime = "to_timestamp(1700013000)"}});
  struct Case {
    std::string query;
    int64_t bucket;
  };
  // The shortest bucket allowed is the window divided by 200: 43200 minutes are 2592000 s, giving
  // 12960, and 30 minutes give 9. A longer request such as 600 is kept. The 13,000 s gap exceeds
  // the longest bucket here, so the two events cannot share one.
  for (const auto& c : std::vector<Case>{{"minutes=0", 60},
                                         {"minutes=100000&bucket_seconds=1", 12960},
                                         {"minutes=43200&bucket_seconds=1", 12960},
                                         {"minutes=30&bucket_seconds=1", 9},
                                         {"minutes=60&bucket_seconds=600", 600}}) {
    SCOPED_TRACE(c.query);
    auto r = Get(P("/waf-events/timeline?" + c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    auto buckets = r.doc()["buckets"];
    ASSERT_EQ(buckets.size(), 2u);
    // Buckets are aligned to the epoch, not to the window's start: with 12960, 1700000000 rounds
    // down to 1699989120. The database formats the value, in UTC.
    auto want = [&](int64_t t) {
      return db->Psql("SELECT to_char(to_timestamp(" + std::to_string(t / c.bucket * c.bucket) +
                      ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    };
    // Buckets come oldest first. The events lie far in the past, so the window goes by recorded
    // time and the grouping by event time.
    EXPECT_EQ(buckets[0]["bucket_start"], want(1700000000));
    EXPECT_EQ(buckets[1]["bucket_start"], want(1700013000));
    EXPECT_EQ(buckets[0]["blocks"], 1);
    EXPECT_EQ(buckets[1]["allows"], 1);
  }
}

}  // namespace
}  // namespace quarn::api::testing
