// The desired-state routes over HTTP: a scripted sequence of changes with the stored document
// after each (and the bytes pushed to the agent), refusals that store nothing, the defaults of
// an agent never written, pruning on read, the choice of agent, and concurrent additions.
#include <thread>

#include "api/host_api_fixture.h"
#include "common/time_format.h"

namespace quarn::api::testing {
namespace {

// Each test begins with one agent, registered over HTTP in the user's own project, and with
// `start` holding the clock's reading at that moment. Expected times are built from `start`, so
// they hold only while the clock stands still between calls to Advance.
class HostStateAPI : public HostAPIFixture {
 protected:
  void SetUp() override {
    HostAPIFixture::SetUp();
    // A fatal assertion or a skip in the base SetUp returns from that function alone, so this one
    // has to look for it and stop. Otherwise registerAgent would run against a fixture that is not
    // ready.
    if (HasFatalFailure() || IsSkipped()) return;
    start = clock.Now();
    agentID = registerAgent(user, projectID, "edge-1");
  }
  std::string registerAgent(const Signed& who, const std::string& project, const std::string& name) {
    auto r = curl("POST", "/api/projects/" + project + "/host/agents", json{{"name", name}}.dump(), who.Token);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc()["agent"]["id"].get<std::string>();
  }
  std::string at(int seconds) {
    return common::FormatRFC3339Nano(start + std::chrono::seconds(seconds), common::TimeZone::UTC);
  }
  // "{T0}", "{T65}" ... stand for the clock's start plus that many seconds.
  std::string golden(std::string text) {
    // Each pass replaces the first marker left. For "{T65}" at position 0, `end` is 4, five
    // characters are replaced and the number is read from the two after "{T". The JSON's own
    // braces are left alone because no T follows them directly.
    for (size_t pos; (pos = text.find("{T")) != std::string::npos;) {
      size_t end = text.find('}', pos);
      text.replace(pos, end - pos + 1, at(std::stoi(text.substr(pos + 2, end - pos - 2))));
    }
    return text;
  }

