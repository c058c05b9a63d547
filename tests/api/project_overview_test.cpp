// The project overview over a seeded project (decisions, a host with its agent and telemetry):
// the document through curl against the web application, each key's fallback when its read
// fails, one computation for concurrent misses, one background refresh for a stale entry, each
// caller's own WAF agents, and the warm-up of the standard windows.
#include "api/project_overview.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "api/analytics_fixture.h"
#include "repository/host_event_store_pg.h"

namespace quarn::api::testing {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

// Tests the overview at two levels: over HTTP against the server that SetUp starts, and directly
// through a ProjectOverviews that makeOverviews() builds on the same database. The direct one
// reads through FaultyReads, which can fail a read by name or hold a computation at a gate, and
// its cache runs on a manual clock, so faults, overlaps and ages can be arranged at will. A test
// closes the gate before it starts the work to be held, and has to open it again before it waits
// for that work to finish.
const std::string kGeoDB = QUARN_DASHBOARD_GEO_DIR;

// The store's reads, of which the named ones fail; SummarizeProjectBoth counts computations and
// waits while the gate is closed.
class FaultyReads : public OverviewReads {
 public:
  using OverviewReads::OverviewReads;

  // Looked up under mu_ but assigned by the tests without it, so change it only while no
  // computation is running.
  std::set<std::string> failing;
  // Raised on entry, before the gate and before any injected failure, so computations that are
  // held or about to fail count as well. It is atomic because tests read it without the lock.
  std::atomic<int> computations{0};

  // Holds the computations that arrive from now on; one already past the gate runs to its end.
  void CloseGate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Wakes everyone, as several computations may be waiting here and WaitForComputations uses the
  // same condition variable.
  void OpenGate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Until n computations have begun.
  void WaitForComputations(int n) {
    // The count is raised under the same mutex, so an increase cannot slip in between this check
    // and the wait. There is no timeout: a computation that never starts leaves the test hanging.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return computations.load() >= n; });
  }

