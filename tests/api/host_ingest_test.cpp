// The telemetry ingest over the test cluster: documents posted with curl to the ingest handler
// on a loopback port (a stand-in step sets the agent as the host-key check would), and the
// same documents through IngestPayloadJSON, with the stored rows read back by psql.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "api/desired_state.h"
#include "api/handlers/hosts.h"
#include "api/host_ingest.h"
#include "api/policy_pusher.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/thread_pool.h"
#include "net/http_server.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps each trace-policy push as "agent@project" and ignores state pushes. The lock is needed
// because pushes arrive on another thread while the test polls, and Pushes hands out a copy for
// the same reason.
class RecordingPusher : public GRPCPolicyPusher {
 public:
  void PushTracePoliciesViaGRPC(const std::string& agentID, const std::string& projectID) override {
    std::lock_guard lk(mu);
    pushes.push_back(agentID + "@" + projectID);
  }
  void SendEBPFStateViaGRPC(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> Pushes() {
    std::lock_guard lk(mu);
    return pushes;
  }

 private:
  std::mutex mu;
  std::vector<std::string> pushes;
};

// Serves the ingest handler alone, without the rest of the web application. Each test gets its own
// owner, project, host and agent, so queries by agentID or hostID do not see rows that earlier
// tests left in the shared database.
class HostIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PG(db, "hostingest");
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);
    events = repository::NewHostEventStore(repo->DB);
    // The repository and the test hold the same event store, so metrics and firewall events that
    // ingestion puts there can be read back through events.
    repo->EBPF.SetHostEventStore(events);

    auto handler = std::make_shared<HostIngestHandler>();
    handler->Repo = NewStorage(repo);
    handler->GRPCSrv = pusher;
    router = std::make_unique<net::Router>([](net::Ctx& c, const Error&) { (void)ReplyError(c, 500, "internal"); });
    // stands in for the host-key check: the agent and host it would have set
    net::Step agentKey = [](net::Ctx& c) {
      // A missing header sets nothing, which is how the refusal test reaches its 401. The post
      // helper never sends X-Host, yet the tests expect the host row to change, so the agent alone
      // must be enough to find it.
      if (auto a = c.Header("X-Agent"); !a.empty()) c.SetLocal("agent_id", std::string(a));
      if (auto h = c.Header("X-Host"); !h.empty()) c.SetLocal("host_id", std::string(h));
      return c.Next();
    };
    router->Sub("/api/internal/host", {{"agent", agentKey}})
        .Post("/ingest", {Handle(handler, &HostIngestHandler::Ingest, "ingest")});
    workers = std::make_unique<common::ThreadPool>(2);
    net::ServerOptions options;
    options.threads = 1;
    server = std::make_unique<net::HttpServer>(options, net::Offloaded(*router, *workers));
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);

    // Process ID and counter together keep the e-mail, project and host names unique, for example
    // "4242-3" for the third test of process 4242.
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++made_);
    auto owner = repo->User.CreateWithRole(ctx, "ingest-" + tag + "@example.test", "-", "Owner", "user");
    ASSERT_TRUE(owner) << owner.error().message;
    auto project = repo->Project.Create(ctx, owner->ID, "Shop", "shop-" + tag, "");
    ASSERT_TRUE(project) << project.error().message;
    projectID = project->ID;
    auto host = repo->Host.Create(ctx, owner->ID, projectID, "web-" + tag);
    ASSERT_TRUE(host) << host.error().message;
    hostID = host->Record.ID;
    // Needs the owner, project and host made above, which is why the rows are created in this
    // order.
    auto agent = repo->EBPF.UpsertAgentForHost(ctx, hostID, owner->ID, projectID, "host", "");
    ASSERT_TRUE(agent) << agent.error().message;
    agentID = *agent;
  }
  void TearDown() override {
    // The order matters: requests end first, then the event store closes while the database it was
    // built on is still open, and the repository goes last.
    if (server) server->Stop();
    if (events) events->Close();
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() { db.reset(); }

  // An empty agent leaves the header out, so the request arrives unauthenticated.
  testing::CurlReply post(const std::string& body, const std::string& agent) {
    return testing::Curl("POST", base + "/api/internal/host/ingest", agent.empty() ? "" : "-H 'X-Agent: " + agent + "'",
                         body, bodies.str());
  }
  std::string psql(const std::string& sql) { return db->Psql(sql); }
  // Polls for rows that may be written after the answer was sent. It tries 200 times, 50 ms apart,
  // so about 10 seconds plus query time, and returns the last value read so that a failed
  // comparison shows what was really there.
  std::string waitFor(const std::string& sql, const std::string& want) {
    std::string got;
    for (int i = 0; i < 200; ++i) {
      got = psql(sql);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  // The assertion ends only this helper, not the calling test. No hit count is set, and the tests
  // count up from 0.
  void addPolicy(int64_t id, const std::string& name) {
    repository::TracePolicyRow row;
    row.AgentID = agentID;
    row.PolicyID = id;
    row.Name = name;
    ASSERT_TRUE(repo->EBPF.UpsertTracePolicy(ctx, row));
  }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  static inline int made_ = 0;
  quarn::testing::TempDir bodies{"hostingest-body"};
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
  std::unique_ptr<net::Router> router;
  std::unique_ptr<common::ThreadPool> workers;
  // Comes after router and workers so that it is destroyed before them, as its handler is built
  // over both.
  std::unique_ptr<net::HttpServer> server;
  std::string base, projectID, hostID, agentID;
};

// Mixes sound and broken items within the lists, so that one post shows which are stored, which
// get a default and which are skipped without refusing the document.
const std::string kFullDocument = R"({
  "host_info": {"hostname": "web-1", "os": "linux", "cpu_count": 2, "cpu_model": "", "memory_total_bytes": 1024,
                "boot_time": 1700000000, "agent_version": "1.2", "agent_kind": "host", "distro": "debian",
                "surprise": "dropped"},
  "ebpf_status": {"attached": true},
  "trace_status": {"policies_total": 0, "running": true},
  "metrics": {"rx_packets": 10, "pps": 2.5, "bps": 1.49, "drop_rate_pct": 12.5},
  "events": [
    {"timestamp": "2026-12-17T10:00:00.123456789Z", "src_ip": "192.0.2.1", "action": "drop", "reason": "blocklist",
     "dst_port": 22},
    {"timestamp": "2026-12-17T10:00:01Z", "src_ip": "192.0.2.2", "action": "allow", "dst_port": "bad"},
    {"timestamp": "not a time", "src_ip": "192.0.2.3", "action": "allow"}
  ],
  "connections": [{"src_ip": "10.0.0.1", "dst_port": 443, "state": "ESTABLISHED",
                   "first_seen": "2026-12-17T09:00:00Z", "bytes": 99}, 5],
  "bandwidth": [{"ip": "10.0.0.1", "ingress_bytes": 5, "ingress_bps": 1.5}, {"ip": "10.0.0.2", "egress_bytes": 7}],
  "trace_events": [
    {"timestamp": "2026-12-17T10:00:02Z", "category": "file", "severity": 1, "action": 0, "comm": "dropped-file"},
    {"timestamp": "2026-12-17T10:00:03Z", "category": "process", "severity": 0, "comm": "kept-process"},
    {"timestamp": "2026-12-17T10:00:04Z", "category": "network", "severity": 2, "comm": "kept-network"},
    {"timestamp": "2026-12-17T10:00:05Z", "category": "file", "severity": 0, "action": 1, "comm": "kept-action"},
    {"comm": 7}
  ],
  "trace_stats": {"events_total": 5},
  "enforcement": [
    {"timestamp": "2026-12-17T10:00:06Z", "policy_id": 7, "policy_name": "p7", "action": "kill", "success": true,
     "event": {"comm": "nc"}, "tags": ["t1"]},
    {"policy_id": 7, "policy_name": "p7"},
    {"policy_id": 7, "policy_name": "p7", "mode": "kernel"},
    {"policy_id": "seven"},
    {"policy_id": 0, "policy_name": "none"}
  ]
})";

