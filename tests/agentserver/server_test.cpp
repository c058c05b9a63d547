// The control server against python3-grpcio stand-in agents and the openssl client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentserver/control_fixture.h"

namespace quarn::agentserver {
namespace {

using namespace std::chrono_literals;
using namespace controltest;
using json = nlohmann::json;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::WriteFile;

// Each case is one Hello by an agent of its own, checked for the status its call ends with and for
// the agent row it leaves behind. All cases use one credential, so the certificate decides none of
// them.
TEST_F(ControlServerTest, HelloTable) {
  auto h1 = repo->Host.Create(ctx, user, project, "web-1");
  auto h2 = repo->Host.Create(ctx, user, project, "web-2");
  auto otherProject = NewProject(user);
  // A host of the same name in another project: its key is genuine, so only the project can be the
  // reason to refuse it.
  auto h3 = repo->Host.Create(ctx, user, otherProject, "web-1");
  ASSERT_TRUE(h1 && h2 && h3);
  const std::string k1 = h1->Key, k2 = h2->Key, k3 = h3->Key, hid1 = h1->Record.ID;
  auto cred = credential("table");

  struct Case {
    const char* what;
    std::string stored;  // "" new, else kind of an existing row
    bool storedBound;    // the existing row is bound to web-1
    std::string kind, key, hostname;
    std::string code, details;
    std::string row;  // kind|host after the Hello; "" no row
  };
  const std::string bad = "vuvo_notakeyatallxxxxxxxxxxxx";
  // A known agent keeps its stored kind whatever it says: waf stays waf when the Hello says host.
  // An agent bound to a host needs that host's key. An unbound host agent needs a key only if its
  // hostname is that of a registered host, while a WAF agent may name web-1 without one. A refused
  // Hello leaves the row as it was, or makes none.
  std::vector<Case> cases = {
      {"new WAF agent without key", "", false, "waf", "", "web-1", "OK", "", "waf|"},
      {"new WAF agent with its host's key", "", false, "waf", k1, "box", "OK", "", "waf|" + hid1},
      {"new WAF agent, wrong key", "", false, "waf", bad, "box", "PERMISSION_DENIED", "invalid host_key", ""},
      {"new WAF agent, key of another project", "", false, "waf", k3, "box", "PERMISSION_DENIED",
       "host_key not valid for this project", ""},
      {"new agent of no kind is a host agent", "", false, "", "", "box", "OK", "", "host|"},
      {"new ebpf agent with a key", "", false, "ebpf", k1, "box", "OK", "", "host|" + hid1},
      {"new host agent naming a host without its key", "", false, "host", "", "web-1", "PERMISSION_DENIED",
       "host_key required", ""},
      {"known WAF agent, unbound, no key", "waf", false, "host", "", "box", "OK", "", "waf|"},
      {"known WAF agent, bound, no key", "waf", true, "waf", "", "box", "PERMISSION_DENIED", "host_key required",
       "waf|" + hid1},
      {"known WAF agent, bound, other host's key", "waf", true, "waf", k2, "box", "PERMISSION_DENIED",
       "host_key not valid for this host", "waf|" + hid1},
      {"known WAF agent, bound, its key", "waf", true, "waf", k1, "box", "OK", "", "waf|" + hid1},
      {"known WAF agent gets bound by a valid key", "waf", false, "waf", k1, "box", "OK", "", "waf|" + hid1},
      {"known host agent, bound, no key", "host", true, "host", "", "web-1", "PERMISSION_DENIED",
       "host_key required", "host|" + hid1},
      {"known host agent, unbound, named host without key", "ebpf", false, "host", "", "web-1",
       "PERMISSION_DENIED", "host_key required", "ebpf|"},
      {"known host agent, unbound, unknown hostname", "host", false, "host", "", "elsewhere", "OK", "", "host|"},
      {"known host agent bound by its key", "ebpf", false, "host", k1, "web-1", "OK", "", "ebpf|" + hid1},
      {"known host agent, wrong key", "host", false, "host", bad, "box", "PERMISSION_DENIED", "invalid host_key",
       "host|"},
      {"known host agent, key of another project", "host", false, "host", k3, "box", "PERMISSION_DENIED",
       "host_key not valid for this project", "host|"},
  };
  // one stand-in runs every case as a call of its own, in order
  json calls = json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string name = "agent-" + std::to_string(i);
    // The row is put in beforehand with the kind and binding the case names. Without it the server
    // meets the name for the first time.
    if (!c.stored.empty())
      SQL("INSERT INTO agents (user_id, project_id, name, kind, host_id) VALUES ('" + user + "', '" + project +
          "', '" + name + "', '" + c.stored + "', " + (c.storedBound ? "'" + hid1 + "'" : "NULL") + ")");
    calls.push_back(json::array({hello(name, c.kind, c.key, c.hostname)}));
  }
  auto reports = exchangeAll(&cred, calls);
  // Reports are matched to cases by index, so the numbers have to agree before anything is
  // compared.
  ASSERT_EQ(reports.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = reports[i];
    std::string name = "agent-" + std::to_string(i);
    EXPECT_EQ(r.value("code", ""), c.code) << c.what << " " << r.dump();
    EXPECT_EQ(r.value("details", ""), c.details) << c.what;
    if (c.code == "OK") {
      ASSERT_FALSE(r["received"].empty()) << c.what;
      // The Welcome carries the ID of the credential and not that of the agent row.
      EXPECT_EQ(r["received"][0]["welcome"]["agent_id"], cred.id) << c.what;
    }
    // bindings are made on a task of their own
    EXPECT_TRUE(waitLong([&] { return agentRow(name) == c.row; })) << c.what << ": " << agentRow(name);
  }
}

TEST_F(ControlServerTest, EmptyAgentNameUsesTheResolvedNameThroughout) {
  auto cred = credential("anon");
  auto info = R"({"hostname":"box","os":"linux","cpu_count":4,"memory_total_bytes":1024,"boot_time":1700000000})";
  // A name of blanks counts as empty, and the server then makes one from the hostname, box@ebpf
  // for this host agent. The heartbeat follows in the same stream and has to find the row under
  // that name.
  auto r = exchange(&cred, json::array({hello("  ", "host", "", "box"), {{"heartbeat", {{"host_info_text", info}}}}}));
  EXPECT_EQ(r["code"], "OK") << r.dump();
  EXPECT_EQ(agentRow("box@ebpf"), "host|");
  // the heartbeat's facts reach the row of the resolved name
  EXPECT_TRUE(waitLong([&] {
    return Psql("SELECT host_os || '|' || host_cpu_count FROM agents WHERE name = 'box@ebpf' AND project_id = '" + project +
                "'") == "linux|4";
  })) << Psql("SELECT host_os, host_cpu_count, host_info FROM agents WHERE name = 'box@ebpf'");
}

TEST_F(ControlServerTest, RefusedStreams) {
  auto known = credential("known");
  auto stranger = credential("stranger", false);
  auto fp = RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + stranger.cert).output;
  std::string hex;
  // openssl prints the digest after "=" as upper-case pairs with colons between them. Keeping only
  // the hex digits in lower case gives the server's spelling: 32 bytes make 64 digits, of which
  // its message shows the first 16.
  for (char ch : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  ASSERT_EQ(hex.size(), 64u) << fp;

  struct Case {
    const char* what;
    const Credential* cred;
    json messages;
    std::string code, details;
  };
  // The first case fails in the TLS handshake, so the client sees UNAVAILABLE and no status set by
  // the server. The last one gets through its Hello and then sends a heartbeat padded to 9 << 20
  // bytes, 1 MiB over the limit.
  for (const auto& c : std::vector<Case>{
           {"no client certificate", nullptr, json::array({hello("a")}), "UNAVAILABLE", ""},
           {"certificate of no credential", &stranger, json::array({hello("a")}), "UNAUTHENTICATED",
            "unknown client cert: " + hex.substr(0, 16)},
           {"heartbeat first", &known, json::array({{{"heartbeat", json::object()}}}), "INVALID_ARGUMENT",
            "first message must be Hello"},
           {"over 8 MiB", &known, json::array({hello("big"), {{"heartbeat", {{"pad_bytes", 9 << 20}}}}}),
            "RESOURCE_EXHAUSTED", "*"},
       }) {
    auto r = exchange(c.cred, c.messages);
    EXPECT_EQ(r.value("code", ""), c.code) << c.what << " " << r.dump();
    // Empty and "*" both leave the details unchecked; in those cases the text comes from the
    // transport and not from the server's own checks.
    if (c.details != "*" && !c.details.empty()) {
      EXPECT_EQ(r.value("details", ""), c.details) << c.what;
    }
  }
  // No refused stream may leave an entry behind, not even the last one, which was past its Hello.
  EXPECT_EQ(srv->StreamCount(), 0u);
}

TEST_F(ControlServerTest, WelcomeAndInitialBundle) {
  // Stored before the agent connects, so the first bundle has rules to carry; they are looked for
  // in rules_json below.
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, project, R"({"x":1})", "", 2));
  auto cred = credential("edge");
  // Waits for two messages, the Welcome and the bundle, and keeps the stream open so that the
  // server's list can be looked at afterwards.
  auto a = agent(&cred, json::array({hello("edge")}), 2, true);
  auto got = a->ready();
  ASSERT_EQ(got.size(), 2u) << got.dump();
  const auto& w = got[0]["welcome"];
  EXPECT_EQ(w["agent_id"], cred.id);
  EXPECT_EQ(w["heartbeat_seconds"], 30);
  const auto& b = got[1]["bundle"];
  // The id of the first bundle repeats the time of the Welcome: 1700000000 there would make it
  // init-1700000000.
  EXPECT_EQ(b["command_id"], "init-" + w["server_time_unix"].get<std::string>());  // int64 as JSON text
  auto doc = json::parse(b["bundle_text"].get<std::string>());
  EXPECT_EQ(doc["project_id"], project);
  EXPECT_EQ(doc["rules_json"], json::parse(R"({"x":1})"));
  EXPECT_EQ(doc["apps"], json::array());

  // registered with the resolved fields
  std::string seen;
  srv->ForEachStream([&](const StreamHandle& h) {
    seen = h.agentName + "|" + h.agentKind + "|" + h.hostname + "|" + h.agentVersion + "|" + h.credentialID;
  });
  EXPECT_EQ(seen, "edge|waf|box|quarn-agent/1.2.3|" + cred.id);
  auto r = a->finish();
  EXPECT_EQ(r["code"], "OK");
  // The client can see its call end before the server has taken the stream off its list, hence the
  // wait.
  EXPECT_TRUE(waitLong([&] { return srv->StreamCount() == 0; }));
}