  // Every override passes its own method name to maybe(), and that is the string a test puts into
  // failing. The qualified call reaches the real read; without the qualifier the override would
  // call itself.
  Result<IDs> ListAllIDs(const domain::Context& c) override {
    return maybe("ListAllIDs", [&] { return OverviewReads::ListAllIDs(c); });
  }
  Result<Agents> ListNonWAFAgentsByHost(const domain::Context& c, const std::string& h) override {
    return maybe("ListNonWAFAgentsByHost", [&] { return OverviewReads::ListNonWAFAgentsByHost(c, h); });
  }
  Result<Agents> ListAgentsByProject(const domain::Context& c, const std::string& p) override {
    return maybe("ListAgentsByProject", [&] { return OverviewReads::ListAgentsByProject(c, p); });
  }
  Result<repository::ProjectWAFSummaryPair> SummarizeProjectBoth(const domain::Context& c, const std::string& p,
                                                                 const std::string& w, int64_t m) override {
    {
      // The lock ends with this block because maybe() locks the same mutex again through fails(),
      // which would deadlock if it were still held. While a computation waits at the gate the
      // mutex is released, so others can enter and be counted.
      std::unique_lock lock(mu_);
      computations++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    auto both = maybe("SummarizeProjectBoth", [&] { return OverviewReads::SummarizeProjectBoth(c, p, w, m); });
    // SummarizeProjectPrev is no read of its own but a name for half a failure: the current
    // summary arrives and only the previous one is missing.
    if (both && fails("SummarizeProjectPrev")) both->Previous.reset();
    return both;
  }
  Result<std::vector<repository::WAFTimelineBucket>> TimelineForProject(const domain::Context& c,
                                                                        const std::string& p, const std::string& w,
                                                                        int64_t m, int64_t b) override {
    return maybe("TimelineForProject", [&] { return OverviewReads::TimelineForProject(c, p, w, m, b); });
  }
  Result<Rows> TopCategoriesForProject(const domain::Context& c, const std::string& p, const std::string& w,
                                       int64_t m, int64_t l) override {
    return maybe("TopCategoriesForProject", [&] { return OverviewReads::TopCategoriesForProject(c, p, w, m, l); });
  }
  Result<Rows> TopIPsForProject(const domain::Context& c, const std::string& p, const std::string& w, int64_t m,
                                int64_t l, bool a) override {
    return maybe("TopIPsForProject", [&] { return OverviewReads::TopIPsForProject(c, p, w, m, l, a); });
  }
  Result<std::vector<repository::AgentWithHostInfo>> ListAgentsForUser(const domain::Context& c,
                                                                      const std::string& u, const std::string& p,
                                                                      const std::string& k) override {
    return maybe("ListAgentsForUser", [&] { return OverviewReads::ListAgentsForUser(c, u, p, k); });
  }
  Result<std::map<std::string, std::string>> BatchLatestStatus(const domain::Context& c, const IDs& ids) override {
    return maybe("BatchLatestStatus", [&] { return OverviewReads::BatchLatestStatus(c, ids); });
  }
  Result<std::optional<repository::EBPFMetricsRow>> AggregateMetrics(const domain::Context& c,
                                                                    const IDs& ids) override {
    return maybe("AggregateMetrics", [&] { return OverviewReads::AggregateMetrics(c, ids); });
  }
  Result<repository::DropsSummary> FirewallDropsSummaryByMinutes(const domain::Context& c, const IDs& ids,
                                                                 int64_t m) override {
    return maybe("FirewallDropsSummaryByMinutes",
                 [&] { return OverviewReads::FirewallDropsSummaryByMinutes(c, ids, m); });
  }
  Result<std::vector<repository::EBPFEventRow>> RecentEventsMulti(const domain::Context& c, const IDs& ids,
                                                                  int64_t l) override {
    return maybe("RecentEventsMulti", [&] { return OverviewReads::RecentEventsMulti(c, ids, l); });
  }
  Result<std::string> AggregateTraceStatsSince(const domain::Context& c, const IDs& ids, int64_t m) override {
    return maybe("AggregateTraceStatsSince", [&] { return OverviewReads::AggregateTraceStatsSince(c, ids, m); });
  }
  Result<std::vector<repository::TraceEventRow>> RecentTraceEventsMulti(const domain::Context& c, const IDs& ids,
                                                                        int64_t s, int64_t l) override {
    return maybe("RecentTraceEventsMulti", [&] { return OverviewReads::RecentTraceEventsMulti(c, ids, s, l); });
  }
  Result<std::vector<repository::Host>> ListHostsByProject(const domain::Context& c, const std::string& p) override {
    return maybe("ListHostsByProject", [&] { return OverviewReads::ListHostsByProject(c, p); });
  }

 private:
  // Locks for the lookup alone, so the query that follows runs without the mutex.
  bool fails(const std::string& name) {
    std::lock_guard lock(mu_);
    return failing.count(name) > 0;
  }
  template <class F>
  auto maybe(const std::string& name, F&& read) -> decltype(read()) {
    // The failure is returned in place of the read, which is then not run at all. It has to
    // convert to the read's own return type, so this works for reads that return a Result.
    if (fails(name)) return Fail("injected failure of " + name);
    return read();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Open from the start, so tests that never touch the gate run straight through.
  bool open_ = true;
};

class ProjectOverviewTest : public AnalyticsAPI {
 protected:
  void SetUp() override {
    auto enricher = geo::NewMaxMindEnricher(kGeoDB + "/city-v6.mmdb", "");
    ASSERT_TRUE(enricher) << enricher.error().message;
    geo = *enricher;
    StartServer(geo);
    // A skip or a fatal failure inside StartServer only returns from that call, so SetUp has to
    // look for it before it goes on to use the repository.
    if (IsSkipped() || HasFatalFailure()) return;
    events = repository::NewHostEventStore(repo->DB);
    // Attached before seedProject(), which inserts events through repo->EBPF.
    repo->EBPF.SetHostEventStore(events);
    seedProject();
  }
  void TearDown() override {
    // The overviews read through the repository, so they go before the event store is closed and
    // the base fixture is torn down. The store is still null when SetUp ended early.
    overviews.reset();
    if (events) events->Close();
    AnalyticsAPI::TearDown();
  }

  // Decisions of this hour and the hour before, a host with one host agent that reports every
  // kind of telemetry, and a second member with a WAF agent of their own.
  void seedProject() {
    Seed({{.action = "block", .remoteAddr = "198.18.0.1", .categories = "{sqli,xss}", .copies = 4},
          {.action = "monitor", .remoteAddr = "198.18.1.1", .categories = "{sqli}", .copies = 3},
          {.action = "block", .remoteAddr = "10.9.9.9", .categories = "{\"\"}", .copies = 2},
          {.action = "allow", .remoteAddr = "198.18.2.1", .copies = 5},
          {.action = "block", .remoteAddr = "198.18.3.1", .recordedAt = "now() - interval '90 minutes'"}});
    auto host = repo->Host.Create(ctx, userID, projectID, "edge");
    ASSERT_TRUE(host) << host.error().message;
    hostID = host->Record.ID;
    auto agent = repo->EBPF.UpsertAgentForHost(ctx, hostID, userID, projectID, "host", "edge-agent");
    ASSERT_TRUE(agent) << agent.error().message;
    hostAgentID = *agent;
    // No real agent reports here, so its row is given what the aggregate keys should show: a
    // running firewall and trace, 100 received packets and 7 dropped ones.
    db->Psql("UPDATE agents SET last_seen = now(), "
             "last_status_json = '{\"ebpf\": {\"running\": true}, \"trace\": {\"running\": true}}', "
             "last_metrics_json = '{\"rx_packets\": 100, \"dropped_packets\": 7, \"timestamp\": "
             "\"2026-12-16T12:00:00Z\"}' WHERE id = '" + hostAgentID + "'");
    // The recent row adds up to 4 + 2 + 1 = 7 drops. The one from three hours ago holds 300, so a
    // window drawn too wide would show clearly.
    db->Psql("INSERT INTO host_fw_features (agent_id, ts, r_blocklist, r_syn_flood, r_other) VALUES ('" +
             hostAgentID + "', now() - interval '5 minutes', 4, 2, 1), ('" + hostAgentID +
             "', now() - interval '3 hours', 100, 100, 100)");
    db->Psql("INSERT INTO host_sec_features (agent_id, ts, total_events, sev_high, sev_low, cat_counts) VALUES ('" +
             hostAgentID + "', now() - interval '5 minutes', 3, 2, 1, '{\"file\": 3}')");
    std::string values;
    // One event for each severity from 0 to 4, placed 10 - sev minutes ago, so the more severe
    // ones are also the newer: severity 0 is ten minutes old and severity 4 six. Only 3 and 4 are
    // expected in the document, with 4 first.
    for (int sev = 0; sev <= 4; ++sev)
      values += std::string(values.empty() ? "" : ", ") + "('" + hostAgentID + "', now() - interval '" +
                std::to_string(10 - sev) + " minutes', 3, 'openat', 'file', " + std::to_string(sev) + ", 'sev', 'sh')";
    db->Psql("INSERT INTO host_security_events (agent_id, event_time, event_type, event_name, category, severity, "
             "severity_name, comm) VALUES " + values);
    std::vector<repository::EBPFEventRow> evs(10);
    for (size_t i = 0; i < evs.size(); ++i) {
      evs[i].SrcIP = "192.0.2." + std::to_string(i + 1);
      evs[i].Action = "drop";
      evs[i].EventTime = std::chrono::system_clock::now() - seconds(20 - i);
    }
    ASSERT_TRUE(repo->EBPF.InsertEvents(ctx, hostAgentID, evs));

    // The viewer's WAF agent is in the same project but belongs to another user, and no decision
    // is stored for it. That sets the per-caller agent list apart from the figures all members
    // share.
    viewerID = newUser("user", viewerToken);
    ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, viewerID, "viewer"));
    viewerAgentID = db->Psql("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + viewerID + "', '" +
                             projectID + "', 'viewer-waf', 'waf') RETURNING id");
  }