TEST_F(HostIngest, AFullDocumentIsSpreadOverTheStores) {
  // The policy must exist before the post, because the enforcement records add their hits to its
  // row.
  addPolicy(7, "p7");
  auto r = post(kFullDocument, agentID);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  std::string agent = " FROM agents WHERE id = '" + agentID + "'";
  // The two status sections end up in one column, under the keys "ebpf" and "trace", while the
  // trace statistics have a column of their own.
  EXPECT_EQ(psql("SELECT last_status_json::text, last_trace_stats_json::text" + agent),
            R"({"ebpf":{"attached":true},"trace":{"policies_total":0,"running":true}}|{"events_total":5})");
  // Both sides are parsed so that key order does not matter. Fields the agent did not send, such
  // as os_version and uptime_seconds, are stored as empty strings or 0.
  EXPECT_EQ(json::parse(psql("SELECT host_info::text" + agent)),
            json::parse(R"({"hostname":"web-1","os":"linux","os_version":"","kernel_name":"","kernel_release":"","arch":"",)"
            R"("cpu_count":2,"memory_total_bytes":1024,"uptime_seconds":0,"boot_time":1700000000,)"
            R"("agent_version":"1.2","agent_kind":"host","distro":"debian"})"))
      << "unknown keys and the empty cpu_model are left out";
  EXPECT_EQ(psql("SELECT status, last_seen IS NOT NULL FROM hosts WHERE id = '" + hostID + "'"), "online|t");

  auto m = events->GetLatestMetrics(agentID);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->RxPackets, 10);
  // Fractional rates are rounded to whole numbers, not cut: 2.5 becomes 3 and 1.49 becomes 1.
  EXPECT_EQ(m->PPS, 3);
  EXPECT_EQ(m->BPS, 1);
  EXPECT_FLOAT_EQ(m->DropRatePct, 12.5f);

  // the item with a text port is skipped; the one with a bad time takes the receive time
  auto ring = events->RecentFirewallEventsAll(agentID, 0);
  ASSERT_EQ(ring.size(), 2u);
  // The list is newest first, so the document's first event is at index 1.
  EXPECT_EQ(ring[1].SrcIP, "192.0.2.1");
  // The event's own time in Unix seconds, with the fraction .123456789 dropped.
  EXPECT_EQ(ring[1].Ts, 1797501600);
  EXPECT_EQ(ring[0].SrcIP, "192.0.2.3");
  EXPECT_GT(ring[0].Ts, 1797501600);

  // One entry is left in each list: the bare 5 is not a connection object, and the bandwidth item
  // with the fractional ingress_bps is left out.
  EXPECT_EQ(psql("SELECT json_array_length(last_connections_json), last_connections_json->0->>'first_seen', "
                 "json_array_length(last_bandwidth_json), last_bandwidth_json->0->>'ip'" + agent),
            "1|2026-12-17T09:00:00Z|1|10.0.0.2");

  auto traces = repo->EBPF.RecentTraceEvents(ctx, agentID, 0);
  ASSERT_TRUE(traces);
  std::vector<std::string> comms;
  for (const auto& t : *traces) comms.push_back(t.Comm);
  // Newest first. The file event with action 0 is dropped although its severity is 1, the one with
  // action 1 is kept at severity 0, and the process and network events are kept without any
  // action. The item with a numeric comm is skipped.
  EXPECT_EQ(comms, (std::vector<std::string>{"kept-action", "kept-network", "kept-process"}));

  std::string enf = " FROM host_enforcement_events WHERE agent_id = '" + agentID + "'";
  // Enforcement rows are polled for, as they need not be there when the answer arrives. Four of
  // the five records count; the one whose policy_id is text is skipped.
  ASSERT_EQ(waitFor("SELECT count(*)" + enf, "4"), "4");
  // Shows the defaults: a missing mode becomes "userspace", a missing event a JSON null and
  // missing tags an empty list. Policy 0 has no policy row, but its record is stored all the same.
  EXPECT_EQ(psql("SELECT policy_id, mode, event_data::text, tags::text" + enf + " ORDER BY id"),
            "7|userspace|{\"comm\": \"nc\"}|[\"t1\"]\n7|userspace|null|[]\n7|kernel|null|[]\n0|userspace|null|[]");
  EXPECT_EQ(psql("SELECT hit_count FROM ebpf_trace_policies WHERE agent_id = '" + agentID + "' AND policy_id = 7"),
            "3")
      << "three records of policy 7 add 3";
}