TEST_F(ControlServerTest, TwoSessionsOnOneCertificate) {
  auto cred = credential("twice");
  auto report = json{{"geoip-country", {{"exists", true}, {"size_bytes", 10}, {"modified_at", "t"}, {"path", "/p"}}}};
  // A component report travels as JSON text in the error field of an ack, although ok is true. The
  // command id is what marks it as a report.
  auto secdata = json{{"ack", {{"command_id", "secdata:status"}, {"ok", true}, {"error", report.dump()}}}};
  // The two sessions differ in their hostname only, by which registeredHost tells them apart.
  auto first = agent(&cred, json::array({hello("twice", "waf", "", "first"), secdata}), 2, true);
  ASSERT_FALSE(first->ready().is_null());
  ASSERT_TRUE(waitLong([&] { return srv->agentComponentStatus().count(cred.id) == 1; }));
  auto second = agent(&cred, json::array({hello("twice", "waf", "", "second"), secdata}), 2, true);
  ASSERT_FALSE(second->ready().is_null());
  auto registeredHost = [&] {
    std::string h;
    // Appended and not assigned, so two entries would read as a joined name and could not pass for
    // "second".
    srv->ForEachStream([&](const StreamHandle& s) { h += s.hostname; });
    return h;
  };
  ASSERT_TRUE(waitLong([&] { return registeredHost() == "second"; })) << registeredHost();
  // the earlier session ends: the later one stays, with its report
  EXPECT_EQ(first->finish()["code"], "OK");
  // The right outcome is that nothing changes, which cannot be waited for. The pause gives the end
  // of the first session time to take effect on the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(registeredHost(), "second");
  EXPECT_EQ(srv->agentComponentStatus().count(cred.id), 1u);
  EXPECT_EQ(second->finish()["code"], "OK");
  // With the later session gone as well, its entry and its report have to go with it.
  EXPECT_TRUE(waitLong([&] { return srv->StreamCount() == 0 && srv->agentComponentStatus().empty(); }));
}