  // An overview over the fixture's store with faults to order, its cache on a clock of its own.
  void makeOverviews(Duration warmUpDelay = seconds(3)) {
    // A second call replaces the reads, the cache and the overviews but not the clock: the
    // computation count starts again from 0 and the cache is empty, while time goes on from where
    // it was.
    reads = std::make_shared<FaultyReads>(repo);
    cache = std::make_shared<OverviewCache>(clock.AsClock());
    ProjectOverviewOptions o;
    o.warmUpDelay = warmUpDelay;
    overviews = std::make_unique<ProjectOverviews>(reads, geo, cache, o);
  }
  // The defaults are what a request without a query string gets: 60 minutes, buckets of 300
  // seconds and a limit of 8.
  overviewParams params(int64_t minutes = 60, int64_t bucket = 300, int64_t limit = 8) const {
    return {projectID, "", "", minutes, bucket, limit};
  }
  // Asks the overviews directly, so no sign-in or membership check stands in between and the user
  // id is whatever the test passes. A failed answer is recorded and gives a null document, so the
  // test runs on.
  ordered_json answer(const overviewParams& p, const std::string& user) {
    auto doc = overviews->Answer(p, user);
    EXPECT_TRUE(doc);
    return doc ? ordered_json::parse(*doc) : ordered_json();
  }
  // Works on its own copy and drops the one part that differs from caller to caller, so the
  // answers of two members can be compared whole.
  static ordered_json withoutAgents(ordered_json doc) {
    doc.erase("waf_agents");
    return doc;
  }
  static std::vector<std::string> agentIDs(const ordered_json& doc) {
    std::vector<std::string> out;
    for (const auto& a : doc["waf_agents"]["agents"]) out.push_back(a["id"]);
    return out;
  }

