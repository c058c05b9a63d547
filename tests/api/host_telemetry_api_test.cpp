// The host telemetry read routes over HTTP with curl: golden replies of the single-agent reads,
// the online window at its edge, aggregates over a selection (the summed drop rate included),
// lists that are never null, trace event filters, the type catalogue, clearing the enforcement
// log, and store failures that answer the generic 500 without their text.
#include "api/host_api_fixture.h"
#include "common/time_format.h"
#include "repository/host_event_store_pg.h"

namespace quarn::api::testing {
namespace {

// The whole body is compared with this text, so a reply that let store or parser wording through
// would fail the test.
const std::string kGeneric = R"({"error":"An error occurred. Please try again or contact support.","code":"INTERNAL_ERROR"})";

// Fixture for the tests below: a host event store attached to the repository, and one agent of
// kind "host" named "edge-1" in the fixture's project. Tests write agent columns and event rows
// straight into the database and then read them back through the routes, so the input is exact and
// no reporting agent is needed.
class HostTelemetryAPI : public HostAPIFixture {
 protected:
  void SetUp() override {
    HostAPIFixture::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here; otherwise the lines below would use a repository that may not have been set
    // up.
    if (HasFatalFailure() || IsSkipped()) return;
    events = repository::NewHostEventStore(repo->DB);
    // The repository gets the store before a test calls a route, while the fixture keeps its own
    // pointer so that TearDown can close it.
    repo->EBPF.SetHostEventStore(events);
    agentID = agent("edge-1");
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp returned early, in which case the pointer is still null.
    // The store was built on the repository's database, so it is closed before the base fixture
    // takes that down.
    if (events) events->Close();
    HostAPIFixture::TearDown();
  }
  // An empty project stands for the fixture's own one, because a default argument cannot name a
  // non-static member such as projectID.
  std::string agent(const std::string& name, const std::string& kind = "host", std::string project = "") {
    if (project.empty()) project = projectID;
    auto a = repo->EBPF.RegisterAgentKind(ctx, user.ID, project, name, "", kind);
    EXPECT_TRUE(a) << a.error().message;
    return a->ID;
  }
  // Formats an instant the given seconds before the fixture's clock. The result serves both as a
  // value written by SQL and as the text expected in a reply, which works because the clock stands
  // still until a test advances it.
  std::string ago(int seconds) {
    return common::FormatRFC3339Nano(clock.Now() - std::chrono::seconds(seconds), common::TimeZone::UTC);
  }
  // Sets the agent's age directly. It is measured by the fixture's clock, so an age of exactly 90
  // seconds stays 90 during the requests that follow.
  void seen(const std::string& id, int secondsAgo) {
    psql("UPDATE agents SET last_seen = '" + ago(secondsAgo) + "' WHERE id = '" + id + "'");
  }
  // Both the column name and the document are pasted into the SQL text, the document between
  // single quotes, so a document passed here must not contain a single quote.
  void column(const std::string& id, const std::string& col, const std::string& doc) {
    psql("UPDATE agents SET " + col + " = '" + doc + "' WHERE id = '" + id + "'");
  }
  // A wrong status is a non-fatal failure that prints the route and the body. The body is returned
  // either way, for a caller to compare or parse.
  std::string get(const std::string& route, int want = 200) {
    auto r = curl("GET", project("/host" + route));
    EXPECT_EQ(r.status, want) << route << ": " << r.body;
    return r.body;
  }

  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::string agentID;
};

// The window includes its edge: an agent seen 90 seconds ago is online, one seen 91 seconds ago is
// not. Both single-agent status reads and the aggregate must agree on that.
TEST_F(HostTelemetryAPI, StatusReadsAtTheOnlineEdge) {
  column(agentID, "last_status_json", R"({"ebpf": {"running": true, "mode": "xdp"}, "trace": {"running": true, "events": 3}})");
  struct Case {
    int ago;
    bool online;
  } cases[] = {{90, true}, {91, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago);
    seen(agentID, c.ago);
    std::string online = c.online ? "true" : "false";
    std::string q = "?agent_id=" + agentID;
    // The fields of the stored "ebpf" object are lifted to the top level, followed by the agent's
    // own fields. Comparing the text rather than parsed JSON also fixes the order of the keys.
    EXPECT_EQ(get("/status" + q), R"({"running":true,"mode":"xdp","agent_online":)" + online +
                                      R"(,"agent_last_seen":")" + ago(c.ago) + R"(","agent_name":"edge-1"})");
    // The trace read does the same with the "trace" object but carries no agent_name.
    EXPECT_EQ(get("/trace/status" + q),
              R"({"running":true,"events":3,"agent_online":)" + online + R"(,"agent_last_seen":")" + ago(c.ago) + "\"}");
    auto agg = json::parse(get("/aggregate/status" + q));
    EXPECT_EQ(agg["agents_online"], c.online ? 1 : 0);
    // Capability comes from the stored status and outlives the window, while running also needs
    // the agent to be online. At 91 seconds the same document with "running": true therefore
    // counts 1 as capable and 0 as running.
    EXPECT_EQ(agg["firewall_capable"], 1);
    EXPECT_EQ(agg["firewall_running"], c.online ? 1 : 0);
    EXPECT_EQ(agg["agents"][0]["online"], c.online);
  }

