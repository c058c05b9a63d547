// The WAF assignment and decision store against the test cluster; psql reads what it stored.
#include "repository/waf_repo.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <pqxx/pqxx>

#include "repository/errors.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

// Writes through WAFRepo and reads the tables back with SQL, so an error shared by the store's own
// reads and writes still shows. The fixture gives a test one user and one project; agents and apps
// are inserted under them with plain SQL, and their ids then drive assignments, app configs,
// pulls, ports and decisions. A recurring thread is the generation counter kept per agent, which
// writes that affect its bundle must raise by exactly one and a pull must leave alone. The later
// tests cover the bulk insert of decisions: exact text, all-or-nothing batches and deadlines.
class WAFRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the inserts below would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    user = NewUser();
    project = NewProject(user);
    waf = std::make_unique<WAFRepo>(pool);
  }

  // The counter is static and so runs on across tests: agents are named waf-0, waf-1 and so on,
  // with no name used twice in one process.
  std::string newAgent() {
    static int n = 0;
    return SQL("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
               "', 'waf-" + std::to_string(n++) + "', 'waf') RETURNING id");
  }

  // An empty upstream stores NULL for host, port and upstream together. newApp("shop") gives
  // shop.local, 8080 and the default upstream, while newApp("dark", "") gives an app with no
  // listener at all.
  std::string newApp(const std::string& name, const std::string& upstream = "http://127.0.0.1:3000") {
    return SQL("INSERT INTO apps (project_id, name, listen_host, listen_port, upstream_url) VALUES ('" + project +
               "', '" + name + "', " + (upstream.empty() ? "NULL, NULL" : "'" + name + ".local', 8080") + ", " +
               (upstream.empty() ? "NULL" : "'" + upstream + "'") + ") RETURNING id");
  }

  // Folds every error into 0, so 0 may mean no row or a failed read. Where the difference matters,
  // a test calls GetBundleGeneration itself and checks IsNoRows.
  int64_t generation(const std::string& agent) {
    auto g = waf->GetBundleGeneration(ctx, agent);
    return g ? *g : 0;
  }

  std::string user, project;
  std::unique_ptr<WAFRepo> waf;
};

TEST(WAFShapesTest, ModeReductionAndUUIDShape) {
  // Only the exact lower-case "monitor" survives. "Monitor", the empty string and "log" all become
  // "block", so a mistyped mode ends on the enforcing side.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"block", "block"}, {"monitor", "monitor"}, {"Monitor", "block"}, {"", "block"}, {"log", "block"}}) {
    EXPECT_EQ(ReduceWAFMode(in), out) << in;
  }
  struct Case {
    std::string text;
    bool shape;
  };
  // The shape is 8-4-4-4-12 hex digits. The fourth text lacks a hyphen but has an extra digit, so
  // it is still 36 characters long and a length check alone would let it through. PostgreSQL
  // itself accepts the braced form; this check does not.
  for (const auto& c : std::vector<Case>{
           {"123e4567-e89b-12d3-a456-426614174000", true},
           {"123E4567-E89B-F2D3-A456-42661417400F", true},  // any version digit, either case
           {"123e4567-e89b-12d3-a456-42661417400g", false},
           {"123e4567e89b-12d3-a456-4266141740001", false},
           {"123e4567-e89b-12d3-a456-42661417400", false},
           {"{123e4567-e89b-12d3-a456-426614174000}", false},
           {"", false},
           {"shop", false},
       }) {
    EXPECT_EQ(IsUUIDShape(c.text), c.shape) << c.text;
  }
}