  std::shared_ptr<geo::GeoEnricher> geo;
  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::string hostID, hostAgentID, viewerID, viewerToken, viewerAgentID;
  // Stands before the cache and the overviews because members are destroyed in reverse order: the
  // clock outlives what reads the time from it.
  ManualClock clock;
  std::shared_ptr<FaultyReads> reads;
  std::shared_ptr<OverviewCache> cache;
  std::unique_ptr<ProjectOverviews> overviews;
};

TEST_F(ProjectOverviewTest, TheDocumentOverHTTP) {
  auto r = Get(P("/overview"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = r.ordered();
  // The keys are compared as a sequence, which pins the order of the document and not just its
  // contents.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"waf_summary", "waf_summary_prev", "waf_timeline", "waf_top_ips",
                                               "waf_top_categories", "waf_top_countries", "waf_agents",
                                               "host_agg_status", "host_agg_metrics", "host_fw_drops_windowed",
                                               "host_fw_drop_reasons", "host_firewall_events", "host_trace_stats",
                                               "host_trace_events", "hosts"}));
  // the summary is the one the summary view answers
  EXPECT_EQ(d["waf_summary"], Get(P("/waf-events/summary")).ordered());
  EXPECT_EQ(d["waf_summary"]["requests"], 14);
  EXPECT_EQ(d["waf_summary_prev"]["window"], "prev60m");
  EXPECT_EQ(d["waf_summary_prev"]["requests"], 1);
  int64_t requests = 0;
  // Where the hour is cut depends on the time of the run, so only the sum is compared. It still
  // shows a decision that is lost or counted twice.
  for (const auto& b : d["waf_timeline"]["buckets"]) {
    requests += b["requests"].get<int64_t>();
  }
  EXPECT_EQ(requests, 14);
  EXPECT_EQ(d["waf_top_ips"], ordered_json::parse(R"({"dimension":"ips","rows":[{"label":"198.18.0.1","count":4},
      {"label":"198.18.1.1","count":3},{"label":"10.9.9.9","count":2}]})"));
  EXPECT_EQ(d["waf_top_categories"], ordered_json::parse(R"({"dimension":"categories","rows":[
      {"label":"sqli","count":7},{"label":"xss","count":4}]})"));
  EXPECT_EQ(d["waf_top_countries"], ordered_json::parse(R"({"dimension":"countries","rows":[
      {"label":"AT","code":"AT","count":4},{"label":"BE","code":"BE","count":3},
      {"label":"Unknown","code":"","count":2}]})"));
  EXPECT_EQ(agentIDs(d), std::vector<std::string>{agentID});
  EXPECT_EQ(d["waf_agents"]["count"], 1);
  EXPECT_EQ(d["host_agg_status"], ordered_json::parse(R"({"total_agents":1,"agents_online":1,"firewall_running":1,
      "firewall_capable":1,"trace_running":1,"trace_capable":1})"));
  EXPECT_EQ(d["host_agg_metrics"]["rx_packets"], 100);
  EXPECT_EQ(d["host_agg_metrics"]["dropped_packets"], 7);
  // This 7 is the sum of the drop reasons within the window, 4 + 2 + 1; it only happens to equal
  // the agent's own dropped_packets above.
  EXPECT_EQ(d["host_fw_drops_windowed"], 7);
  EXPECT_EQ(d["host_fw_drop_reasons"], ordered_json::parse(R"({"blocklist":4,"egress":0,"geo_block":0,"other":1,
      "port_policy":0,"port_scan":0,"rate_limit":0,"syn_flood":2})"));
  EXPECT_EQ(d["host_firewall_events"]["count"], 8) << "the default limit";
  EXPECT_EQ(d["host_firewall_events"]["events"][0]["src_ip"], "192.0.2.10") << "newest first";
  EXPECT_EQ(d["host_trace_stats"]["total_events"], 3);
  EXPECT_EQ(d["host_trace_stats"]["by_severity"]["high"], 2);
  ASSERT_EQ(d["host_trace_events"].size(), 2u) << "high and critical only";
  EXPECT_EQ(d["host_trace_events"][0]["severity"], 4);
  EXPECT_EQ(d["hosts"]["count"], 1);
  EXPECT_EQ(d["hosts"]["hosts"][0]["id"], hostID);

  // the next answer comes from the cache: a decision stored since is not in it, while another
  // key (here the limit) is computed anew
  Seed({{.action = "block", .remoteAddr = "198.18.0.1"}});
  EXPECT_EQ(Get(P("/overview")).ordered(), d);
  // The 14 seeded decisions and the new one make 15, which proves that this key was computed after
  // the insert.
  EXPECT_EQ(Get(P("/overview?limit=9")).ordered()["waf_summary"]["requests"], 15);

  std::string adminToken;
  newUser("admin", adminToken);  // passes every role check, so the project check answers
  auto missing = Get("/api/projects/00000000-0000-0000-0000-000000000000/overview", adminToken);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.doc(), (json{{"error", "project not found"}}));
  std::string strangerToken;
  newUser("user", strangerToken);
  EXPECT_EQ(Get(P("/overview"), strangerToken).status, 403) << "not a member";
}