  // a host seen recently keeps its agent online in the single-agent reads, not in the aggregate
  auto host = repo->Host.Create(ctx, user.ID, projectID, "box");
  ASSERT_TRUE(host) << host.error().message;
  ASSERT_TRUE(repo->EBPF.SetAgentHostID(ctx, agentID, host->Record.ID));
  // The agent itself is still 91 seconds old from the last case above, so an online answer below
  // can only come from the host's 10 seconds.
  psql("UPDATE hosts SET last_seen = '" + ago(10) + "' WHERE id = '" + host->Record.ID + "'");
  EXPECT_EQ(json::parse(get("/status?agent_id=" + agentID))["agent_online"], true);
  EXPECT_EQ(json::parse(get("/trace/status?agent_id=" + agentID))["agent_online"], true);
  EXPECT_EQ(json::parse(get("/aggregate/status?agent_id=" + agentID))["agents_online"], 0);
}

TEST_F(HostTelemetryAPI, StatusOfAnAgentThatNeverReported) {
  std::string q = "?agent_id=" + agentID;
  // With no status stored, "running" is left out of this answer, whereas the trace read below
  // fills in false. Neither shows agent_last_seen for an agent that was never seen.
  EXPECT_EQ(get("/status" + q), R"({"agent_online":false,"agent_name":"edge-1"})");
  EXPECT_EQ(get("/trace/status" + q), R"({"running":false,"agent_online":false})");
  // "ebpf" without "trace"; a "trace" that is null
  column(agentID, "last_status_json", R"({"ebpf": {"running": false}, "trace": null})");
  EXPECT_EQ(get("/status" + q), R"({"running":false,"agent_online":false,"agent_name":"edge-1"})");
  // A null "trace" gives the same answer as a missing one.
  EXPECT_EQ(get("/trace/status" + q), R"({"running":false,"agent_online":false})");
  // a document without "ebpf" is answered with its own keys
  column(agentID, "last_status_json", R"({"version": "1.2"})");
  EXPECT_EQ(get("/status" + q), R"({"version":"1.2","agent_online":false,"agent_name":"edge-1"})");
}

// The replies are compared as text, so an empty list has to be written as [] and not as null. The
// exception is /metrics, which answers a single record and says null when there is none.
TEST_F(HostTelemetryAPI, ListsAreNeverNull) {
  std::string q = "?agent_id=" + agentID;
  struct Case {
    std::string route, reply;
  } cases[] = {
      {"/metrics", "null"},
      {"/events", R"({"count":0,"events":[]})"},
      {"/connections", R"({"connections":[],"count":0})"},
      {"/bandwidth", R"({"count":0,"entries":[]})"},
      {"/trace/events", "[]"},
      {"/trace/events?min_severity=high", "[]"},
      {"/trace/events?since_minutes=5", "[]"},
      {"/trace/events/process", "[]"},
      {"/trace/enforcement", "[]"},
      {"/trace/stats", "{}"},
  };
  for (const auto& c : cases) {
    // Appends the agent to routes with and without a query of their own: "/events" becomes
    // "/events?agent_id=...", and "/trace/events?since_minutes=5" gets "&agent_id=...". The
    // substr(1) drops the "?" that q starts with.
    std::string route = c.route + (c.route.find('?') == std::string::npos ? "?" : "&") + q.substr(1);
    EXPECT_EQ(get(route), c.reply) << route;
  }
}

TEST_F(HostTelemetryAPI, SingleAgentTelemetryGoldenReplies) {
  std::string q = "?agent_id=" + agentID;
  repository::EBPFMetricsRow m;
  m.RxPackets = 10;
  m.DroppedPackets = 5;
  m.DropRatePct = 50;
  m.RecordedAt = clock.Now();
  ASSERT_TRUE(repo->EBPF.InsertMetrics(ctx, agentID, m));
  auto metrics = json::parse(get("/metrics" + q));
  EXPECT_EQ(metrics["rx_packets"], 10);
  EXPECT_EQ(metrics["drop_rate_pct"], 50.0);

  std::vector<repository::EBPFEventRow> evs(3);
  for (int i = 0; i < 3; ++i) {
    evs[i].SrcIP = "192.0.2." + std::to_string(i + 1);
    evs[i].Action = "drop";
    evs[i].EventTime = clock.Now() - std::chrono::seconds(3 - i);
  }
  ASSERT_TRUE(repo->EBPF.InsertEvents(ctx, agentID, evs));
  auto got = json::parse(get("/events?limit=2&" + q.substr(1)));
  // The count is that of the events returned after the limit, not of the three stored.
  EXPECT_EQ(got["count"], 2);
  EXPECT_EQ(got["events"][0]["src_ip"], "192.0.2.3") << "newest first";
  EXPECT_EQ(json::parse(get("/events?limit=0&" + q.substr(1)))["count"], 3) << "0: every event held";

  column(agentID, "last_connections_json",
         R"([{"src_ip":"192.0.2.9","dst_ip":"198.51.100.1","src_port":4000,"dst_port":443,"proto":"tcp","state":"established","first_seen":"2026-12-16T12:00:00Z","last_seen":"2026-12-16T12:00:05Z","packets":7,"bytes":900}])");
  // The reply has its keys sorted, unlike the stored text, and adds the count. A limit of 0 does
  // not cut the list to nothing.
  EXPECT_EQ(get("/connections?limit=0&" + q.substr(1)),
            R"({"connections":[{"bytes":900,"dst_ip":"198.51.100.1","dst_port":443,"first_seen":"2026-12-16T12:00:00Z","last_seen":"2026-12-16T12:00:05Z","packets":7,"proto":"tcp","src_ip":"192.0.2.9","src_port":4000,"state":"established"}],"count":1})");
  // The two spaces after the comma are deliberate. They would be lost if the document were parsed
  // and written out again, so the check below shows that it passes through untouched.
  column(agentID, "last_trace_stats_json", R"({"total_events": 4,  "uptime_ms": 9})");
  EXPECT_EQ(get("/trace/stats" + q), R"({"total_events": 4,  "uptime_ms": 9})") << "the stored document as it is";

  // Two rows, 120 and 1200 seconds old. The first is recorded one second after its event, so
  // mixing up "timestamp" and "recorded_at" would show; the second leaves event_data and tags
  // NULL.
  psql("INSERT INTO host_enforcement_events (agent_id, event_time, policy_id, policy_name, action, success, "
       "event_data, severity, tags, recorded_at) VALUES ('" + agentID + "', '" + ago(120) +
       "', 7, 'no-shell', 'kill', true, '{\"pid\": 4}', 'high', '[\"x\"]', '" + ago(119) + "'), ('" + agentID +
       "', '" + ago(1200) + "', 8, 'old', 'alert', false, NULL, '', NULL, '" + ago(1200) + "')");
  // Fifteen minutes are 900 seconds, which keeps the row of 120 seconds and drops the one of 1200.
  // The INSERT names no mode, yet the reply has to carry "userspace".
  EXPECT_EQ(get("/trace/enforcement?since_minutes=15&" + q.substr(1)),
            R"([{"action":"kill","event":{"pid":4},"mode":"userspace","policy_id":7,"policy_name":"no-shell","recorded_at":")" +
                ago(119) + R"(","severity":"high","success":true,"tags":["x"],"timestamp":")" + ago(120) + R"("}])");
  auto all = json::parse(get("/trace/enforcement" + q));
  // Fatal, because the next lines index the second element. That is the older row, where missing
  // event data reads as null but missing tags read as an empty list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["event"], nullptr);
  EXPECT_EQ(all[1]["tags"], json::array());
}