  std::string agentID;
  TimePoint start{};
};

// A list that no request has touched is stored as null, while one emptied by removal is stored as
// []. These three sit between blocklist and egress_blocklist, and their order matters because
// documents are compared as text.
constexpr const char* kNulls = R"("allowlist":null,"geo_blocked":null,"port_policies":null)";

TEST_F(HostStateAPI, ScriptedChangesStoreAndPushTheWholeDocument) {
  struct Step {
    int advance;  // seconds the clock moves first
    std::string method, path, body;
    std::string reply;   // the exact answer
    std::string stored;  // the exact document afterwards, times as {Tn}
  };
  const std::string noOthers = std::string(",") + kNulls;
  // The steps build on each other, so moving or removing one changes the documents expected later.
  // Advances add up: 0, 5 and 1 seconds give the egress entry {T6}. Of the three egress entries
  // sent, the one without an address is dropped, so `added` is 2, and the two equal texts become
  // one, so `count` is 1. RU is blocked and then unblocked in one request, which leaves only cn.
  // The two policies for port 22, tcp, ingress share a key, so with port 53 the count is 2.
  const std::vector<Step> steps = {
      {0, "POST", "/blocklist", R"({"entries":[{"ip":" 10.0.0.1 "},{"ip":"10.0.0.0/8","ttl_ms":60000}]})",
       R"({"status":"ok","count":2})",
       R"({"blocklist":[{"ip":"10.0.0.1","added_at":"{T0}","hit_count":0},{"ip":"10.0.0.0/8","added_at":"{T0}","expires_at":"{T60}","hit_count":0}])" +
           noOthers + R"(,"egress_blocklist":null})"},
      // the same address twice: one entry, in place, from the later occurrence
      {5, "POST", "/blocklist", R"({"entries":[{"ip":"10.0.0.1","ttl_ms":1000},{"ip":"10.0.0.1"}]})",
       R"({"status":"ok","count":2})",
       R"({"blocklist":[{"ip":"10.0.0.1","added_at":"{T5}","hit_count":0},{"ip":"10.0.0.0/8","added_at":"{T0}","expires_at":"{T60}","hit_count":0}])" +
           noOthers + R"(,"egress_blocklist":null})"},
      // removal compares untrimmed texts: this removes nothing, but still stores
      {0, "DELETE", "/blocklist", R"({"entries":[{"ip":" 10.0.0.0/8"}]})", R"({"status":"ok","count":2})",
       R"({"blocklist":[{"ip":"10.0.0.1","added_at":"{T5}","hit_count":0},{"ip":"10.0.0.0/8","added_at":"{T0}","expires_at":"{T60}","hit_count":0}])" +
           noOthers + R"(,"egress_blocklist":null})"},
      {0, "DELETE", "/blocklist", R"({"entries":[{"ip":"10.0.0.0/8"},{"ip":"10.0.0.1"}]})",
       R"({"status":"ok","count":0})", std::string(R"({"blocklist":[])") + noOthers + R"(,"egress_blocklist":null})"},
      {1, "POST", "/egress-blocklist", R"({"entries":[{"ip":""},{"ip":"not an ip"},{"ip":"not an ip","ttl_ms":-5}]})",
       R"({"status":"ok","added":2,"count":1})",
       std::string(R"({"blocklist":[])") + noOthers +
           R"(,"egress_blocklist":[{"ip":"not an ip","added_at":"{T6}","hit_count":0}]})"},
      {0, "DELETE", "/egress-blocklist", R"({"entries":[{"ip":"not an ip"},{"ip":""},{"ip":"other"}]})",
       R"({"status":"ok","removed":1,"count":0})",
       std::string(R"({"blocklist":[])") + noOthers + R"(,"egress_blocklist":[]})"},
      // blocking a country with no configuration stored does not create one
      {0, "PUT", "/geo/blocked",
       R"({"countries":[{"code":"cn","blocked":true},{"code":"RU","blocked":true},{"code":"RU","blocked":false}]})",
       R"({"status":"ok","count":1})",
       R"({"blocklist":[],"allowlist":null,"geo_blocked":[{"code":"cn","blocked":true}],"port_policies":null,"egress_blocklist":[]})"},
      {0, "PUT", "/config", R"({"global":{"enabled":true,"max_payload_bytes":1500},"rate":{"window_ms":1000}})",
       R"({"global":{"enabled":true,"monitor_only":false,"log_allowed":false,"log_blocked":false,"enable_conntrack":false,"enable_synflood":false,"enable_ratelimit":false,"enable_geoblock":false,"max_payload_bytes":1500},"rate":{"window_ms":1000,"max_pps":0,"max_bps":0,"max_syn_pps":0,"burst_pps":0,"burst_syn":0,"drop_on_limit":false},"anomaly":{"detect_xmas":false,"detect_null":false,"detect_fin_only":false,"drop_on_detect":false},"port_scan":{"enabled":false,"window_ms":0,"max_unique_ports":0,"drop_on_detect":false}})",
       ""},
      // now a configuration exists: blocking turns geo blocking on
      {0, "PUT", "/geo/blocked", R"({"countries":[{"code":"DE","blocked":true}]})", R"({"status":"ok","count":2})", ""},
      {0, "POST", "/port-policies",
       R"([{"port":22,"proto":"tcp","direction":"ingress","action":"drop"},{"port":22,"proto":"tcp","direction":"ingress","action":"allow","ttl_ms":5000},{"port":53,"proto":"udp","direction":"egress","action":"log"}])",
       R"({"status":"ok","count":2})", ""},
      {0, "DELETE", "/port-policies?port=22&proto=tcp&direction=ingress", "", R"({"status":"ok","count":1})", ""},
      {0, "PUT", "/port-policies/config", R"({"enabled":true,"default_ingress":"deny"})",
       R"({"enabled":true,"default_ingress":"deny","default_egress":""})", ""},
      {0, "PUT", "/trace/config", R"({"enabled":true,"min_severity":"high","filtered_pids":[7]})",
       R"({"enabled":true,"event_types":null,"min_severity":"high","filter_self":false,"filtered_pids":[7]})",
       R"({"config":{"global":{"enabled":true,"monitor_only":false,"log_allowed":false,"log_blocked":false,"enable_conntrack":false,"enable_synflood":false,"enable_ratelimit":false,"enable_geoblock":true,"max_payload_bytes":1500},"rate":{"window_ms":1000,"max_pps":0,"max_bps":0,"max_syn_pps":0,"burst_pps":0,"burst_syn":0,"drop_on_limit":false},"anomaly":{"detect_xmas":false,"detect_null":false,"detect_fin_only":false,"drop_on_detect":false},"port_scan":{"enabled":false,"window_ms":0,"max_unique_ports":0,"drop_on_detect":false}},)"
       R"("blocklist":[],"allowlist":null,"geo_blocked":[{"code":"cn","blocked":true},{"code":"DE","blocked":true}],)"
       R"("port_policies":[{"port":53,"proto":"udp","direction":"egress","action":"log"}],)"
       R"("port_policy_config":{"enabled":true,"default_ingress":"deny","default_egress":""},"egress_blocklist":[],)"
       R"("trace_config":{"enabled":true,"event_types":null,"min_severity":"high","filter_self":false,"filtered_pids":[7]}})"},
  };
  // The last step's document also covers the steps before it that give none of their own. For
  // example, enable_geoblock is true there although the PUT of the configuration answered false,
  // because DE was blocked in between.
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
    clock.Advance(std::chrono::seconds(s.advance));
    auto r = curl(s.method, project("/host" + s.path), s.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, s.reply);
    std::string stored = storedState(agentID);
    if (!s.stored.empty()) {
      EXPECT_EQ(stored, golden(s.stored));
    }
    // every store is pushed, in order, with the stored bytes
    auto sends = pusher->WaitFor(i + 1);
    // The list holds the pushes since the test began, so exactly i + 1 means that this request
    // pushed once, even the DELETE that matched no entry. The check is fatal because sends[i]
    // would lie past the end of a shorter list.
    ASSERT_EQ(sends.size(), i + 1);
    EXPECT_EQ(sends[i].Document, stored);
    EXPECT_EQ(sends[i].AgentID, agentID);
    EXPECT_EQ(sends[i].ProjectID, projectID);
  }
  // the reads answer what was stored
  EXPECT_EQ(curl("GET", project("/host/geo/blocked")).body,
            R"({"countries":[{"code":"cn","blocked":true},{"code":"DE","blocked":true}],"count":2})");
  EXPECT_EQ(curl("GET", project("/host/port-policies")).body,
            R"({"policies":[{"port":53,"proto":"udp","direction":"egress","action":"log"}],)"
            R"("config":{"enabled":true,"default_ingress":"deny","default_egress":""},"count":1})");
  EXPECT_EQ(curl("GET", project("/host/trace/config")).doc()["min_severity"], "high");