TEST_F(ControlServerTest, ComponentReportsAndAcks) {
  auto cred = credential("acks");
  struct Case {
    const char* what;
    json ack;
    bool stored;
  };
  // Only an ack with the id secdata:status whose text is a JSON object with members of the right
  // type is kept. "yes" fails because exists has to be a boolean.
  for (const auto& c : std::vector<Case>{
           {"not a JSON object", {{"command_id", "secdata:status"}, {"ok", true}, {"error", "[1]"}}, false},
           {"member of the wrong type",
            {{"command_id", "secdata:status"}, {"ok", true}, {"error", R"({"a":{"exists":"yes"}})"}}, false},
           {"other ack", {{"command_id", "push-1"}, {"ok", false}, {"error", "{}"}}, false},
           {"telemetry from a WAF agent", {{"command_id", "ebpf:telemetry"}, {"ok", true}, {"error", "{}"}}, false},
           {"a report", {{"command_id", "secdata:status"}, {"ok", true}, {"error", R"({"a":{"exists":true}})"}}, true},
       }) {
    auto a = agent(&cred, json::array({hello("acks"), {{"ack", c.ack}}, {{"heartbeat", json::object()}}}), 2, true);
    ASSERT_FALSE(a->ready().is_null()) << c.what;
    // Four of the five cases expect nothing to be stored, so there is no change to wait for, and
    // the server gets a fixed time to handle the ack.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(srv->agentComponentStatus().count(cred.id), c.stored ? 1u : 0u) << c.what;
    a->finish();
    // The cases share one credential, and a report lasts as long as its session. The next case may
    // start only when this one has left nothing behind.
    ASSERT_TRUE(waitLong([&] { return srv->StreamCount() == 0; }));
  }
}