TEST_F(HostTelemetryAPI, TraceEventFilters) {
  // one row of each severity, a minute apart, newest the most severe
  std::string values;
  for (int sev = 0; sev <= 4; ++sev) {
    if (!values.empty()) values += ", ";
    // Severity 0 is 5 minutes old and severity 4 is 1 minute old, so the order by time is also the
    // order by severity, and each row can be told by its number alone.
    values += "('" + agentID + "', '" + ago((5 - sev) * 60) + "', 3, 'openat', 'file', " + std::to_string(sev) +
              ", 'sev" + std::to_string(sev) + "', 'cat')";
  }
  psql("INSERT INTO host_security_events (agent_id, event_time, event_type, event_name, category, severity, "
       "severity_name, comm) VALUES " + values);
  // Returns the severities in the order of the reply, so one comparison checks the filter, the
  // limit and the newest-first order together.
  auto severities = [&](const std::string& query) {
    std::vector<int64_t> out;
    for (const auto& r : json::parse(get("/trace/events?agent_id=" + agentID + query))) out.push_back(r["severity"]);
    return out;
  };
  // The row of severity 2 is exactly 3 minutes old, and since_minutes=3 leaves it out: the window
  // excludes its own edge. Names are matched in any case here, "HIGH" meaning 3 and above. A limit
  // of 0 or one that is not a number returns the five rows, not an empty list or an error.
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {4, 3, 2, 1, 0}},
      {"&limit=2", {4, 3}},
      {"&min_severity=HIGH", {4, 3}},
      {"&min_severity=critical&limit=10", {4}},
      {"&min_severity=medium&limit=1", {4}},
      {"&min_severity=info", {4, 3, 2, 1, 0}},
      {"&since_minutes=3", {4, 3}},
      {"&since_minutes=4&min_severity=high", {4, 3}},
      {"&since_minutes=10&min_severity=critical", {4}},
      {"&limit=0", {4, 3, 2, 1, 0}},
      {"&limit=abc", {4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(severities(c.query), c.want) << c.query;

  auto cat = json::parse(get("/trace/events/file?agent_id=" + agentID));
  EXPECT_EQ(cat.size(), 5u);
  // The INSERT above sets no process or user ids, no action and no action name; the reply shows
  // them as 0 and empty strings instead of leaving them out. The severity name is the stored
  // "sev4", not one derived from the number 4.
  json newest = json::parse(R"({"action":0,"action_name":"","category":"file","comm":"cat","event_name":"openat",
      "event_type":3,"gid":0,"pid":0,"ppid":0,"severity":4,"severity_name":"sev4","tid":0,"uid":0,"timestamp":")" +
                            ago(60) + "\"}");
  EXPECT_EQ(cat[0], newest);
  EXPECT_EQ(get("/trace/events/File?agent_id=" + agentID), "[]") << "the category is compared exactly";

  // the aggregate does not lower-case the severity
  EXPECT_EQ(json::parse(get("/aggregate/trace/events?min_severity=HIGH&agent_id=" + agentID)).size(), 5u);
  // Only the lower-case name filters here, leaving severities 3 and 4. The unrecognised "HIGH"
  // above is ignored rather than refused, so it returns the five rows.
  EXPECT_EQ(json::parse(get("/aggregate/trace/events?min_severity=high&agent_id=" + agentID)).size(), 2u);
  // Without an agent_id the selection is the whole project, and the limit still applies.
  EXPECT_EQ(json::parse(get("/aggregate/trace/events?limit=1")).size(), 1u);
}

TEST_F(HostTelemetryAPI, AggregatesOverTheSelection) {
  std::string second = agent("edge-2");
  agent("waf-1", "waf");  // never selected by host or project
  // The two agents received 100 packets each and dropped 50 and 100. The aggregate adds the
  // counters and works out the rate again, 150 of 200 being 75 percent, where adding the stored
  // rates would give 150. The later of the two timestamps is the one kept.
  column(agentID, "last_metrics_json", R"({"rx_packets": 100, "dropped_packets": 50, "drop_rate_pct": 50, "timestamp": "2026-12-16T12:00:00Z"})");
  column(second, "last_metrics_json", R"({"rx_packets": 100, "dropped_packets": 100, "drop_rate_pct": 100, "timestamp": "2026-12-16T12:00:09Z"})");
  column(agentID, "last_trace_stats_json", R"({"total_events": 4, "uptime_ms": 9, "by_severity": {"high": 1}})");
  column(second, "last_trace_stats_json", R"({"total_events": 6, "uptime_ms": 20, "by_severity": {"high": 2, "low": 1}})");
  // "running" is a string here, not a boolean, so the trace part must count as neither running nor
  // capable. The "ebpf" part of the same document still counts.
  column(second, "last_status_json", R"({"ebpf": {"running": true}, "trace": {"running": "yes"}})");
  // One agent outside the 90-second window and one inside it, so the online count below has to be
  // 1.
  seen(agentID, 200);
  seen(second, 5);

  auto metrics = json::parse(get("/aggregate/metrics"));
  EXPECT_EQ(metrics["rx_packets"], 200);
  EXPECT_EQ(metrics["dropped_packets"], 150);
  EXPECT_EQ(metrics["drop_rate_pct"], 75.0) << "from the summed counters, not 150";
  EXPECT_EQ(metrics["timestamp"], "2026-12-16T12:00:09Z");

  auto stats = json::parse(get("/aggregate/trace/stats"));
  // Event totals are added, 4 and 6 making 10, but uptime takes the larger value, 20 and not 29.
  // The severities are merged by key: "high" is 1 plus 2, and "low" exists for one agent only.
  EXPECT_EQ(stats["total_events"], 10);
  EXPECT_EQ(stats["uptime_ms"], 20);
  EXPECT_EQ(stats["by_severity"], json::parse(R"({"high": 3, "low": 1})"));

  // The total is 2 because the "waf" agent is left out. The agent seen 5 seconds ago comes before
  // the one seen 200 seconds ago. The one without a stored status is listed too, with its flags
  // false.
  EXPECT_EQ(get("/aggregate/status"),
            R"({"total_agents":2,"agents_online":1,"firewall_running":1,"firewall_capable":1,"trace_running":0,)"
            R"("trace_capable":0,"agents":[{"id":")" + second + R"(","name":"edge-2","online":true,)"
            R"("firewall_running":true,"firewall_capable":true,"trace_running":false,"trace_capable":false,)"
            R"("last_seen":")" + ago(5) + R"("},{"id":")" + agentID + R"(","name":"edge-1","online":false,)"
            R"("firewall_running":false,"firewall_capable":false,"trace_running":false,"trace_capable":false,)"
            R"("last_seen":")" + ago(200) + R"("}]})");

  std::vector<repository::EBPFEventRow> evs(2);
  evs[0].SrcIP = "192.0.2.1";
  evs[0].EventTime = clock.Now() - std::chrono::seconds(5);
  evs[1].SrcIP = "192.0.2.2";
  evs[1].EventTime = clock.Now();
  // The newer event belongs to the other agent, so finding it first below shows that the lists of
  // both agents are merged by time and not simply joined one after the other.
  ASSERT_TRUE(repo->EBPF.InsertEvents(ctx, agentID, {evs[0]}));
  ASSERT_TRUE(repo->EBPF.InsertEvents(ctx, second, {evs[1]}));
  auto merged = json::parse(get("/aggregate/events"));
  EXPECT_EQ(merged["count"], 2);
  EXPECT_EQ(merged["events"][0]["src_ip"], "192.0.2.2");
  EXPECT_EQ(json::parse(get("/aggregate/events?agent_id=" + agentID))["count"], 1);
}

// An agent or host of another project names nothing here: every read refuses it as not found,
// a client's mistake rather than a server failure, and answers nothing of the other project.
TEST_F(HostTelemetryAPI, ASelectionOutsideTheProjectIsRefused) {
  auto other = newUser("other");
  std::string otherProject = newProject(other, "owner");
  auto foreign = repo->EBPF.RegisterAgentKind(ctx, other.ID, otherProject, "theirs", "", "host");
  ASSERT_TRUE(foreign);
  // Gives the other project's agent something to leak: without the project check, this document
  // could turn up in a metrics reply.
  column(foreign->ID, "last_metrics_json", R"({"rx_packets": 1})");
  auto host = repo->Host.Create(ctx, other.ID, otherProject, "their-box");
  ASSERT_TRUE(host);
  // With the agent linked to the host, a host_id selection that skipped the project check would
  // find a real agent instead of an empty list.
  ASSERT_TRUE(repo->EBPF.SetAgentHostID(ctx, foreign->ID, host->Record.ID));

  const std::string agentNotFound = R"({"error":"agent not found"})", hostNotFound = R"({"error":"host not found"})";
  struct Sel {
    std::string query, aggregate, single;  // the answers of the aggregate and single-agent reads
  };
  // The last id is well formed but gets the same answer as an agent of the other project, so a
  // caller cannot tell an unknown agent from a foreign one. The single-agent reads say "agent not
  // found" even when the query names a host.
  for (const auto& sel : std::vector<Sel>{{"agent_id=" + foreign->ID, agentNotFound, agentNotFound},
                                          {"host_id=" + host->Record.ID, hostNotFound, agentNotFound},
                                          {"agent_id=00000000-0000-0000-0000-000000000000", agentNotFound,
                                           agentNotFound}}) {
    SCOPED_TRACE(sel.query);
    for (const char* route : {"/aggregate/status", "/aggregate/metrics", "/aggregate/events", "/aggregate/trace/stats",
                              "/aggregate/trace/events", "/firewall/top-ips", "/firewall/analytics"}) {
      auto r = curl("GET", project(std::string("/host") + route + "?" + sel.query));
      EXPECT_EQ(r.status, 404) << route;
      EXPECT_EQ(r.body, sel.aggregate) << route;
    }
    for (const char* route : {"/metrics", "/status", "/trace/events", "/events", "/config"}) {
      auto r = curl("GET", project(std::string("/host") + route + "?" + sel.query));
      EXPECT_EQ(r.status, 404) << route;
      EXPECT_EQ(r.body, sel.single) << route;
    }
  }
  // An id that is not a UUID is refused as a bad query with 400, in contrast to the 404 for a
  // well-formed id that names nothing in the project.
  for (std::string sel : {std::string("agent_id=nope"), std::string("host_id=nope")}) {
    auto r = curl("GET", project("/host/aggregate/status?" + sel));
    EXPECT_EQ(r.status, 400) << sel;
    EXPECT_EQ(r.doc()["code"], "INVALID_QUERY") << r.body;
  }
}

TEST_F(HostTelemetryAPI, TraceTypeCatalogue) {
  auto types = json::parse(get("/trace/types"));
  // Fatal, because fixed positions up to 25 are read below.
  ASSERT_EQ(types.size(), 27u);
  // The ids run from 1 without a gap, so position i holds id i + 1; the type at position 10 is
  // therefore id 11. Inserting a type in the middle would shift the later ids and break this.
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i]["id"], i + 1);
  EXPECT_EQ(types[10], json::parse(R"({"id":11,"name":"chmod","category":"file,security","description":"File permissions changed"})"));
  EXPECT_EQ(types[15]["category"], "security,container");
  // The raw string needs the delimiter j because the description ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  json memfd = json::parse(R"j({"id":26,"name":"memfd_create","category":"security",
      "description":"Memory-backed file created (fileless malware indicator)"})j");
  EXPECT_EQ(types[25], memfd);
}