TEST_F(ProjectOverviewTest, ParametersAndTheirBounds) {
  // Values out of range never fail the request. Minutes of 0 and -5 become 60, and 50000 is cut to
  // 43200, which is 30 days. Limits of 0 and 101 become the default 8, while 100 is accepted and
  // returns the ten events there are.
  struct Case {
    std::string query;
    std::string window;
    // Without bucket_seconds the size follows the window: 300 for 60 minutes, 900 for 720, 3600
    // for 5000 and 86400 for 20000. A requested size is kept within bounds: 10 is raised to 60,
    // and 60 over 43200 minutes is raised to 12960, which splits the 2592000 seconds into 200
    // buckets. A fitting value such as 299 is used as it is.
    int64_t bucket;  // every bucket starts at a multiple of it
    size_t events;   // firewall events answered (the limit)
  } cases[] = {
      {"", "60m", 300, 8},
      {"?minutes=0&limit=0", "60m", 300, 8},
      {"?minutes=-5&limit=101", "60m", 300, 8},
      {"?minutes=50000&bucket_seconds=60&limit=1", "43200m", 12960, 1},
      {"?minutes=720", "720m", 900, 8},
      {"?minutes=720&bucket_seconds=299", "720m", 299, 8},
      {"?minutes=5000", "5000m", 3600, 8},
      {"?minutes=20000", "20000m", 86400, 8},
      {"?bucket_seconds=10&limit=100", "60m", 60, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(P("/overview" + c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = r.doc();
    EXPECT_EQ(d["waf_summary"]["window"], c.window);
    ASSERT_FALSE(d["waf_timeline"]["buckets"].empty());
    for (const auto& b : d["waf_timeline"]["buckets"]) {
      std::string start = b["bucket_start"];
      // The database turns the timestamp into epoch seconds, so its offset is taken into account;
      // a start off the grid leaves a remainder.
      auto epoch = std::stoll(db->Psql("SELECT extract(epoch FROM '" + start + "'::timestamptz)::bigint"));
      EXPECT_EQ(epoch % c.bucket, 0) << start;
    }
    EXPECT_EQ(d["host_firewall_events"]["events"].size(), c.events);
  }
}

TEST_F(ProjectOverviewTest, HostSelection) {
  auto other = newProject(userID);
  // A real host of the same user but in another project, so the empty answer below comes from the
  // project's bounds and not from an unknown id.
  auto foreign = repo->Host.Create(ctx, userID, other, "elsewhere");
  ASSERT_TRUE(foreign);
  auto noAgents = ordered_json::parse(R"({"host_agg_status":{"total_agents":0,"agents_online":0,"firewall_running":0,
      "firewall_capable":0,"trace_running":0,"trace_capable":0},"host_agg_metrics":null,"host_fw_drops_windowed":0,
      "host_fw_drop_reasons":{},"host_firewall_events":{"events":[],"count":0},"host_trace_stats":{},
      "host_trace_events":[]})");
  auto d = Get(P("/overview?host_id=" + foreign->Record.ID)).ordered();
  // Only the host keys listed in noAgents are compared. The drop reasons are an empty object here,
  // not a list of zeros as after a failed read.
  for (auto it = noAgents.begin(); it != noAgents.end(); ++it) EXPECT_EQ(d[it.key()], it.value()) << it.key();
  EXPECT_EQ(d["hosts"]["count"], 1) << "the project's hosts whatever the selection";
  EXPECT_EQ(Get(P("/overview?host_id=not-a-uuid")).status, 400);
  EXPECT_EQ(Get(P("/overview?host_id=" + hostID)).doc()["host_agg_status"]["total_agents"], 1);
  // a WAF agent of the project narrows the WAF parts to its decisions
  EXPECT_EQ(Get(P("/overview?waf_agent_id=" + viewerAgentID)).doc()["waf_summary"]["requests"], 0);
  // The seeded decisions all belong to this agent, so narrowing to it keeps the 14, while the
  // viewer's agent above leaves none.
  EXPECT_EQ(Get(P("/overview?waf_agent_id=" + agentID)).doc()["waf_summary"]["requests"], 14);
}

TEST_F(ProjectOverviewTest, EachMemberSeesTheirOwnWAFAgents) {
  // over HTTP: the second request is a cache hit computed for the first caller
  auto owner = Get(P("/overview")).ordered();
  auto viewer = Get(P("/overview"), viewerToken).ordered();
  EXPECT_EQ(agentIDs(owner), std::vector<std::string>{agentID});
  EXPECT_EQ(agentIDs(viewer), std::vector<std::string>{viewerAgentID});
  EXPECT_EQ(Keys(viewer), Keys(owner));
  // The viewer's answer may differ from the owner's in the agent list and nowhere else.
  EXPECT_EQ(withoutAgents(viewer), withoutAgents(owner));

  // a member with no agent of their own sees none, not the project's
  std::string token;
  auto third = newUser("user", token);
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, third, "viewer"));
  EXPECT_EQ(Get(P("/overview"), token).ordered()["waf_agents"], ordered_json::parse(R"({"agents":[],"count":0})"));

  // and so does a caller without a user id, who would otherwise be shown every agent
  makeOverviews();
  EXPECT_EQ(answer(params(), "")["waf_agents"], ordered_json::parse(R"({"agents":[],"count":0})"));
}