  // Joins the agent's audit rows into one text in order of creation, without the registration done
  // in SetUp. The metadata is PostgreSQL's own rendering, with a space after each colon and comma,
  // unlike the compact JSON of the replies.
  auto audit = psql("SELECT string_agg(action || ' ' || metadata::text, E'\\n' ORDER BY created_at, id) "
                    "FROM agent_audit WHERE project_id = '" + projectID + "' AND target_id = '" + agentID +
                    "' AND action <> 'agent.registered'");
  EXPECT_NE(audit.find(R"(firewall.blocklist_added {"ips": [" 10.0.0.1 ", "10.0.0.0/8"]})"), std::string::npos) << audit;
  // The 2 is the number of entries accepted, like `added` in the reply, not the resulting list
  // length of 1.
  EXPECT_NE(audit.find(R"(firewall.egress_blocklist_added {"count": 2})"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"(firewall.egress_blocklist_removed {"count": 1})"), std::string::npos) << audit;
  // The audit records what was requested: RU appears twice although it was not stored, just as the
  // blocklist row above keeps the spaces around 10.0.0.1.
  EXPECT_NE(audit.find(R"(firewall.geo_updated {"countries": ["cn", "RU", "RU"]})"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"(firewall.port_policy_removed {"port": 22, "proto": "tcp", "direction": "ingress"})"),
            std::string::npos)
      << audit;
}

TEST_F(HostStateAPI, RefusedChangesStoreAndPushNothing) {
  // A valid write comes first, so that the refusals run against a document that exists and could
  // be changed. Its push is awaited below, which lets the final count be exactly 1.
  ASSERT_EQ(curl("POST", project("/host/blocklist"), R"({"entries":[{"ip":"1.1.1.1"}]})").status, 200);
  std::string before = storedState(agentID);
  pusher->WaitFor(1);
  struct Case {
    std::string method, path, body, error;  // error: the whole answer, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"POST", "/blocklist", "", "entries required"},
      {"POST", "/blocklist", "{not json", "entries required"},
      {"POST", "/blocklist", R"({"entries":[]})", "entries required"},
      {"POST", "/allowlist", R"({"entries":[{"ip":"10.0.0.1"},{"ip":"10.0.0.1-"}]})", "invalid IP range: 10.0.0.1-"},
      {"POST", "/blocklist", R"({"entries":[{"ip":" 10.0.0.0/33 "}]})", "invalid CIDR: 10.0.0.0/33"},
      {"POST", "/blocklist", R"({"entries":[{"ip":"example.com"}]})", "invalid IP address: example.com"},
      {"DELETE", "/allowlist", R"({"entries":[]})", "entries required"},
      {"POST", "/egress-blocklist", R"({"entries":null})", "entries required"},
      {"DELETE", "/egress-blocklist", "", "entries required"},
      {"PUT", "/config", R"({"global":{"enabled":"yes"}})", "invalid config: *"},
      {"PUT", "/geo/blocked", R"({"countries":"CN"})", "invalid body: *"},
      {"POST", "/port-policies", "", "at least one policy required"},
      {"POST", "/port-policies", "[]", "at least one policy required"},
      {"POST", "/port-policies", "port 22", "invalid port policy"},
      {"POST", "/port-policies", R"({"port":70000})", "invalid port policy"},
      {"DELETE", "/port-policies", "[", "invalid body"},
      {"PUT", "/port-policies/config", R"({"enabled":1})", "invalid config: *"},
      {"PUT", "/trace/config", R"({"event_types":"exec"})", "invalid trace config: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = curl(c.method, project("/host" + c.path), c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string error = r.doc().value("error", "");
    // For "invalid config: *" the star is cut off and the 16 characters before it must match. The
    // second check wants at least one character more, so an answer that stops at the prefix and
    // gives no detail fails.
    if (c.error.back() == '*') {
      EXPECT_EQ(error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
      EXPECT_GT(error.size(), c.error.size() - 1);
    } else {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    }
  }
  EXPECT_EQ(storedState(agentID), before);
  EXPECT_EQ(pusher->WaitFor(1).size(), 1u);
}

TEST_F(HostStateAPI, ALifetimeBeyondWhatATimeHoldsMeansNoExpiry) {
  // The first lifetime is the largest signed 64-bit value, so adding it to the current time would
  // overflow. The entry must be kept without an expiry, rather than wrap round to a past time and
  // be pruned by the next read. The 1500 ms of the second entry shows that fractions of a second
  // are kept.
  auto r = curl("POST", project("/host/blocklist"),
                R"({"entries":[{"ip":"192.0.2.1","ttl_ms":9223372036854775807},{"ip":"192.0.2.2","ttl_ms":1500}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json::parse(storedState(agentID))["blocklist"];
  EXPECT_FALSE(list[0].contains("expires_at")) << list;
  EXPECT_EQ(list[1]["expires_at"], common::FormatRFC3339Nano(start + std::chrono::milliseconds(1500), common::TimeZone::UTC));
}

TEST_F(HostStateAPI, AnAgentNeverWrittenAnswersDefaults) {
  // Lists that were not written read as [], not as the null a stored document would hold. Both
  // port policy defaults are "allow" here, whereas a stored configuration that leaves
  // default_egress out answers "" for it, as the scripted test shows.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"/blocklist", R"({"entries":[],"count":0})"},
      {"/allowlist", R"({"entries":[],"count":0})"},
      {"/egress-blocklist", R"({"entries":[],"count":0})"},
      {"/geo/blocked", R"({"countries":[],"count":0})"},
      {"/port-policies",
       R"({"policies":[],"config":{"enabled":false,"default_ingress":"allow","default_egress":"allow"},"count":0})"},
      {"/port-policies/config", R"({"enabled":false,"default_ingress":"allow","default_egress":"allow"})"},
      {"/trace/config", R"({"enabled":true,"filter_self":true,"min_severity":"info","event_types":[]})"},
      {"/config", "{}"},
  };
  for (const auto& [path, want] : reads) {
    SCOPED_TRACE(path);
    auto r = curl("GET", project("/host" + path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
  }
  // the configuration falls back to the agent's last reported status, as it was sent
  ASSERT_TRUE(repo->EBPF.InsertStatus(ctx, agentID, R"({"running":true,"ebpf":{"config":{"global":{"enabled":true}}}})"));
  // Only the part under ebpf.config is returned. Unlike the answer to a PUT, it is not filled up
  // with the fields that were left out.
  EXPECT_EQ(curl("GET", project("/host/config")).body, R"({"global":{"enabled":true}})");
  EXPECT_EQ(pusher->WaitFor(0).size(), 0u);
}

TEST_F(HostStateAPI, AListReadPrunesExpiredEntriesAndWritesBack) {
  // The lifetimes of 1000 and 1001 ms lie on either side of the read made one second later: an
  // entry whose expiry equals the current time is gone, and one with a millisecond left stays.
  ASSERT_EQ(curl("POST", project("/host/allowlist"),
                 R"({"entries":[{"ip":"10.0.0.1","ttl_ms":1000},{"ip":"10.0.0.2"},{"ip":"10.0.0.3","ttl_ms":1001}]})")
                .status,
            200);
  clock.Advance(std::chrono::seconds(1));  // the first entry expires exactly now
  auto r = curl("GET", project("/host/allowlist"));
  EXPECT_EQ(r.doc()["count"], 2);
  EXPECT_EQ(r.doc()["entries"][0]["ip"], "10.0.0.2");
  EXPECT_EQ(r.doc()["entries"][1]["ip"], "10.0.0.3");
  // the write-back runs beside the reply and pushes like any store
  auto sends = pusher->WaitFor(2);
  // The first push belongs to the POST, the second to the write-back started by the GET. Waiting
  // for it has to come before the stored document is read, which could otherwise still hold three
  // entries.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].Document, storedState(agentID));
  EXPECT_EQ(json::parse(storedState(agentID))["allowlist"].size(), 2u);
  // nothing left to prune: no further store
  EXPECT_EQ(curl("GET", project("/host/allowlist")).doc()["count"], 2);
  // A push that should not happen cannot be waited for. The pause gives a write-back running
  // beside the reply time to show itself before the count is taken as it stands.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pusher->WaitFor(0).size(), 2u);
}

// Each request adds a different address to the same document. If two of them read the same version
// and both wrote back their own copy, one address would be lost and the list would be shorter than
// 50.
TEST_F(HostStateAPI, ConcurrentAdditionsAreAllKept) {
  std::string cmd;
  for (int i = 1; i <= 50; ++i) {
    std::string file = bodies.str() + "/add-" + std::to_string(i) + ".json";
    quarn::testing::WriteFile(file, R"({"entries":[{"ip":"10.1.0.)" + std::to_string(i) + R"("}]})");
    // This only builds the command text. The "&" puts each curl in the background, so the requests
    // overlap once a single shell runs them all.
    cmd += "curl -s -o /dev/null -X POST -H 'Authorization: Bearer " + user.Token +
           "' -H 'Content-Type: application/json' --data-binary @" + file + " '" + base +
           project("/host/blocklist") + "' & ";
  }
  // The "wait" holds the shell until the background curls have ended, so the document read next is
  // the final one. Replies are discarded, and the stored list is what shows whether each addition
  // succeeded.
  quarn::testing::RunCommand(cmd + "wait");
  auto doc = json::parse(storedState(agentID));
  ASSERT_EQ(doc["blocklist"].size(), 50u);
  std::set<std::string> ips;
  for (const auto& e : doc["blocklist"]) ips.insert(e["ip"].get<std::string>());
  EXPECT_EQ(ips.size(), 50u);
  // the last push carries the complete list
  auto sends = pusher->WaitFor(50);
  ASSERT_EQ(sends.size(), 50u);
  EXPECT_EQ(sends.back().Document, storedState(agentID));
}

TEST_F(HostStateAPI, TheAgentIsChosenWithinThePathsProject) {
  auto other = newUser("other");
  std::string otherProject = newProject(other, "owner");
  std::string foreignAgent = registerAgent(other, otherProject, "foreign");
  auto hostOf = [&](const Signed& who, const std::string& project, const std::string& name) {
    auto r = curl("POST", "/api/projects/" + project + "/hosts", json{{"name", name}}.dump(), who.Token);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc()["host"]["id"].get<std::string>();
  };
  std::string bareHost = hostOf(user, projectID, "bare");
  std::string busyHost = hostOf(user, projectID, "busy");
  auto hostAgent = repo->EBPF.UpsertAgentForHost(ctx, busyHost, user.ID, projectID, "host", "busy@ebpf");
  ASSERT_TRUE(hostAgent);
  std::string foreignHost = hostOf(other, otherProject, "theirs");
  ASSERT_TRUE(repo->EBPF.UpsertAgentForHost(ctx, foreignHost, other.ID, otherProject, "host", "theirs@ebpf"));
  ASSERT_TRUE(repo->EBPF.TouchAgentLastSeen(ctx, agentID));  // the project's most recently seen agent

  const std::string notFound = R"({"error":"agent not found"})";
  struct Case {
    std::string query;
    int status;
    std::string reply;  // empty: changes the named agent
    std::string agent;
  };
  // An agent or host of another project gets the same 404 as a host without an agent, so the
  // answer does not reveal that the id exists elsewhere. An id that is not a UUID is a malformed
  // query and answers 400 with a code instead.
  const std::vector<Case> cases = {
      {"", 200, "", agentID},
      {"?agent_id=" + agentID, 200, "", agentID},
      {"?host_id=" + busyHost, 200, "", *hostAgent},
      {"?agent_id=" + foreignAgent, 404, notFound, ""},
      {"?agent_id=not-a-uuid", 400, R"({"error":"query parameter \"agent_id\" must be a UUID","code":"INVALID_QUERY"})", ""},
      {"?host_id=" + bareHost, 404, notFound, ""},  // never the project's last seen agent
      {"?host_id=" + foreignHost, 404, notFound, ""},
      {"?host_id=not-a-uuid", 400, R"({"error":"query parameter \"host_id\" must be a UUID","code":"INVALID_QUERY"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = curl("POST", project("/host/blocklist" + c.query), R"({"entries":[{"ip":"192.0.2.1"}]})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      EXPECT_EQ(json::parse(storedState(c.agent))["blocklist"][0]["ip"], "192.0.2.1");
    }
    // Checked after every case, so a change that reached the other project's agent shows up under
    // the query that caused it.
    EXPECT_EQ(storedState(foreignAgent), "");
  }
  // a project without agents has nothing to choose
  auto r = curl("GET", "/api/projects/" + newProject(user, "owner") + "/host/blocklist");
  // The new project belongs to the same user, so the refusal comes from the choice of agent and
  // not from access. Its text differs from that for a named agent that is not found.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no agents registered for this project"})");
}

}  // namespace
}  // namespace quarn::api::testing