TEST_F(HostTelemetryAPI, ClearingTheEnforcementLogIsAudited) {
  psql("INSERT INTO host_enforcement_events (agent_id, event_time, policy_name) VALUES ('" + agentID + "', now(), 'p')");
  // The second round clears a log that is already empty. It must still answer 200 and be audited,
  // which is why two audit rows are expected below.
  for (int i = 0; i < 2; ++i) {
    // The step makes the two cleared_at instants differ, so a reply with a stale time would fail.
    // The expected time is read after the request and matches because the clock moves only here.
    clock.Advance(std::chrono::milliseconds(1500));
    auto r = curl("DELETE", project("/host/trace/enforcement-log?agent_id=" + agentID));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string at = common::FormatRFC3339Nano(clock.Now(), common::TimeZone::UTC);
    EXPECT_EQ(r.body, R"({"status":"cleared","cleared_at":")" + at + "\"}");
    EXPECT_EQ(get("/trace/enforcement?agent_id=" + agentID), "[]");
  }
  // The ? operator asks whether the metadata has the key cleared_at. The remaining conditions pin
  // who cleared which agent's log and in which project.
  EXPECT_EQ(psql("SELECT count(*) FROM agent_audit WHERE action = 'firewall.enforcement_log_cleared' AND target_id = '" +
                 agentID + "' AND target_type = 'agent' AND project_id = '" + projectID + "' AND actor_user_id = '" +
                 user.ID + "' AND metadata ? 'cleared_at'"),
            "2");
  // a viewer may read but not clear
  auto viewer = newUser("viewer");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, viewer.ID, "viewer"));
  EXPECT_EQ(curl("GET", project("/host/trace/enforcement?agent_id=" + agentID), "", viewer.Token).status, 200);
  // The same viewer has just read this log with 200, so the 403 is about the right to clear and
  // not about access to the project.
  EXPECT_EQ(curl("DELETE", project("/host/trace/enforcement-log?agent_id=" + agentID), "", viewer.Token).status, 403);
}