// Separates what refuses a whole document from what costs one item. A section of the wrong type,
// or a wrong type inside host_info or rule_stats, gives 400, whereas a bad item in events is
// merely skipped.
TEST_F(HostIngest, Refusals) {
  struct Case {
    std::string body, agent;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "", 401, "agent not authenticated"},
      {"{not json", agentID, 400, "invalid payload: "},
      {R"({"events": "x"})", agentID, 400, "invalid payload: events: want a list"},
      {R"({"host_info": {"cpu_count": "2"}})", agentID, 400, "invalid payload: host_info.cpu_count: want"},
      {R"({"rule_stats": {"blocklist": [{"ip": 1}]}})", agentID, 400, "invalid payload: rule_stats: blocklist.ip"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, c.agent);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto doc = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.body;
    // rfind with position 0 tests for a prefix, so the detail after the expected text is free to
    // differ.
    EXPECT_EQ(doc["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  EXPECT_EQ(psql("SELECT last_status_json IS NULL FROM agents WHERE id = '" + agentID + "'"), "t");

  // The direct call words the same kind of failure differently: "decode payload: " here, "invalid
  // payload: " over HTTP.
  auto st = IngestPayloadJSON(ctx, repo, agentID, hostID, "[1,");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("decode payload: ", 0), 0u) << st.error().message;
}

TEST_F(HostIngest, AFailedStatusWriteAnswersPartialAndTheRestIsStored) {
  // a trigger that refuses this agent's trace statistics stands for a failing database write
  psql("CREATE OR REPLACE FUNCTION refuse_trace_stats() RETURNS trigger LANGUAGE plpgsql AS $$ "
       "BEGIN RAISE EXCEPTION 'refused'; END $$");
  // The trigger stays in the shared database after the test, so its name carries the test number
  // and its WHEN clause limits it to this agent. It fires only for updates that set
  // last_trace_stats_json, so writes to other columns still pass.
  psql("CREATE TRIGGER refuse_" + std::to_string(made_) +
       " BEFORE UPDATE OF last_trace_stats_json ON agents FOR EACH ROW WHEN (NEW.id = '" + agentID +
       "') EXECUTE FUNCTION refuse_trace_stats()");
  const std::string doc = R"({"ebpf_status": {"up": 1}, "trace_stats": {"n": 1}, "bandwidth": [{"ip": "a"}]})";
  auto r = post(doc, agentID);
  // 207 tells the agent that part of the document was stored; the text is general and does not
  // carry the database's message.
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"status": "partial", "message": "some data ingested with errors"})"));
  // The status is kept although it normally shares a commit with the refused statistics, and the
  // bandwidth list, which comes later, is stored too.
  EXPECT_EQ(psql("SELECT last_status_json::text, last_trace_stats_json IS NULL, last_bandwidth_json->0->>'ip' FROM "
                 "agents WHERE id = '" + agentID + "'"),
            R"({"ebpf":{"up":1}}|t|a)");
  // The direct call returns the error itself, so the trigger's own text can be found in it.
  auto st = IngestPayloadJSON(ctx, repo, agentID, hostID, doc);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("refused"), std::string::npos) << st.error().message;
}