TEST_F(WAFRepoTest, AssignmentsRaiseTheGeneration) {
  auto agent = newAgent();
  auto app = newApp("shop");
  // An agent nobody has assigned to has no generation row, and the store reports that as no rows
  // rather than as 0.
  auto none = waf->GetBundleGeneration(ctx, agent);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));

  struct Step {
    // The op picks the call to make; mode is used by "assign" only.
    std::string what, op, mode;
    std::string stored;  // mode|enabled
    int64_t generation;
  };
  // The steps build on one stored pair, so their order matters. Repeating the same assignment
  // still moves the generation from 2 to 3. Unassigning keeps the row and its mode and only clears
  // enabled, and the last step turns that same row on again with a new mode.
  for (const auto& s : std::vector<Step>{
           {"Monitor is no mode of its own", "assign", "Monitor", "block|t", 1},
           {"monitor", "assign", "monitor", "monitor|t", 2},
           {"the same pair again", "assign", "monitor", "monitor|t", 3},
           {"unassign", "unassign", "", "monitor|f", 4},
           {"empty mode", "assign", "", "block|t", 5},
       }) {
    if (s.op == "assign") {
      ASSERT_TRUE(waf->AssignApp(ctx, agent, app, s.mode)) << s.what;
    } else {
      ASSERT_TRUE(waf->UnassignApp(ctx, agent, app)) << s.what;
    }
    EXPECT_EQ(SQL("SELECT mode, enabled FROM waf_agent_apps WHERE agent_id = '" + agent + "' AND app_id = '" + app +
                  "'"),
              s.stored)
        << s.what;
    EXPECT_EQ(generation(agent), s.generation) << s.what;
  }

  // unassigning a pair that never existed still creates the agent's generation
  auto other = newAgent();
  ASSERT_TRUE(waf->UnassignApp(ctx, other, app));
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_agent_apps WHERE agent_id = '" + other + "'"), "0");
  EXPECT_EQ(generation(other), 1);
  ASSERT_TRUE(waf->BumpBundleGeneration(ctx, other));
  EXPECT_EQ(generation(other), 2);

  // A malformed agent id comes back as a failed result, not as an exception that would end the
  // test.
  auto bad = waf->AssignApp(ctx, "not-a-uuid", app, "block");
  EXPECT_FALSE(bad);
}

// A store that read the generation and wrote back the value plus one in separate steps would lose
// updates here and end below 50.
TEST_F(WAFRepoTest, ConcurrentAssignsAllCount) {
  auto agent = newAgent();
  std::vector<std::string> apps;
  for (int i = 0; i < 50; ++i) apps.push_back(newApp("app" + std::to_string(i)));
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 50; ++i) {
    // With i % 5, ten calls share each pair: 2, 7 and 12 all write apps[2]. They therefore collide
    // on the assignment row as well as on the agent's counter. The index is captured by value
    // because the loop moves on while the tasks run.
    runs.push_back(std::async(std::launch::async, [&, i] { return waf->AssignApp(ctx, agent, apps[i % 5], "block"); }));
  }
  for (auto& r : runs) {
    // get() waits for its task, so all fifty calls have finished before the counts are read.
    auto st = r.get();
    EXPECT_TRUE(st) << st.error().message;
  }
  EXPECT_EQ(Psql("SELECT generation FROM waf_agent_bundles WHERE agent_id = '" + agent + "'"), "50");
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_agent_apps WHERE agent_id = '" + agent + "'"), "5");
}