TEST_F(ProjectOverviewTest, EveryKeyFallsBackAlone) {
  makeOverviews();
  // The baseline with every read working. Each case below changes only its own keys in a copy and
  // compares whole documents, so a failure that spread to another key would show.
  auto healthy = answer(params(60, 300, 10), userID);
  ASSERT_FALSE(healthy["waf_summary"].is_null());
  // A failed drops read names every reason with a zero, whereas a project without host agents gets
  // an empty object. The two fallbacks are kept apart on purpose in the cases below.
  auto zeroDrops = ordered_json::parse(R"({"blocklist":0,"egress":0,"geo_block":0,"other":0,"port_policy":0,
      "port_scan":0,"rate_limit":0,"syn_flood":0})");
  auto noHostAgents = ordered_json::parse(R"({"host_agg_status":{"total_agents":0,"agents_online":0,
      "firewall_running":0,"firewall_capable":0,"trace_running":0,"trace_capable":0},"host_agg_metrics":null,
      "host_fw_drops_windowed":0,"host_fw_drop_reasons":{},"host_firewall_events":{"events":[],"count":0},
      "host_trace_stats":{},"host_trace_events":[]})");
  // Some reads feed several keys, which then fall back together: TopIPsForProject feeds the
  // addresses and the countries, SummarizeProjectBoth both summaries, and ListAgentsByProject
  // everything that depends on the host agents.
  struct Case {
    std::string read;
    ordered_json changed;  // the keys that differ from the healthy document
  } cases[] = {
      {"SummarizeProjectBoth", {{"waf_summary", nullptr}, {"waf_summary_prev", ordered_json::object()}}},
      {"SummarizeProjectPrev", {{"waf_summary_prev", ordered_json::object()}}},
      {"TimelineForProject", {{"waf_timeline", {{"buckets", ordered_json::array()}}}}},
      {"TopIPsForProject",
       {{"waf_top_ips", {{"dimension", "ips"}, {"rows", ordered_json::array()}}},
        {"waf_top_countries", {{"dimension", "countries"}, {"rows", ordered_json::array()}}}}},
      {"TopCategoriesForProject",
       {{"waf_top_categories", {{"dimension", "categories"}, {"rows", ordered_json::array()}}}}},
      {"ListAgentsForUser", {{"waf_agents", {{"agents", ordered_json::array()}, {"count", 0}}}}},
      {"BatchLatestStatus",
       {{"host_agg_status", ordered_json::parse(R"({"total_agents":1,"agents_online":1,"firewall_running":0,
           "firewall_capable":0,"trace_running":0,"trace_capable":0})")}}},
      {"AggregateMetrics", {{"host_agg_metrics", nullptr}}},
      {"FirewallDropsSummaryByMinutes", {{"host_fw_drops_windowed", 0}, {"host_fw_drop_reasons", zeroDrops}}},
      {"RecentEventsMulti", {{"host_firewall_events", {{"events", ordered_json::array()}, {"count", 0}}}}},
      {"AggregateTraceStatsSince", {{"host_trace_stats", ordered_json::object()}}},
      {"RecentTraceEventsMulti", {{"host_trace_events", ordered_json::array()}}},
      {"ListHostsByProject", {{"hosts", {{"hosts", ordered_json::array()}, {"count", 0}}}}},
      {"ListAgentsByProject", noHostAgents},
  };
  // limits of 10 and more answer all ten firewall events, so each case can have a key of its own
  int64_t limit = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    // Replaces the whole set, so the failure of the case before does not carry over.
    reads->failing = {c.read};
    auto want = healthy;
    for (auto it = c.changed.begin(); it != c.changed.end(); ++it) want[it.key()] = it.value();
    // Raised before use, so the 14 cases run with limits 11 to 24. A repeated key would be
    // answered from the cache, and the injected failure would never be reached.
    auto p = params(60, 300, ++limit);
    auto got = answer(p, userID);
    EXPECT_EQ(Keys(got), Keys(healthy));
    EXPECT_EQ(got, want);
    // the document with its fallbacks is cached like any other
    EXPECT_TRUE(cache->Get(p.cacheKey()).found);
  }
}