// The host facts, status and trace statistics share one commit, but facts the store refuses
// (a count beyond its column) cost only themselves: the answer stays 204.
TEST_F(HostIngest, RefusedHostFactsCostOnlyThemselves) {
  // The count is 2 to the power 40, far above the 32-bit limit of 2147483647. It is a valid JSON
  // integer, so it gets past decoding, where the text "2" in the refusal test does not, and fails
  // only at the store.
  auto r = post(R"({"host_info": {"hostname": "big", "cpu_count": 1099511627776}, "ebpf_status": {"up": 1},
                   "trace_stats": {"n": 2}})",
                agentID);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(psql("SELECT host_info IS NULL, last_status_json::text, last_trace_stats_json::text FROM agents "
                 "WHERE id = '" + agentID + "'"),
            R"(t|{"ebpf":{"up":1}}|{"n":2})");
  // The host row is written along with the facts, so it stays pending even though the request was
  // answered with 204.
  EXPECT_EQ(psql("SELECT host_info IS NULL, status FROM hosts WHERE id = '" + hostID + "'"), "t|pending");

  // A later document with a count that fits goes through normally: the earlier refusal leaves
  // nothing behind that blocks the agent, and the host now goes online.
  r = post(R"({"host_info": {"hostname": "web", "cpu_count": 4}, "ebpf_status": {"up": 2}})", agentID);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(psql("SELECT host_cpu_count, last_status_json::text FROM agents WHERE id = '" + agentID + "'"),
            R"(4|{"ebpf":{"up":2}})");
  EXPECT_EQ(psql("SELECT host_cpu_count, status, last_seen IS NOT NULL FROM hosts WHERE id = '" + hostID + "'"),
            "4|online|t");
}