// The bundle holds enabled assignments that have an upstream; the routes also list enabled ones
// without. Both come back in priority order.
TEST_F(WAFRepoTest, BundleAndRouteRows) {
  auto agent = newAgent();
  auto plain = newApp("plain");
  auto configured = newApp("configured");
  auto noUpstream = newApp("dark", "");
  auto disabled = newApp("off");
  // An explicitly empty fcgi_index is set here so that it can be told apart from the column left
  // alone on the plain app, which reads as index.php.
  SQL("UPDATE apps SET fcgi_doc_root = '/srv', fcgi_index = '', proxy_max_conns = 7 WHERE id = '" + configured + "'");
  // Priorities differ from the order of creation: plain is made first but sorts last. The disabled
  // app gets 0, so it would lead both lists if it were not filtered out.
  for (auto [app, priority] : std::vector<std::pair<std::string, int>>{
           {configured, 1}, {noUpstream, 2}, {plain, 3}, {disabled, 0}}) {
    ASSERT_TRUE(waf->AssignApp(ctx, agent, app, "monitor"));
    SQL("UPDATE waf_agent_apps SET priority = " + std::to_string(priority) + " WHERE app_id = '" + app + "'");
  }
  ASSERT_TRUE(waf->UnassignApp(ctx, agent, disabled));
  ASSERT_TRUE(waf->UpsertAppConfig(ctx, configured, R"({"paranoia":2})", 3));

  auto bundle = waf->ListAssignmentsForAgent(ctx, agent);
  ASSERT_TRUE(bundle) << bundle.error().message;
  // Of four assignments one is disabled and one has no upstream, which leaves configured (priority
  // 1) and plain (priority 3).
  ASSERT_EQ(bundle->size(), 2u);
  const auto& c = (*bundle)[0];
  EXPECT_EQ(c.AppID, configured);
  EXPECT_EQ(c.ListenHost, "configured.local");
  EXPECT_EQ(c.ListenPort, 8080);
  EXPECT_EQ(c.Mode, "monitor");
  // The 2 inside the saved JSON does not reach this field; the rules text and the paranoia value
  // are separate.
  EXPECT_EQ(c.Paranoia, 1);
  EXPECT_EQ(c.BodyLimit, 1048576);
  ASSERT_TRUE(c.RulesJSON);
  // The space after the colon comes from the database's JSON output: the value returns equal in
  // meaning, not byte for byte.
  EXPECT_EQ(*c.RulesJSON, R"({"paranoia": 2})");
  EXPECT_EQ(c.Sensitivity, 3);
  EXPECT_EQ(c.ProxyMaxConns, 7);
  EXPECT_EQ(c.ProxyConnWaitMs, 5000);
  EXPECT_EQ(c.FCGIDocRoot, "/srv");
  EXPECT_EQ(c.FCGIIndex, "");  // stored empty stays empty
  const auto& p = (*bundle)[1];
  EXPECT_EQ(p.AppID, plain);
  // An app with no saved config has no rules at all, rather than empty text, and sensitivity 0.
  EXPECT_FALSE(p.RulesJSON);
  EXPECT_EQ(p.Sensitivity, 0);
  EXPECT_EQ(p.FCGIIndex, "index.php");

  auto routes = waf->ListRoutesForAgent(ctx, agent);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0].Name, "configured");
  EXPECT_EQ((*routes)[1].AppID, noUpstream);
  EXPECT_EQ((*routes)[1].Upstream, "");
  // The NULL upstream and port of the dark app read as an empty string and 0.
  EXPECT_EQ((*routes)[1].ListenPort, 0);
  EXPECT_EQ((*routes)[2].Name, "plain");

  auto owner = waf->GetAgentForApp(ctx, plain);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, agent);
  // Unassigning leaves a row behind, but a disabled row does not make its agent the app's owner.
  auto nobody = waf->GetAgentForApp(ctx, disabled);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(IsNoRows(nobody.error()));
  // An agent without assignments is an empty list and a success, unlike the single-row lookups,
  // which report no rows.
  auto empty = waf->ListAssignmentsForAgent(ctx, newAgent());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WAFRepoTest, AppConfigSavesRaiseEveryAgentOfTheApp) {
  auto app = newApp("shared");
  auto a = newAgent(), b = newAgent(), off = newAgent();
  ASSERT_TRUE(waf->AssignApp(ctx, a, app, "block"));
  ASSERT_TRUE(waf->AssignApp(ctx, b, app, "block"));
  ASSERT_TRUE(waf->AssignApp(ctx, off, app, "block"));
  // This call itself raises the agent to 2; the saves that follow must leave it there.
  ASSERT_TRUE(waf->UnassignApp(ctx, off, app));
  auto missing = waf->GetAppConfig(ctx, app);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  ASSERT_TRUE(waf->UpsertAppConfig(ctx, app, R"({"a":1})", 1));
  // Saving empty rules removes the earlier JSON instead of keeping it, and still counts as a save,
  // so the config's own generation reaches 2.
  ASSERT_TRUE(waf->UpsertAppConfig(ctx, app, "", 2));
  auto cfg = waf->GetAppConfig(ctx, app);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Generation, 2);
  EXPECT_EQ(cfg->Sensitivity, 2);
  EXPECT_FALSE(cfg->RulesJSON);
  EXPECT_EQ(generation(a), 3);  // assign, then two saves
  EXPECT_EQ(generation(b), 3);
  EXPECT_EQ(generation(off), 2);  // assign and unassign only

  ASSERT_TRUE(waf->BumpBundleForApp(ctx, app));
  EXPECT_EQ(generation(a), 4);
  EXPECT_EQ(generation(off), 2);
  // An app with no agents has nothing to raise, and that is a success.
  ASSERT_TRUE(waf->BumpBundleForApp(ctx, newApp("lonely")));
}