TEST_F(ControlServerTest, HostAgentGetsItsDesiredStateAndTelemetryGoesToTheIngest) {
  auto host = repo->Host.Create(ctx, user, project, "web-1");
  ASSERT_TRUE(host);
  // The ingest is called on a thread of the server, so ingested is touched only under this mutex.
  std::mutex mu;
  std::vector<std::string> ingested;
  srv->EBPFIngest = [&](const domain::Context& c, const std::string& agentID, const std::string& hostID,
                        const std::string& payload) -> Status {
    // The server has to pass a context with a deadline, so that an ingest that honours it comes to
    // an end.
    EXPECT_FALSE(IsZero(c.deadline));
    std::lock_guard lock(mu);
    ingested.push_back(agentID + "|" + hostID + "|" + payload);
    return {};
  };
  auto cred = credential("host");
  // first connect registers the agent; its state is then stored ("{}" is never sent, nor an empty
  // policy list), and so is a trace policy: an agent that restarts runs without its policies
  // until it has them again
  auto r = exchange(&cred, json::array({hello("web-1@ebpf", "host", host->Key, "web-1")}));
  ASSERT_EQ(r["code"], "OK") << r.dump();
  ASSERT_EQ(r["received"].size(), 1u) << r.dump();
  // The row's id exists only after the first connect, and both the state and the policy are stored
  // under it.
  auto id = Psql("SELECT id FROM agents WHERE name = 'web-1@ebpf' AND project_id = '" + project + "'");
  ASSERT_TRUE(repo->EBPF.SetDesiredState(ctx, id, R"({"blocklist":[]})"));
  repository::TracePolicyRow policy;
  policy.AgentID = id;
  policy.PolicyID = 7;
  policy.Name = "no shells";
  policy.Enabled = true;
  policy.Action = "kill";
  ASSERT_TRUE(repo->EBPF.UpsertTracePolicy(ctx, policy));

  auto telemetry = json{{"ack", {{"command_id", "ebpf:telemetry"}, {"ok", true}, {"error", R"({"metrics":{}})"}}}};
  // Three messages are expected in a fixed order: Welcome, desired state, trace policies.
  auto a = agent(&cred, json::array({hello("web-1@ebpf", "host", host->Key, "web-1"), telemetry}), 3, true);
  auto got = a->ready();
  ASSERT_EQ(got.size(), 3u) << got.dump();
  // rfind from position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the id open.
  EXPECT_EQ(got[1]["bundle"]["command_id"].get<std::string>().rfind("ebpf-state-", 0), 0u);
  // The stored document arrives wrapped under ebpf_state. Comparing parsed JSON leaves spacing and
  // the order of members out of it.
  EXPECT_EQ(json::parse(got[1]["bundle"]["bundle_text"].get<std::string>()), json::parse(R"({"ebpf_state":{"blocklist":[]}})"));
  EXPECT_EQ(got[2]["bundle"]["command_id"].get<std::string>().rfind("trace-policy-push-", 0), 0u);
  auto pushed = json::parse(got[2]["bundle"]["bundle_text"].get<std::string>());
  ASSERT_EQ(pushed["trace_policies"].size(), 1u) << pushed.dump();
  EXPECT_EQ(pushed["trace_policies"][0]["id"], 7);
  EXPECT_EQ(pushed["trace_policies"][0]["name"], "no shells");
  ASSERT_TRUE(waitLong([&] {
    std::lock_guard lock(mu);
    return !ingested.empty();
  }));
  {
    std::lock_guard lock(mu);
    // The ingest gets the id of the agent row, unlike the Welcome, and the id of the host whose
    // key the agent showed.
    EXPECT_EQ(ingested[0], id + "|" + host->Record.ID + R"(|{"metrics":{}})");
  }
  a->finish();
}

TEST_F(ControlServerTest, EndCredentialStreamsEndsEveryOpenStream) {
  auto cred = credential("revoked");
  auto other = credential("kept");
  auto a = agent(&cred, json::array({hello("r1")}), 2, true);
  auto b = agent(&cred, json::array({hello("r2")}), 2, true);
  auto c = agent(&other, json::array({hello("k1")}), 2, true);
  for (auto* p : {a.get(), b.get(), c.get()}) ASSERT_FALSE(p->ready().is_null());
  // Three streams are open but only two are counted, because the sessions of one credential share
  // a place in the list. Ending by credential must reach both all the same, hence the 2 below.
  ASSERT_TRUE(waitLong([&] { return srv->StreamCount() == 2; }));
  EXPECT_EQ(srv->EndCredentialStreams(cred.id), 2u);
  EXPECT_EQ(srv->EndCredentialStreams("no-such"), 0u);
  ASSERT_TRUE(waitLong([&] { return srv->StreamCount() == 1; }));
  std::string left;
  srv->ForEachStream([&](const StreamHandle& h) { left = h.agentName; });
  EXPECT_EQ(left, "k1");
  // The stream of the other credential goes on undisturbed and ends in the normal way.
  EXPECT_EQ(c->finish()["code"], "OK");
}

TEST_F(ControlServerTest, DecisionsArePublishedAsReceived) {
  // Subscribed before the agent sends, so no decision goes out without a listener. This fixture
  // sets no OnDecision, so the test shows what the server does with a decision by itself.
  auto sub = broker->Subscribe(project, 8);
  auto cred = credential("pub");
  auto r = exchange(&cred, json::array({hello("pub"), {{"decision", {{"uri", "/x"}, {"action", "block"}}}},
                                        {{"decision", {{"uri", "/y"}, {"score", 5}}}}}));
  EXPECT_EQ(r["code"], "OK");
  std::vector<std::string> uris;
  while (auto e = sub->Ch->Pop(2s)) {
    uris.push_back((*e)->uri());
    // Leaves after the second event, as another Pop would wait out its 2 s.
    if (uris.size() == 2) break;
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"/x", "/y"}));
}