// Stores a state with known counts, sends a report that matches only part of it, and compares
// entry by entry. It then sends the report again to show that unchanged counts cause no write.
TEST_F(HostIngest, ReportedHitCountsReplaceTheStoredOnes) {
  ebpfDesiredState stored;
  auto entry = [](std::string ip, uint32_t hits) {
    ebpf::BlocklistEntry e;
    e.IP = std::move(ip);
    e.HitCount = hits;
    return e;
  };
  auto port = [](std::string proto, std::string action, uint64_t hits) {
    ebpf::PortPolicyAPI p;
    p.Port = 443;
    p.Proto = std::move(proto);
    p.Direction = "ingress";
    p.Action = std::move(action);
    p.HitCount = hits;
    return p;
  };
  stored.Blocklist = {entry("192.0.2.1", 1), entry("192.0.2.9", 4)};
  stored.EgressBlocklist = {entry("198.51.100.1", 0)};
  stored.GeoBlocked = {ebpf::CountryEntry{"RU", true}};
  // The two entries share port and direction and differ in the case of proto and in action. The
  // report below names "tcp" and gives no action, so only the first may change.
  stored.PortPolicies = {port("tcp", "allow", 0), port("TCP", "drop", 2)};
  ASSERT_TRUE(repo->EBPF.SetDesiredState(ctx, agentID, EncodeDesiredState(stored)));
  addPolicy(7, "p7");
  addPolicy(8, "p8");
  // Brings the stored count of policy 7 to 2 first, so that the reported 40 can be told apart from
  // a sum, which would be 42.
  ASSERT_TRUE(IngestPayloadJSON(ctx, repo, agentID, "", R"({"enforcement": [{"policy_id": 7}, {"policy_id": 7}]})"));
  EXPECT_EQ(psql("SELECT hit_count FROM ebpf_trace_policies WHERE agent_id = '" + agentID + "' AND policy_id = 7"),
            "2");

  // Besides matching entries the report has an address that is not in the stored blocklist, and a
  // policy with a count of 0.
  const std::string report = R"({"rule_stats": {
      "blocklist": [{"ip": "192.0.2.1", "hit_count": 9}, {"ip": "203.0.113.5", "hit_count": 3}],
      "egress_blocklist": [{"ip": "198.51.100.1", "hit_count": 5}],
      "port_policies": [{"port": 443, "proto": "tcp", "direction": "ingress", "hit_count": 11}],
      "trace_policies": [{"policy_id": 7, "hit_count": 40}, {"policy_id": 8, "hit_count": 0}]}})";
  auto r = post(report, agentID);
  ASSERT_EQ(r.status, 204) << r.body;
  std::string state = " FROM agents WHERE id = '" + agentID + "'";
  auto after = DecodeDesiredState(psql("SELECT desired_state::text" + state));
  // The lists are optional, so their presence is checked before they are dereferenced below.
  ASSERT_TRUE(after.Blocklist && after.EgressBlocklist && after.PortPolicies && after.GeoBlocked);
  EXPECT_EQ((*after.Blocklist)[0].HitCount, 9u);
  EXPECT_EQ((*after.Blocklist)[1].HitCount, 4u) << "an entry the agent did not report keeps its count";
  EXPECT_EQ((*after.EgressBlocklist)[0].HitCount, 5u);
  EXPECT_EQ((*after.PortPolicies)[0].HitCount, 11u);
  EXPECT_EQ((*after.PortPolicies)[1].HitCount, 2u) << "\"TCP\" is not \"tcp\"";
  EXPECT_EQ(after.GeoBlocked->size(), 1u);
  // A list that was never set stays absent; merging counts does not turn it into an empty one.
  EXPECT_FALSE(after.Allowlist);
  EXPECT_EQ(psql("SELECT string_agg(policy_id || ':' || hit_count, ',' ORDER BY policy_id) FROM ebpf_trace_policies "
                 "WHERE agent_id = '" + agentID + "'"),
            "7:40,8:0")
      << "a reported count replaces the sum of the enforcement records; a count of 0 is left out";

  // the same counts again write nothing: the row version stays
  std::string before = psql("SELECT xmin::text" + state);
  ASSERT_EQ(post(report, agentID).status, 204);
  // xmin is the transaction that wrote the current row version. Any UPDATE of the agent row, even
  // one with equal values, would change it.
  EXPECT_EQ(psql("SELECT xmin::text" + state), before);

  // an agent without a row: nothing, not even the policy counts
  ASSERT_TRUE(IngestPayloadJSON(ctx, repo, "00000000-0000-0000-0000-000000000001", "", report));
}