TEST_F(HostTelemetryAPI, StoreFailuresAnswerTheGeneric500) {
  // A string where a number belongs makes /metrics fail while decoding. That read has its own
  // cause of failure; the trace routes below fail because their tables are renamed.
  column(agentID, "last_metrics_json", R"({"rx_packets": "many"})");
  // tables out of the way make the reads of this private database fail
  psql("ALTER TABLE host_security_events RENAME TO host_security_events_away; "
       "ALTER TABLE host_enforcement_events RENAME TO host_enforcement_events_away");
  std::string q = "agent_id=" + agentID;
  struct Case {
    std::string method, route;
  } cases[] = {
      {"GET", "/metrics?" + q},
      {"GET", "/trace/events?min_severity=high&" + q},
      {"GET", "/trace/events/file?" + q},
      {"GET", "/trace/enforcement?" + q},
      {"GET", "/aggregate/trace/events"},
      {"DELETE", "/trace/enforcement-log?" + q},
  };
  // Six different failures, from a bad document to a refused delete, must produce the same status
  // and the same bytes.
  for (const auto& c : cases) {
    auto r = curl(c.method, project("/host" + c.route));
    EXPECT_EQ(r.status, 500) << c.route;
    EXPECT_EQ(r.body, kGeneric) << c.route << ": the store's text stays in the log";
  }
  psql("ALTER TABLE host_security_events_away RENAME TO host_security_events; "
       "ALTER TABLE host_enforcement_events_away RENAME TO host_enforcement_events");
  EXPECT_EQ(psql("SELECT count(*) FROM agent_audit WHERE target_id = '" + agentID + "'"), "0")
      << "a failed clear writes no audit event";
  // A read that does not fail still works after the errors, and answers an empty object since no
  // trace statistics were stored for this agent.
  EXPECT_EQ(get("/trace/stats?" + q), "{}");
}

}  // namespace
}  // namespace quarn::api::testing