// The values run 0, 1 after the first pull, 2 after the bump, and still 2 after the second pull.
TEST_F(WAFRepoTest, APullCreatesTheGenerationButNeverRaisesIt) {
  auto agent = newAgent();
  EXPECT_EQ(generation(agent), 0);
  ASSERT_TRUE(waf->MarkBundlePulled(ctx, agent));
  EXPECT_EQ(generation(agent), 1);
  ASSERT_TRUE(waf->BumpBundleGeneration(ctx, agent));
  ASSERT_TRUE(waf->MarkBundlePulled(ctx, agent));
  EXPECT_EQ(Psql("SELECT generation, last_pulled IS NOT NULL FROM waf_agent_bundles WHERE agent_id = '" + agent + "'"),
            "2|t");
}

TEST_F(WAFRepoTest, ProxyListenPortRaisesTheGeneration) {
  auto agent = newAgent();
  // An existing agent without a port reads as 0; only an unknown agent is an error, as the end of
  // this test shows.
  auto none = waf->GetAgentProxyListenPort(ctx, agent);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  struct Step {
    int64_t port;
    std::string stored;
    int64_t read;
  };
  int64_t want = 0;
  // Zero and negative ports both store NULL and read back as 0. Each follows a real port, so the
  // clearing is a true change, and every call raises the generation by one, from 1 to 4.
  for (const auto& s : std::vector<Step>{{8443, "8443", 8443}, {0, "", 0}, {9000, "9000", 9000}, {-5, "", 0}}) {
    ASSERT_TRUE(waf->SetAgentProxyListenPort(ctx, agent, s.port)) << s.port;
    EXPECT_EQ(Psql("SELECT proxy_listen_port FROM agents WHERE id = '" + agent + "'"), s.stored) << s.port;
    auto got = waf->GetAgentProxyListenPort(ctx, agent);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s.read);
    EXPECT_EQ(generation(agent), ++want) << s.port;
  }
  auto missing = waf->GetAgentProxyListenPort(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

// The assignment creates a pair row and a generation row, and the decision adds a third, so a sum
// of 0 proves that all three tables were cleared.
TEST_F(WAFRepoTest, DeletingAnAgentTakesItsRowsAlong) {
  auto agent = newAgent();
  auto app = newApp("gone");
  ASSERT_TRUE(waf->AssignApp(ctx, agent, app, "block"));
  WAFDecision d;
  d.AgentID = agent;
  d.Action = "allow";
  ASSERT_TRUE(waf->InsertDecisions(ctx, {d}));
  SQL("DELETE FROM agents WHERE id = '" + agent + "'");
  EXPECT_EQ(Psql("SELECT (SELECT count(*) FROM waf_agent_apps WHERE agent_id = '" + agent +
                 "') + (SELECT count(*) FROM waf_agent_bundles WHERE agent_id = '" + agent +
                 "') + (SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agent + "')"),
            "0");
}

// Base decision for the tests below. 1,800,000,000 seconds is 2027-01-15 08:00:00 UTC, and the
// 123456 microseconds show that the stored time keeps its full precision. The "/" URI also lets a
// later query tell these rows from altered ones.
WAFDecision decision(const std::string& agent) {
  WAFDecision d;
  d.AgentID = agent;
  d.Host = "shop.local";
  d.Method = "GET";
  d.URI = "/";
  d.RemoteAddr = "203.0.113.7";
  d.Action = "block";
  d.Score = 12;
  d.EventTime = TimePoint(std::chrono::seconds(1'800'000'000) + std::chrono::microseconds(123456));
  return d;
}

TEST_F(WAFRepoTest, DecisionsAreStoredAsTheyCame) {
  auto agent = newAgent();
  auto app = newApp("shop");
  ASSERT_TRUE(waf->InsertDecisions(ctx, {}));

  auto full = decision(agent);
  full.AppID = app;
  full.CountryCode = "DE";
  full.UserAgent = "curl/8.0";
  full.ContentType = "application/json";
  // Quotes, commas and backslashes have meaning in PostgreSQL's array text, so this category must
  // be escaped to remain one element.
  full.Categories = std::vector<std::string>{"sqli", "a \"quoted\", \\ one"};
  full.CWE = "CWE-89";
  // Tab, newline and \N are the column separator, row end and NULL marker of COPY's text format.
  // Left unescaped, they would split the row or change its value.
  full.MatchDetail = "tab\there\nnewline\rcr \\N backslash";
  full.AnalyzeMethod = "semantic";
  // Larger than 32 bits can hold (4,294,967,295 at most), so a narrower type anywhere on the way
  // would change it.
  full.BodySize = 5'000'000'000;
  full.LatencyUS = 250;
  full.BodyPreview = "id=1' OR 1=1";
  auto bare = decision(agent);
  bare.Host = "";
  bare.Method = "";
  bare.URI = "";
  bare.UserAgent = "";
  ASSERT_TRUE(waf->InsertDecisions(ctx, {full, bare}));

  // Converting to UTC makes the text independent of the session's time zone. NULL and empty text
  // both print as nothing here, so the last query of this test tells them apart.
  EXPECT_EQ(Psql("SELECT app_id, host, method, uri, remote_addr, country_code, user_agent, content_type, action, "
                 "score, array_to_json(categories), cwe, analyze_method, body_size, latency_us, body_preview, "
                 "to_char(event_time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), recorded_at IS NOT NULL "
                 "FROM waf_decisions WHERE agent_id = '" +
                 agent + "' ORDER BY id"),
            app +
                "|shop.local|GET|/|203.0.113.7|DE|curl/8.0|application/json|block|12|"
                "[\"sqli\",\"a \\\"quoted\\\", \\\\ one\"]|CWE-89|semantic|5000000000|250|id=1' OR 1=1|"
                "2027-01-15 08:00:00.123456|t\n"
                "||||203.0.113.7||||block|12|[]|||0|0||2027-01-15 08:00:00.123456|t");
  // Compared inside the server because the tab and line breaks would blur the printed output. The
  // text is unescaped twice, by C++ and then by the E'' literal, so four backslashes in the source
  // stand for one.
  EXPECT_EQ(Psql("SELECT match_detail = E'tab\\there\\nnewline\\rcr \\\\N backslash' FROM waf_decisions "
                 "WHERE agent_id = '" + agent + "' AND app_id IS NOT NULL"),
            "t");
  // empty texts: NULL where the column allows none, empty text otherwise
  EXPECT_EQ(Psql("SELECT country_code IS NULL, content_type IS NULL, analyze_method IS NULL, body_preview IS NULL, "
                 "host = '', uri = '', categories = '{}' FROM waf_decisions WHERE agent_id = '" +
                 agent + "' AND app_id IS NULL"),
            "t|t|t|t|t|t|t");
}

TEST_F(WAFRepoTest, ABatchIsStoredWholeOrNotAtAll) {
  auto agent = newAgent();
  std::vector<WAFDecision> batch;
  // App ids that are empty, a plain name or a near-UUID are stored as NULL instead of failing the
  // batch. count(app_id) skips NULLs, hence 3|0.
  for (std::string appID : {std::string(""), std::string("shop"), std::string("123e4567-e89b-12d3-a456-42661417400g")}) {
    auto d = decision(agent);
    d.AppID = appID;
    batch.push_back(d);
  }
  ASSERT_TRUE(waf->InsertDecisions(ctx, batch));
  EXPECT_EQ(Psql("SELECT count(*), count(app_id) FROM waf_decisions WHERE agent_id = '" + agent + "'"), "3|0");

  // one decision the database refuses fails them all
  auto other = newAgent();
  for (auto& d : batch) d.AgentID = other;
  for (auto [badAgent, state] : std::vector<std::pair<std::string, std::string>>{
           {"agent-7", "22P02"},                                // not a UUID
           {"00000000-0000-0000-0000-000000000000", "23503"},  // no such agent
       }) {
    auto mixed = batch;
    // The bad agent sits in the middle, with good decisions before and after it; neither neighbour
    // may remain. Unlike an app id, an agent id is not replaced by NULL.
    mixed[1].AgentID = badAgent;
    auto st = waf->InsertDecisions(ctx, mixed);
    ASSERT_FALSE(st) << badAgent;
    EXPECT_EQ(SQLState(st.error()), state) << st.error().message;
  }
  EXPECT_EQ(SQL("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + other + "'"), "0");

  // NUL bytes, which attack requests carry, are dropped rather than losing the batch
  auto nul = decision(other);
  // The explicit lengths are needed: a string built from the bare literal would stop at the first
  // NUL.
  nul.URI = std::string("/a\0b", 4);
  nul.UserAgent = std::string("\0x", 2);
  nul.BodyPreview = std::string("p=\0\0", 4);
  nul.MatchDetail = std::string("\0", 1);
  nul.Categories = std::vector<std::string>{std::string("sq\0li", 5)};
  // Nothing is left once the NUL is dropped, and the column then holds NULL, so the dropping must
  // come before the choice between NULL and text.
  nul.CountryCode = std::string("\0", 1);
  ASSERT_TRUE(waf->InsertDecisions(ctx, {decision(other), nul}));
  EXPECT_EQ(Psql("SELECT uri, user_agent, body_preview, match_detail, categories, country_code IS NULL "
                 "FROM waf_decisions WHERE agent_id = '" + other + "' AND uri <> '/'"),
            "/ab|x|p=||{sqli}|t");
}

TEST_F(WAFRepoTest, TheCallersDeadlineReachesTheBulkInsert) {
  auto agent = newAgent();
  std::stop_source stopped;
  stopped.request_stop();
  // A context that is already stopped must fail the call even though nothing blocks the insert.
  ASSERT_FALSE(waf->InsertDecisions(domain::Context{stopped.get_token()}, {decision(agent)}));

  // a COPY that waits behind another session's lock ends at the deadline, storing nothing
  pqxx::connection other(db_->DSN());
  // ACCESS EXCLUSIVE conflicts with every other table lock, so the insert has to wait for as long
  // as this transaction stays open.
  pqxx::work lock(other);
  lock.exec("LOCK TABLE waf_decisions IN ACCESS EXCLUSIVE MODE");
  // The stop token is left empty, so only the 300 ms deadline can end the wait.
  domain::Context soon{{}, std::chrono::system_clock::now() + std::chrono::milliseconds(300)};
  auto st = waf->InsertDecisions(soon, {decision(agent), decision(agent)});
  // Released before the checks, since the count below reads the same table and would otherwise
  // wait on this lock.
  lock.abort();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsContextDone(st.error())) << st.error().message;
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agent + "'"), "0");
  // The same repo must still insert after a call that was cut short.
  ASSERT_TRUE(waf->InsertDecisions(ctx, {decision(agent)}));
}

}  // namespace
}  // namespace quarn::repository::testing