// Compares the policies_total an agent reports with the policies stored for it, here two, and
// expects one push for each report that falls short.
TEST_F(HostIngest, FewerReportedPoliciesThanStoredArePushedAgainOnce) {
  addPolicy(1, "a");
  addPolicy(2, "b");
  // The push runs apart from the answer, so this polls for up to 100 times 20 ms, about 2 seconds.
  // It returns what has arrived even if that is fewer than n, and the assertion then shows the
  // list.
  auto waitPushes = [&](size_t n) {
    for (int i = 0; i < 100 && pusher->Pushes().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return pusher->Pushes();
  };
  // Two reported and two stored: nothing is missing, so this must not push. A push here would also
  // upset the totals checked below.
  ASSERT_EQ(post(R"({"trace_status": {"policies_total": 2}})", agentID).status, 204);
  // One reported against two stored is a shortfall, which causes the first push.
  ASSERT_EQ(post(R"({"trace_status": {"policies_total": 1}})", agentID).status, 204);
  EXPECT_EQ(waitPushes(1), (std::vector<std::string>{agentID + "@" + projectID}));
  ASSERT_EQ(post(R"({"trace_status": {"running": true}})", agentID).status, 204);  // absent counts as 0
  EXPECT_EQ(waitPushes(2).size(), 2u);
  // A status that is not an object is accepted but gives no count to compare, unlike an object
  // without the key, so no push follows.
  ASSERT_EQ(post(R"({"trace_status": "not an object"})", agentID).status, 204);
  // Waiting for a count cannot prove that nothing more comes, so an unwanted push gets 300 ms to
  // show up before the total is checked. Still 2 means that each shortfall was pushed just once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pusher->Pushes().size(), 2u);
}

}  // namespace
}  // namespace quarn::api