// The intake as serve wires it: enrichment, storage (read back with psql), publishing and
// block windows.
class DecisionIntakeTest : public ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The server is already listening at this point, so the callback and the lookup below must be
    // set before a test connects its first agent. The plain pointer avoids a server that owns
    // itself.
    srv->OnDecision = [s = srv.get()](const StreamHandle& h, auto e) { s->IntakeDecision(h, std::move(e)); };
    auto geo = geo::NewMaxMindLookup(std::string(AGENTSERVER_GEO_DIR) + "/city-v6.mmdb");
    ASSERT_TRUE(geo) << geo.error().message;
    srv->GeoLookup = *geo;
  }

  // An empty host leaves out the proxy entry, so the app has no host and port to be recognised by.
  // A failed creation gives an empty ID.
  std::string app(const std::string& projectID, const std::string& name, const std::string& host, int64_t port) {
    repository::App a;
    a.ProjectID = projectID;
    a.Name = name;
    auto created = repo->App.Create(ctx, a);
    EXPECT_TRUE(created) << created.error().message;
    if (!created) return "";
    if (!host.empty()) {
      EXPECT_TRUE(repo->App.SetInlineProxy(ctx, created->ID, host, port, "http://127.0.0.1:9"));
    }
    return created->ID;
  }

  // Sends the decisions from one agent and waits until `rows` of them are stored.
  void send(const std::string& name, const json& decisions, size_t rows) {
    auto cred = credential(name);
    json msgs = json::array({hello(name)});
    for (const auto& d : decisions) msgs.push_back({{"decision", d}});
    EXPECT_EQ(exchange(&cred, msgs)["code"], "OK");
    // Rows may be stored after the stream has ended, so a good status is not enough and the count
    // in the table is waited for.
    ASSERT_TRUE(waitLong([&] {
      return Psql("SELECT count(*) FROM waf_decisions d JOIN agents a ON a.id = d.agent_id WHERE a.name = '" + name +
                  "' AND a.project_id = '" + project + "'") == std::to_string(rows);
    }));
  }
};

TEST_F(DecisionIntakeTest, EnrichedStoredAndPublished) {
  const auto own = app(project, "shop", "shop.test", 443);
  const auto byAddr = app(project, "api", "10.0.0.1", 8080);
  // Has the same host and port as shop but belongs to another project, so a match by host must not
  // pick it.
  const auto foreign = app(NewProject(user), "elsewhere", "shop.test", 443);
  auto sub = broker->Subscribe(project, 64);

  struct Case {
    const char* uri;
    std::string appID, host, remote;
    int64_t ts;
    std::string wantApp;      // as published
    std::string storedApp;    // as stored ("" NULL)
    std::string country;      // "" NULL
  };
  // An app ID of the project wins over the host. A foreign one falls back to the host, so
  // shop.test:443 gives shop, and other.test gives nothing. Text that is no UUID is published as
  // sent but stored as NULL, and a UUID in upper case counts as unknown. The host matches only
  // together with its port. The country is found with or without a port or brackets around the
  // address, and is NULL for text that is no address.
  std::vector<Case> cases = {
      {"/own-app-wins", byAddr, "shop.test:443", "81.2.69.10:4431", 1700000000, byAddr, byAddr, "DE"},
      {"/foreign-to-host", foreign, "shop.test:443", "81.2.69.10", 1700000000, own, own, "DE"},
      {"/foreign-no-host", foreign, "other.test:443", "[2001:db8:3::5]:443", 1700000000, "", "", "GB"},
      {"/not-a-uuid-kept", "abc", "other.test:443", "2001:db8:3::5", 1700000000, "abc", "", "GB"},
      {"/upper-case-uuid", [&] { std::string u = own; for (auto& ch : u) ch = std::toupper(ch); return u; }(),
       "other.test:443", "203.0.113.9:4431", 1700000000, "", "", ""},
      {"/host-without-port", "", "shop.test", "not an address", 1700000000, "", "", ""},
      {"/address-with-port", "", "10.0.0.1:8080", "", 0, byAddr, byAddr, ""},
  };
  json decisions = json::array();
  for (const auto& c : cases)
    decisions.push_back({{"uri", c.uri}, {"app_id", c.appID}, {"host", c.host}, {"remote_ip", c.remote},
                         {"ts_unix", c.ts}, {"action", "log"}, {"score", 7}, {"categories", {"sqli"}}});
  send("intake", decisions, cases.size());

  std::map<std::string, std::string> published;
  // Kept by URI, which differs from case to case, so the order of the events does not matter here.
  while (published.size() < cases.size()) {
    auto e = sub->Ch->Pop(5s);
    ASSERT_TRUE(e) << "published " << published.size();
    published[(*e)->uri()] = (*e)->app_id();
  }
  const auto agentID = Psql("SELECT id FROM agents WHERE project_id = '" + project + "' AND name = 'intake'");
  ASSERT_FALSE(agentID.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(published[c.uri], c.wantApp);
    EXPECT_EQ(Psql("SELECT agent_id || '|' || coalesce(app_id::text, '') || '|' || coalesce(country_code, '') || '|' "
                   "|| remote_addr || '|' || extract(epoch FROM event_time)::bigint || '|' || score || '|' || "
                   "array_to_string(categories, ',') FROM waf_decisions WHERE uri = '" +
                   std::string(c.uri) + "' AND agent_id = '" + agentID + "'"),
              agentID + "|" + c.storedApp + "|" + c.country + "|" + c.remote + "|" + std::to_string(c.ts) + "|7|sqli");
  }
}