TEST_F(ProjectOverviewTest, ConcurrentMissesShareOneComputation) {
  makeOverviews();
  // Closed before the first thread starts, so that its computation is certain to be still running
  // when the second caller arrives.
  reads->CloseGate();
  ordered_json first, second;
  std::thread a([&] { first = answer(params(), userID); });
  // Makes a the caller that computes; b is started only once that computation is under way.
  reads->WaitForComputations(1);
  std::thread b([&] { second = answer(params(), viewerID); });
  while (overviews->SharingComputation(params()) < 1) std::this_thread::yield();
  // Reached only when b is counted as sharing. Opened any earlier, the gate could let a finish
  // first, and b would find a cached entry instead of joining the computation.
  reads->OpenGate();
  a.join();
  b.join();
  EXPECT_EQ(reads->computations.load(), 1);
  EXPECT_EQ(withoutAgents(first), withoutAgents(second));
  // The shared part was computed once, yet each caller still gets their own agents.
  EXPECT_EQ(agentIDs(first), std::vector<std::string>{agentID});
  EXPECT_EQ(agentIDs(second), std::vector<std::string>{viewerAgentID});
  auto hit = cache->Get(params().cacheKey());
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(ordered_json::parse(*hit.body), withoutAgents(first)) << "the cached part holds no caller's agents";
}

TEST_F(ProjectOverviewTest, AStaleEntryIsAnsweredAndRefreshedOnce) {
  makeOverviews();
  auto p = params();
  auto fresh = answer(p, userID);
  ASSERT_EQ(reads->computations.load(), 1);
  // Holding the old body keeps its memory in use, so the pointer comparison in the loop below
  // cannot mistake a new body at the same address for the old one.
  auto before = cache->Get(p.cacheKey()).body;

  // One second short of the 240 at which an entry is last fresh.
  clock.Advance(seconds(239));
  answer(p, userID);
  EXPECT_EQ(reads->computations.load(), 1) << "fresh: no refresh";

  clock.Advance(seconds(2));  // 241 s: stale
  // Closed before the stale read, so the refresh which that read starts cannot finish and replace
  // the entry while the old answer is being checked.
  reads->CloseGate();
  Seed({{.action = "block", .remoteAddr = "198.18.0.1"}});
  // answered at once from the old entry while the refresh waits at the gate
  EXPECT_EQ(answer(p, userID), fresh);
  // The answer above returned although the gate is closed, so the refresh runs apart from the
  // caller and the test has to wait for it to arrive.
  reads->WaitForComputations(2);
  EXPECT_EQ(answer(p, viewerID)["waf_summary"], fresh["waf_summary"]);
  EXPECT_EQ(reads->computations.load(), 2) << "one refresh for both stale hits";
  EXPECT_FALSE(cache->MarkRefreshing(p.cacheKey())) << "marked while it runs";
  reads->OpenGate();
  while (cache->Get(p.cacheKey()).body == before) std::this_thread::yield();
  // The refreshed entry includes the decision stored while the refresh was held: 14 + 1 = 15.
  EXPECT_EQ(answer(p, userID)["waf_summary"]["requests"], 15);
  while (!cache->MarkRefreshing(p.cacheKey())) std::this_thread::yield();  // unmarked when done
  // The loop above learned that the mark was free by taking it, so it is given back here; left in
  // place, it would keep this key from being refreshed again.
  cache->UnmarkRefreshing(p.cacheKey());

  // an expired entry is computed while the caller waits
  clock.Advance(seconds(301));
  Seed({{.action = "block", .remoteAddr = "198.18.0.1"}});
  // At 301 seconds the refreshed entry is past the last stale second, 300, so the caller gets the
  // new count of 16 rather than the old 15. This is the third computation, after the first answer
  // and the refresh.
  EXPECT_EQ(answer(p, userID)["waf_summary"]["requests"], 16);
  EXPECT_EQ(reads->computations.load(), 3);
}