// A decision whose lookups are cached is handled on gRPC's thread, one that needs the database on
// the session pool: the first of the stream (nothing cached yet) and the first that names an app
// (the project's app list not loaded yet) go the long way, the others not. Order is kept across.
TEST_F(DecisionIntakeTest, OrderIsKeptWhereverTheStepRuns) {
  const auto shop = app(project, "shop", "shop.test", 443);
  // 512 places hold all 300 events, since nothing is taken out while send() is still running.
  auto sub = broker->Subscribe(project, 512);
  json decisions = json::array();
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back("/n/" + std::to_string(i));
    // The addresses differ over all 300 decisions: i = 251 gives 10.1.1.1.
    json d = {{"uri", sent.back()}, {"host", "shop.test:443"}, {"action", "block"}, {"categories", {"sqli"}},
              {"remote_ip", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)}};
    // Brings in the app halfway, so the second slow step falls into the middle of the stream with
    // quick ones on either side of it.
    if (i >= 150) d["app_id"] = shop;
    decisions.push_back(d);
  }
  send("order", decisions, sent.size());
  std::vector<std::string> published;
  while (published.size() < sent.size()) {
    auto e = sub->Ch->Pop(5s);
    ASSERT_TRUE(e) << "published " << published.size();
    published.push_back((*e)->uri());
  }
  // The order is checked three times over: as published, as numbered by the database and as listed
  // by the block windows. A decision that overtook another on its way would show in at least one
  // of them.
  EXPECT_EQ(published, sent);
  std::string stored;
  for (const auto& u : sent) stored += (stored.empty() ? "" : ",") + u;
  EXPECT_EQ(Psql("SELECT string_agg(d.uri, ',' ORDER BY d.id) FROM waf_decisions d JOIN agents a ON a.id = d.agent_id "
                 "WHERE a.name = 'order' AND a.project_id = '" + project + "'"),
            stored);
  const auto agentID = Psql("SELECT id FROM agents WHERE project_id = '" + project + "' AND name = 'order'");
  auto windows = srv->BlockWindow()->ListActive(project, agentID);
  ASSERT_EQ(windows.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(windows[i].Path, sent[i]) << i;
}

TEST_F(DecisionIntakeTest, BlockWindows) {
  // Without a host this app applies only where a decision names its ID.
  const auto strictApp = app(project, "strict", "", 0);
  // Puts /login and what lies below it under login protection. Its lockout_sec is where the 120 s
  // of the first cases come from.
  ASSERT_TRUE(repo->Project.UpsertConfig(
      ctx, project,
      R"({"path_exceptions": [{"path": "/login", "match": "prefix", "login_protection":
          {"enabled": true, "max_attempts": 5, "window_sec": 60, "lockout_sec": 120}}]})",
      "", 2));
  // The app's own document wins over the project's, even without a matching exception.
  ASSERT_TRUE(repo->WAF.UpsertAppConfig(ctx, strictApp, R"({"path_exceptions": [{"path": "/admin"}]})", 2));

  struct Case {
    const char* uri;
    std::string action;
    json categories;
    std::string appID;
    std::string reason;  // "" no window
    std::string unblockType, unblockScope;
    std::chrono::seconds length;
  };
  const std::string scope = "login:" + project + ":";
  // LoginProtection comes before Policy as the reason and lasts for the lockout of the matching
  // exception, or 30 minutes if none matches. /shop/../login/x cleans to /login/x, which begins
  // with /login, so it gets 120 s as well. Policy and plain categories give one hour. No window
  // opens for body_limit, even next to LoginProtection, nor without categories, nor for an action
  // other than exactly "block".
  std::vector<Case> cases = {
      {"/login", "block", {"Policy", "LoginProtection"}, "", "LoginProtection", "login_scope", scope + "/login",
       120s},
      // the agent counts attempts under the cleaned path: a query or dot segments open no other scope
      {"/login/?next=%2Fhome", "block", {"LoginProtection"}, "", "LoginProtection", "login_scope",
       scope + "/login", 120s},
      {"/shop/../login/x?a=1", "block", {"LoginProtection"}, "", "LoginProtection", "login_scope",
       scope + "/login/x", 120s},
      {"/login/app", "block", {"LoginProtection"}, strictApp, "LoginProtection", "login_scope", scope + "/login/app",
       30min},
      {"/elsewhere", "block", {"LoginProtection"}, "", "LoginProtection", "login_scope", scope + "/elsewhere", 30min},
      // "Policy" is the agent's verdict inside a temporary block window
      {"/policy", "block", {"x", "Policy"}, "", "BlockPolicy", "blockpolicy", "", 1h},
      {"/generic", "block", {"sqli", "xss"}, "", "sqli, xss", "", "", 1h},
      {"/body-limit", "block", {"body_limit", "LoginProtection"}, "", "", "", "", 0s},
      {"/no-categories", "block", json::array(), "", "", "", "", 0s},
      {"/capital-block", "Block", {"sqli"}, "", "", "", "", 0s},
      {"/logged", "log", {"sqli"}, "", "", "", "", 0s},
  };
  json decisions = json::array();
  for (const auto& c : cases)
    decisions.push_back({{"uri", c.uri}, {"action", c.action}, {"categories", c.categories}, {"app_id", c.appID},
                         {"remote_ip", "203.0.113.9:4431"}});
  // Taken before the first decision is sent, with its counterpart taken after the windows are
  // there, so that each BlockedAt has to lie between the two.
  auto before = std::chrono::system_clock::now();
  send("blocker", decisions, cases.size());
  auto agentID = srv->resolveAgentID(project, "blocker");
  ASSERT_FALSE(agentID.empty());
  size_t windows = 0;
  for (const auto& c : cases) windows += c.reason.empty() ? 0 : 1;
  std::vector<BlockEntry> entries;
  // Waits for at least the expected number, so that a window too many still ends the wait and is
  // caught by the size check below.
  ASSERT_TRUE(waitLong([&] {
    entries = srv->BlockWindow()->ListActive(project, agentID);
    return entries.size() >= windows;
  }));
  auto after = std::chrono::system_clock::now();
  std::map<std::string, BlockEntry> byPath;
  // Path holds the URI as it was sent, query and all, so the cases can be looked up by it. The
  // cleaned path shows only in UnblockScope.
  for (const auto& e : entries) byPath[e.Path] = e;
  EXPECT_EQ(byPath.size(), windows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto it = byPath.find(c.uri);
    if (c.reason.empty()) {
      EXPECT_EQ(it, byPath.end());
      continue;
    }
    ASSERT_NE(it, byPath.end());
    const auto& e = it->second;
    EXPECT_EQ(e.Reason, c.reason);
    EXPECT_EQ(e.Key, "203.0.113.9:4431");
    EXPECT_EQ(e.KeyType, "ip");
    EXPECT_EQ(e.ProjectID, project);
    EXPECT_EQ(e.UnblockType, c.unblockType);
    EXPECT_EQ(e.UnblockScope, c.unblockScope);
    // A window opened for plain categories has no unblock type and no key for it either.
    EXPECT_EQ(e.UnblockKey, c.unblockType.empty() ? "" : "203.0.113.9:4431");
    // Compared exactly, so the expiry has to be counted from BlockedAt itself and not from a
    // second reading of the clock.
    EXPECT_EQ(e.ExpiresAt - e.BlockedAt, std::chrono::duration_cast<std::chrono::system_clock::duration>(c.length));
    EXPECT_TRUE(e.BlockedAt >= before && e.BlockedAt <= after);
    EXPECT_FALSE(e.ID.empty());
  }
}

// An agent whose name resolves to no agent row: published live, neither stored nor windowed.
TEST_F(DecisionIntakeTest, UnresolvedAgentIsOnlyPublished) {
  auto sub = broker->Subscribe(project, 8);
  // Built by hand and given straight to the intake, past the Hello that would have made a row for
  // the agent.
  StreamHandle h;
  h.projectID = project;
  h.agentName = "never-registered";
  auto e = std::make_shared<agent::v1::WAFDecisionEvent>();
  e->set_uri("/ghost");
  e->set_action("block");
  e->add_categories("sqli");
  srv->IntakeDecision(h, e);
  auto got = sub->Ch->Pop(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->uri(), "/ghost");
  // Stopping the server drains its storage pool: whatever it would store is stored by now.
  auto windows = srv->BlockWindow();
  stop.request_stop();
  listener.join();
  // The window store was fetched beforehand because srv is null from here on. TearDown then finds
  // the thread no longer joinable and skips the join.
  srv.reset();
  EXPECT_EQ(Psql("SELECT count(*) FROM waf_decisions WHERE uri = '/ghost'"), "0");
  size_t open = windows->ListActive(project, "").size();
  EXPECT_EQ(open, 0u);
}

// The openssl client as an independent TLS peer: protocol floor, client certificate, and a
// certificate swapped while serving.
// After a restart every agent says Hello at once, and each key not verified lately costs a
// derivation; on a loaded machine those take turns and take long. Here the check takes one turn
// at a time of 250 ms for a Hello with a key, before the real check (which derives the key once
// and then finds it in memory).
// Every agent of the burst is welcomed, none refused for the time its check waited, and an agent
// without a key that comes during the burst is welcomed without waiting for the burst.
struct StormCase {
  const char* name;
  // Passed unchanged into ServerOptions by the fixture's constructor, which runs before SetUp
  // builds the server.
  size_t sessionThreads, helloChecks;
};

class HelloStormTest : public ControlServerTest, public ::testing::WithParamInterface<StormCase> {
 protected:
  HelloStormTest() {
    serverOptions.SessionThreads = GetParam().sessionThreads;
    serverOptions.HelloChecks = GetParam().helloChecks;
    // Captures this and not repo, which is still null in the constructor; by the time a Hello is
    // checked SetUp has filled it.
    checkHello = [this](const StepContext& step, const std::string& projectID, const agent::v1::Hello& h) {
      if (!h.host_key().empty()) {  // only a key costs a derivation
        // Counted before the turn is taken, so the test can tell that the burst has begun while
        // the first check is still sleeping.
        ++checksStarted;
        // The lock makes the checks queue up whatever the number of threads: 16 Hellos with a key
        // take at least 16 × 250 ms = 4 s.
        std::lock_guard turn(turnMu);
        std::this_thread::sleep_for(250ms);
      }
      return ValidateHello(repo.get(), step, projectID, h, [](auto, auto) {});
    };
  }
  std::mutex turnMu;
  std::atomic<int> checksStarted{0};
};