TEST_F(ProjectOverviewTest, WarmUpFillsTheStandardWindowsOfEveryProject) {
  auto second = newProject(userID);
  makeOverviews(Duration::zero());
  auto projects = repo->Project.ListAllIDs(ctx);
  ASSERT_TRUE(projects);
  // an entry already there is kept
  overviewCacheKey kept{projectID, "", "", 360, 900, 8};
  auto keptBody = std::make_shared<const std::string>("{}");
  cache->Set(keptBody, kept);

  std::stop_source serverStop;
  overviews->StartWarmUp(serverStop.get_token());
  overviews->WaitWarmUp();
  // Three windows for each project, less the one already cached: two projects would give 3 * 2 - 1
  // = 5. The number of projects is read from the database, so others that exist there are counted
  // too.
  EXPECT_EQ(reads->computations.load(), static_cast<int>(3 * projects->size() - 1));
  for (const auto& project : {projectID, second}) {
    // Each pair cuts its window into 24 buckets, for example 60 * 60 / 150 and 1440 * 60 / 3600.
    for (auto [minutes, bucket] : {std::pair{60, 150}, {360, 900}, {1440, 3600}}) {
      SCOPED_TRACE(project + " " + std::to_string(minutes));
      overviewCacheKey key{project, "", "", minutes, bucket, 8};
      auto hit = cache->Get(key);
      ASSERT_TRUE(hit.found);
      if (key == kept) {
        // The pointers are compared, so even a rewrite with equal text would be noticed.
        EXPECT_EQ(hit.body, keptBody);
        continue;
      }
      auto doc = ordered_json::parse(*hit.body);
      EXPECT_FALSE(doc.contains("waf_agents")) << "no user's agents in what every member is served";
      EXPECT_EQ(doc["waf_summary"]["window"], std::to_string(minutes) + "m");
    }
  }
  // a request with the warm-up's parameters is a hit; the default bucket is another key
  auto before = reads->computations.load();
  answer(params(60, 150, 8), userID);
  EXPECT_EQ(reads->computations.load(), before);
  answer(params(60, 300, 8), userID);
  EXPECT_EQ(reads->computations.load(), before + 1);
}

TEST_F(ProjectOverviewTest, WarmUpEndsWithTheServerAndOnAFailedProjectList) {
  // stopped during its delay: nothing computed
  makeOverviews(std::chrono::hours(1));
  std::stop_source serverStop;
  overviews->StartWarmUp(serverStop.get_token());
  serverStop.request_stop();
  // Returns only if the stop request cuts the delay short; otherwise the test would sit here for
  // the full hour.
  overviews->WaitWarmUp();
  EXPECT_EQ(reads->computations.load(), 0);
  EXPECT_EQ(cache->Size(), 0u);

  // New reads and a new cache, so the zeros checked below belong to this run alone.
  makeOverviews(Duration::zero());
  // The list of projects is where the warm-up starts. When it cannot be read, the warm-up has to
  // end by itself, with nothing computed and nothing cached.
  reads->failing = {"ListAllIDs"};
  std::stop_source live;
  overviews->StartWarmUp(live.get_token());
  overviews->WaitWarmUp();
  EXPECT_EQ(reads->computations.load(), 0);
  EXPECT_EQ(cache->Size(), 0u);
}

TEST_F(ProjectOverviewTest, CountriesOfTheTopAddresses) {
  // twelve countries: the ten largest are kept; without an enricher there are none
  std::vector<Decision> rows;
  for (int n = 4; n < 16; ++n)
    rows.push_back({.action = "block", .remoteAddr = "198.18." + std::to_string(n) + ".7", .copies = 20 - n});
  Seed(rows);
  auto d = Get(P("/overview")).doc();
  auto countries = d["waf_top_countries"]["rows"];
  ASSERT_EQ(countries.size(), 10u);
  EXPECT_EQ(countries[0], json::parse(R"({"label":"DK","code":"DK","count":16})"));
  for (size_t i = 1; i < countries.size(); ++i) EXPECT_GE(countries[i - 1]["count"], countries[i]["count"]);
  // Five addresses are shown beside ten countries, so the countries must be drawn from a longer
  // list of addresses than the one in the document.
  EXPECT_EQ(d["waf_top_ips"]["rows"].size(), 5u);

  reads = std::make_shared<FaultyReads>(repo);
  cache = std::make_shared<OverviewCache>(clock.AsClock());
  // The same decisions without an enricher: the countries become an empty list, while the
  // addresses are still answered.
  overviews = std::make_unique<ProjectOverviews>(reads, nullptr, cache);
  auto none = answer(params(), userID);
  EXPECT_EQ(none["waf_top_countries"]["rows"], ordered_json::array());
  EXPECT_EQ(none["waf_top_ips"]["rows"].size(), 5u);
}

}  // namespace
}  // namespace quarn::api::testing