TEST_P(HelloStormTest, EveryAgentOfABurstIsWelcomed) {
  constexpr int kBurst = 16;
  auto host = repo->Host.Create(ctx, user, project, "storm");
  ASSERT_TRUE(host) << host.error().message;
  std::vector<Credential> creds;
  // One credential more than the burst needs: creds[16] is for the late agent. Each agent needs
  // its own, as sessions on the same credential would count once in StreamCount.
  for (int i = 0; i <= kBurst; ++i) creds.push_back(credential("storm-" + std::to_string(i)));

  // Made at full size at once, because a ClientAgent cannot be moved with its context inside and
  // the threads refer to the elements.
  std::vector<ClientAgent> agents(kBurst);
  std::atomic<int> welcomed{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.emplace_back([&, i] {
      agent::v1::AgentMessage m;
      auto* h = m.mutable_hello();
      h->set_agent_name("storm-" + std::to_string(i));
      h->set_hostname("storm");
      h->set_host_key(host->Key);
      if (agents[i].open(target(), ca_.CertPEM, creds[i], m)) ++welcomed;
    });
  // The late agent starts only when a check is under way. Before that it could be welcomed ahead
  // of the burst, which would prove nothing.
  ASSERT_TRUE(waitLong([&] { return checksStarted > 0; }));
  ClientAgent late;
  agent::v1::AgentMessage m;
  m.mutable_hello()->set_agent_name("late");
  m.mutable_hello()->set_agent_kind("waf");
  EXPECT_TRUE(late.open(target(), ca_.CertPEM, creds[kBurst], m));
  // Read right after the late Welcome. A value below 16 means that part of the burst was still
  // waiting when the agent without a key got through.
  int burstDoneBeforeLate = welcomed;
  for (auto& t : burst) t.join();

  EXPECT_EQ(welcomed, kBurst) << "Hellos of the burst refused";
  EXPECT_LT(burstDoneBeforeLate, kBurst) << "the agent without a key waited for the whole burst";
  // registered just after its Welcome is queued
  EXPECT_TRUE(waitLong([&] { return srv->StreamCount() == size_t(kBurst + 1); })) << srv->StreamCount();
  // These streams are still open and nobody reads them any more, so they are ended by cancelling.
  for (auto& a : agents) a.ctx.TryCancel();
  late.ctx.TryCancel();
}

// The name becomes the end of the test's name, where googletest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Threads, HelloStormTest,
                         ::testing::Values(StormCase{"ManyCheckers", 16, 16}, StormCase{"OneSessionThread", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlServerTest, TLSWithTheOpensslClient) {
  auto cred = credential("tls");
  // echo gives s_client an end of input, so that it leaves after the handshake, and timeout ends
  // it after 10 s at the latest.
  auto sclient = [&](const std::string& opts) {
    return RunCommand("echo | timeout 10 openssl s_client -connect " + target() + " -CAfile " +
                      (dir.path() / "ca.pem").string() + " " + opts + " 2>&1");
  };
  auto withCert = "-cert " + cred.cert + " -key " + cred.key;
  // Security level 0 lets the client itself offer TLS 1.1, so that a failure is the server's
  // refusal and not the client's.
  auto old = sclient("-tls1_1 -cipher DEFAULT:@SECLEVEL=0 " + withCert);
  // Either text from s_client means that no cipher was agreed on; one of them is enough.
  EXPECT_EQ(old.output.find("Protocol  : TLSv1.1\n    Cipher    : 0000") != std::string::npos ||
                old.output.find("Cipher is (NONE)") != std::string::npos,
            true)
      << old.output;
  // gRPC runs over HTTP/2, so the client offers h2 through ALPN as a gRPC client would.
  auto ok = sclient("-tls1_2 -alpn h2 " + withCert);
  EXPECT_NE(ok.output.find("Verify return code: 0 (ok)"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Protocol  : TLSv1.2"), std::string::npos) << ok.output;
  EXPECT_EQ(ok.output.find("Cipher    : 0000"), std::string::npos) << ok.output;

  // Both certificates to be compared go through the same openssl call, so equal ones give equal
  // text whatever its layout.
  auto fingerprint = [&](const std::string& pem) {
    WriteFile(dir.path() / "probe.pem", pem);
    return RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + (dir.path() / "probe.pem").string()).output;
  };
  auto served = [&] {
    auto r = sclient("-tls1_2 -alpn h2 -showcerts " + withCert);
    auto b = r.output.find("-----BEGIN CERTIFICATE-----");
    auto e = r.output.find("-----END CERTIFICATE-----");
    // Without a certificate in the output the result is empty, which equals no fingerprint, so the
    // wait below goes on.
    if (b == std::string::npos || e == std::string::npos) return std::string();
    // Cuts out the first certificate shown, which is the server's own. The END mark is 25
    // characters long, and 26 takes its line break along.
    return fingerprint(r.output.substr(b, e - b + 26));
  };
  // The first certificate has to be seen before the swap, so that the change afterwards can be put
  // down to Set.
  EXPECT_EQ(served(), fingerprint(server_.CertPEM));
  auto fresh = certutil::GenerateServerCert(ca_.CertPEM, ca_.KeyPEM, 48h, "localhost");
  certs->Set(*ParseTLSCertificate(fresh->CertPEM, fresh->KeyPEM));
  // the framework re-reads the certificate on its interval (1 s here)
  EXPECT_TRUE(waitLong([&] { return served() == fingerprint(fresh->CertPEM); }));
  // The new certificate comes from the same CA, so an ordinary agent must still get through with
  // the ca.pem it had.
  auto r = exchange(&cred, json::array({hello("tls")}));
  EXPECT_EQ(r["code"], "OK") << r.dump();
}

}  // namespace
}  // namespace quarn::agentserver
