// `quarn serve` with its control server and a python3-grpcio host agent: what the REST API
// stores reaches the connected agent, and what the agent reports lands in the database; software
// updates from a loopback HTTPS release feed reach the agent and replace the server itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "agentserver/standin_agent.h"
#include "certutil/certutil.h"
#include "cmd/cmd_fixture.h"
#include "repository/repository.h"
#include "support/test_certs.h"
#include "updater/file_server.h"

namespace quarn::cmd {
namespace {

using namespace std::chrono_literals;
using agentserver::controltest::PyAgent;
using agentserver::controltest::StandinArgs;
using agentserver::controltest::waitLong;
using nlohmann::json;
using quarn::testing::PgDatabase;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;
using quarn::testing::Certs;
namespace fs = std::filesystem;

// signToken signs with this value and SetUp hands the same one to serve, otherwise every REST call
// here would be refused. It is pasted unquoted into shell commands, so it must stay free of spaces
// and shell characters.
constexpr const char* kJWTSecret = "serve-agents-0123456789abcdef";
// Given both to the test's own repository and to serve, because the CA is stored through the first
// and has to be loaded by the second.
constexpr const char* kSealSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A token as any HS256 signer makes it (Python's hmac here).
std::string signToken(const std::string& userID, const std::string& email, const std::string& role = "user") {
  // The script reads its arguments as user id, email, secret and role, which is why the role comes
  // last on the command line. They are not quoted, so none may contain a space. The "=" padding is
  // stripped as JWT requires, the token is valid for 3600 seconds, and end="" keeps a newline out
  // of the Authorization header built from it.
  auto r = RunCommand(
      "python3 -c 'import base64,hmac,hashlib,json,sys,time\n"
      "e=lambda b: base64.urlsafe_b64encode(b).rstrip(b\"=\").decode()\n"
      "h=e(json.dumps({\"alg\":\"HS256\",\"typ\":\"JWT\"}).encode())\n"
      "p=e(json.dumps({\"user_id\":sys.argv[1],\"email\":sys.argv[2],\"role\":sys.argv[4],\"iat\":int(time.time()),"
      "\"exp\":int(time.time())+3600}).encode())\n"
      "s=e(hmac.new(sys.argv[3].encode(),(h+\".\"+p).encode(),hashlib.sha256).digest())\n"
      "print(h+\".\"+p+\".\"+s,end=\"\")' " +
      userID + " " + email + " " + kJWTSecret + " " + role);
  return r.output;
}

// Starts a real serve process per test, with its own temporary directory, project, user, ports and
// agent certificate, while the database is shared by the suite. Tests drive the server from three
// sides: REST through curl, the control port through PyAgent, and the tables directly through repo
// and psql.
class ServeWithAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PG(db, "serve_agents");
    bool python = RunCommand("/usr/bin/python3 -c 'import grpc, google.protobuf' 2>&1").status == 0;
    QUARN_REQUIRE_PEER(python, "python3-grpcio and python3-protobuf (scripts/bootstrap installs them)");
    // Opened on the same database that serve will use. It stays open for the whole test, since
    // tests add further users and projects through it while the server runs.
    auto made = repository::Repository::New(ctx, db->DSN(), repository::CAKeyOptions{kSealSecret, {}});
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);
    // the CA serve will load, so the test can issue the agent's certificate
    auto ca = repo->AgentGRPC.LoadOrCreateGlobalCA(ctx, []() -> Result<repository::AgentGRPCRepo::NewCA> {
      auto c = certutil::GenerateCA(24h);
      if (!c) return tl::unexpected(c.error());
      return repository::AgentGRPCRepo::NewCA{c->CertPEM, c->KeyPEM, std::chrono::system_clock::now() + 24h};
    });
    ASSERT_TRUE(ca) << ca.error().message;
    WriteFile(dir.path() / "ca.pem", ca->CertPEM);
    // The tag keeps the email and, below, the project's slug apart from those of earlier tests in
    // the shared database.
    std::string email = "ops-" + tag + "@example.test";
    auto user = repo->User.CreateWithRole(ctx, email, "-", "Ops", "user");
    ASSERT_TRUE(user) << user.error().message;
    auto project = repo->Project.Create(ctx, user->ID, "Hosts", "hosts-" + tag, "");
    ASSERT_TRUE(project) << project.error().message;
    projectID = project->ID;
    userID = user->ID;
    token = signToken(user->ID, email);
    // Signed by the CA that was just loaded, so serve can verify it during the mTLS handshake. The
    // same PEM is recorded below under the name "web-1", which is the agent_name that agent() puts
    // in its Hello.
    auto client = certutil::GenerateClientCert(ca->CertPEM, ca->KeyPEM, 24h);
    ASSERT_TRUE(client);
    WriteFile(dir.path() / "agent.pem", client->CertPEM);
    WriteFile(dir.path() / "agent.key", client->KeyPEM);
    ASSERT_TRUE(repo->AgentGRPC.CreateAgentCredential(ctx, projectID, "web-1", client->CertPEM));

    WriteDatabaseConfig(dir.path(), db->DSN());
    http = FreePort();
    grpc = FreePort();
    // The hook runs at this point because an override needs repo, tag and dir ready, and because
    // the changes it makes to executable and extraEnv must be in place before the command line is
    // built.
    beforeServe();
    // A failed ASSERT or a skip inside beforeServe returns only from that function, so it has to
    // be checked here or the server would be started anyway.
    if (HasFatalFailure() || IsSkipped()) return;
    // Rate limiting is off because the tests poll the API in tight loops. The bad-bot URL names a
    // closed loopback port, so that download fails at once without leaving the machine. extraEnv
    // is appended with no separator and must therefore begin with a space.
    std::string env = "QUARN_JWT_SECRET=" + std::string(kJWTSecret) + " QUARN_MTLS_CA_KEY_SECRET=" + kSealSecret +
                      " QUARN_SERVER_RATE_LIMIT_ENABLED=false QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http) +
                      " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:" + std::to_string(grpc) +
                      " QUARN_SECURITY_DATA_BAD_BOT_URL=https://127.0.0.1:1" + extraEnv;
    log = dir.path() / "serve.log";
    // The shell execs env and env execs the server, so pid is the server's own process id and not
    // that of a wrapper. TearDown's signal, exe() and the restart test depend on this. The cd
    // makes the test directory the server's working directory, where the database configuration
    // was written and its security-data paths are rooted.
    pid = quarn::testing::Spawn({"sh", "-c", "cd '" + dir.str() + "' && exec env " + env + " " + executable +
                                                 " serve > '" + log.string() + "' 2>&1"});
    // Both listeners must be up, since a test may start with either a REST call or an agent
    // connection.
    ASSERT_TRUE(waitLong([&] { return said("HTTP API listening") && said("agent gRPC mTLS listening"); })) << out();
  }

  void TearDown() override {
    // TearDown runs even when SetUp failed or skipped, and pid is then still -1. Passing -1 to
    // kill would signal every process the user is allowed to signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // SIGTERM must lead to an orderly exit with status 0; a server that dies from the signal or
      // crashes on the way out fails the test here.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out();
    }
    // repo is null if SetUp stopped before opening it.
    if (repo) repo->Close();
  }

  // ServeUpdates inherits this function and the static db, so the database is released at the end
  // of each suite, and the SetUp of the next one has to provide it again.
  static void TearDownTestSuite() { db.reset(); }

  // Runs before serve starts; executable and extraEnv may be changed here.
  virtual void beforeServe() {}

  // Reads the whole log anew on each call, so polling lambdas see lines as serve writes them. It
  // also serves as the failure message of most waits.
  std::string out() const { return ReadFile(log); }
  // Matches anywhere in the log since the start, so it cannot tell a second occurrence from the
  // first; count() in ServeUpdates is for that.
  bool said(const std::string& s) const { return out().find(s) != std::string::npos; }

  // An agent "web-1" (a host agent unless kind says otherwise) on serve's control port sending
  // the messages after its Hello.
  std::unique_ptr<PyAgent> agent(const json& after, int expect, bool hold, const std::string& kind = "host") {
    // In nlohmann's initializer lists a list of pairs that begin with a string becomes an object,
    // hence the stacked braces: the array holds one object with the key "hello". The kind goes
    // into both agent_kind and the version, for example "waf/1.0.0".
    json msgs = json::array({{{"hello", {{"agent_name", "web-1"}, {"agent_version", kind + "/1.0.0"},
                                         {"hostname", "web-1"}, {"agent_kind", kind}}}}});
    for (const auto& m : after) msgs.push_back(m);
    return standin(msgs, "", expect, hold);
  }
  // A stand-in agent sending msgs with the credentials <creds>ca.pem, <creds>agent.pem and
  // <creds>agent.key of the test directory.
  std::unique_ptr<PyAgent> standin(const json& msgs, const std::string& creds, int expect, bool hold) {
    // Numbers the files of each agent, so a test can open several without one overwriting
    // another's messages or output. The msgs and agent files of one agent share a number, because
    // n is increased only when the output name is built.
    static int n = 0;
    auto file = dir.path() / ("msgs-" + std::to_string(n) + ".json");
    WriteFile(file, msgs.dump());
    return std::make_unique<PyAgent>(
        StandinArgs(std::string(QUARN_BINARY_DIR) + "/tests/agentserver/pystubs", "127.0.0.1:" + std::to_string(grpc),
                    (dir.path() / (creds + "ca.pem")).string(), (dir.path() / (creds + "agent.pem")).string(),
                    (dir.path() / (creds + "agent.key")).string(), file.string(), expect, hold),
        dir.path() / ("agent-" + std::to_string(n++) + ".jsonl"));
  }

  // The bundles the agent was sent, in order.
  static std::vector<json> bundles(const PyAgent& a) {
    // Skips messages of other kinds, so index 0 is the first bundle and not the first message. For
    // an agent that was welcomed and then sent its state, bundles()[0] is what ready()[1] holds.
    std::vector<json> v;
    for (const auto& l : a.lines())
      if (l.contains("message") && l["message"].contains("bundle")) v.push_back(l["message"]["bundle"]);
    return v;
  }

  // Status and body of one REST call of the project with curl.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = "") {
    return rest(method, "/api/projects/" + projectID + path, body);
  }
  // bearer empty: the project user's token
  std::pair<int, std::string> rest(const std::string& method, const std::string& path, const std::string& body = "",
                                   const std::string& bearer = "") {
    // curl prints the body, then a space and the status code. The URL is in single quotes because
    // the paths carry "?" and "&", which the shell would otherwise interpret.
    std::string cmd = "curl -s -m 30 -o - -w ' %{http_code}' -X " + method + " -H 'Authorization: Bearer " +
                      (bearer.empty() ? token : bearer) + "' 'http://127.0.0.1:" + std::to_string(http) + path + "'";
    if (!body.empty()) {
      // Sent from a file so that the quotes in the JSON need no shell escaping. Each call
      // overwrites the file, which works because calls run one after another.
      WriteFile(dir.path() / "body.json", body);
      cmd += " -H 'Content-Type: application/json' --data-binary @" + (dir.path() / "body.json").string();
    }
    auto r = RunCommand(cmd).output;
    // The last space is the one curl was told to add, however many the body contains: `{"a": 1}
    // 200` splits into 200 and `{"a": 1}`. If the server cannot be reached, curl reports 000,
    // which becomes status 0, so a polling loop simply tries again.
    auto sp = r.rfind(' ');
    return {std::atoi(r.c_str() + sp + 1), r.substr(0, sp)};
  }

  std::string psql(const std::string& sql) { return db->Psql(sql); }

  static inline std::unique_ptr<PgDatabase> db;
  // the suite's tests share one database: names that must be unique carry the test's number
  static inline int tests = 0;
  // The process id separates runs and the counter separates tests within a run, giving for example
  // "4711-0" and then "4711-1".
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(tests++);
  domain::Context ctx;
  TempDir dir{"serve-agents"};
  std::shared_ptr<repository::Repository> repo;
  std::string projectID, userID, token;
  std::string executable = QuarnBinary();
  std::string extraEnv;
  uint16_t http = 0, grpc = 0;
  fs::path log;
  pid_t pid = -1;
};

// One connection is used to register the agent, a change is stored while it is away, and a second
// connection then stays open for the pushes. From there each REST change is matched with the next
// bundle in order, and last the telemetry sent at the start is looked up in the database.
TEST_F(ServeWithAgents, StoredChangesReachTheHostAgentAndItsTelemetryLands) {
  // the first connection registers the agent
  auto first = agent(json::array(), 0, false)->finish();
  ASSERT_EQ(first.value("code", ""), "OK") << first.dump() << out();
  const auto agentID = psql("SELECT id FROM agents WHERE project_id = '" + projectID + "' AND name = 'web-1'");
  ASSERT_FALSE(agentID.empty()) << out();
  const std::string q = "?agent_id=" + agentID;
  // Reads the column afresh on each call, so a comparison made after a change uses the state that
  // the change left behind.
  auto stored = [&] { return psql("SELECT desired_state::text FROM agents WHERE id = '" + agentID + "'"); };

  // changed while the agent is away: it gets the stored state when it connects
  ASSERT_EQ(call("POST", "/host/blocklist" + q, R"({"entries":[{"ip":"192.0.2.1"}]})").first, 200);
  // Telemetry travels as JSON text in the "error" field of an ack with the command id
  // "ebpf:telemetry", even though ok is true.
  const std::string telemetry = R"({"ebpf_status": {"attached": true}, "trace_stats": {"events_total": 3},
      "enforcement": [{"timestamp": "2026-12-17T10:00:06Z", "policy_id": 1, "policy_name": "p1",
                       "action": "kill", "success": true, "event": {"comm": "nc"}}]})";
  // The two messages to wait for are the welcome and the bundle with the stored state. The stream
  // is held open so that the later changes can be pushed over it.
  auto a = agent(json::array({{{"ack", {{"command_id", "ebpf:telemetry"}, {"ok", true}, {"error", telemetry}}}}}), 2,
                 true);
  auto ready = a->ready();
  ASSERT_EQ(ready.size(), 2u) << ready.dump() << out();
  auto atConnect = ready[1]["bundle"];
  EXPECT_TRUE(atConnect["command_id"].get<std::string>().starts_with("ebpf-state-"));
  // A text comparison, not a JSON one: key order and spacing must be exactly what the database
  // returns for the column.
  EXPECT_EQ(atConnect["bundle_text"], R"({"ebpf_state":)" + stored() + "}");

  // each change through the API: the stored bytes, as they are after it
  struct Change {
    const char* method;
    std::string path, body;
  };
  std::vector<Change> changes = {
      {"POST", "/host/allowlist" + q, R"({"entries":[{"ip":"198.51.100.0/24","reason":"office"}]})"},
      {"POST", "/host/blocklist" + q, R"({"entries":[{"ip":"203.0.113.7","ttl_seconds":3600}]})"},
      {"DELETE", "/host/blocklist" + q, R"({"entries":[{"ip":"192.0.2.1"}]})"},
  };
  // The bundle received at connection is already counted. The first change therefore waits for two
  // bundles and reads index 1, and after the three changes want is 4.
  size_t want = 1;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path + " " + c.method);
    auto r = call(c.method, c.path, c.body);
    ASSERT_EQ(r.first, 200) << r.second;
    ++want;
    ASSERT_TRUE(waitLong([&] { return bundles(*a).size() >= want; })) << out();
    auto got = bundles(*a)[want - 1];
    EXPECT_TRUE(got["command_id"].get<std::string>().starts_with("ebpf-state-"));
    EXPECT_EQ(got["bundle_text"], R"({"ebpf_state":)" + stored() + "}");
  }

  // trace policies: the list after a creation, the empty list after the last deletion
  auto created = call("POST", "/host/trace/policies" + q, R"({"name": "no shells", "enabled": true,
      "action": "kill", "event_types": ["execve"], "match_comm": "sh"})");
  ASSERT_EQ(created.first, 201) << created.second;
  // want is no longer increased from here on. With want at 4, the creation is bundle index 4 and
  // the deletion index 5.
  ASSERT_TRUE(waitLong([&] { return bundles(*a).size() >= want + 1; })) << out();
  auto policies = json::parse(bundles(*a)[want]["bundle_text"].get<std::string>());
  ASSERT_EQ(policies["trace_policies"].size(), 1u) << policies.dump();
  // The deletion below addresses the policy by this id.
  EXPECT_EQ(policies["trace_policies"][0]["id"], 1);
  EXPECT_EQ(policies["trace_policies"][0]["match_comm"], "sh");
  ASSERT_EQ(call("DELETE", "/host/trace/policies/1" + q).first, 200);
  ASSERT_TRUE(waitLong([&] { return bundles(*a).size() >= want + 2; })) << out();
  auto cleared = bundles(*a)[want + 1];
  EXPECT_TRUE(cleared["command_id"].get<std::string>().starts_with("trace-policy-push-"));
  // A push carries the complete list and not a difference, so an empty list is what tells the
  // agent that its last policy is gone.
  EXPECT_EQ(cleared["bundle_text"], R"({"trace_policies":[]})");

  // the telemetry ack sent after the Hello
  EXPECT_TRUE(waitLong([&] {
    return psql("SELECT last_status_json->'ebpf'->>'attached' FROM agents WHERE id = '" + agentID + "'") == "true";
  })) << out();
  // Read once without waiting, so the trace statistics must be stored by the time the status is
  // visible.
  EXPECT_EQ(psql("SELECT last_trace_stats_json::text FROM agents WHERE id = '" + agentID + "'"),
            R"({"events_total":3})");
  EXPECT_TRUE(waitLong([&] {
    return psql("SELECT policy_name || '|' || action FROM host_enforcement_events WHERE agent_id = '" + agentID +
                "'") == "p1|kill";
  })) << out();
  EXPECT_EQ(a->finish().value("code", ""), "OK");
}

// The security data routes of serve: the agent's component report in the status document, and an
// update that reaches the connected agent as an "fsd-" command.
TEST_F(ServeWithAgents, SecurityDataStatusShowsTheAgentsReportAndUpdatesReachIt) {
  std::string email = "admin-" + std::to_string(::getpid()) + "@example.test";
  auto admin = repo->User.CreateWithRole(ctx, email, "-", "Admin", "admin");
  ASSERT_TRUE(admin) << admin.error().message;
  // The token carries signToken's default role claim, "user", while the stored account has the
  // role admin. The admin routes must answer it all the same, so access here rests on the account
  // and not on the claim.
  const std::string adminToken = signToken(admin->ID, email);
  auto get = [&](const std::string& path, const std::string& curlArgs = "") {
    return RunCommand("curl -s -m 60 " + curlArgs + " -H 'Authorization: Bearer " + adminToken + "' 'http://127.0.0.1:" +
                      std::to_string(http) + "/api/admin/security-data" + path + "'")
        .output;
  };

  // A short first connection registers the agent before the one that carries the report.
  ASSERT_EQ(agent(json::array(), 0, false)->finish().value("code", ""), "OK") << out();
  const std::string report = R"({"geoip-country": {"exists": true, "size_bytes": 7, "modified_at": "2026-12-01T10:00:00Z",
      "path": "/etc/quarn/security-data/geoip/country.mmdb"}, "crs": {"exists": false, "size_bytes": 0}})";
  auto a = agent(json::array({{{"ack", {{"command_id", "secdata:status"}, {"ok", true}, {"error", report}}}}}), 0, true);

  json doc;
  // Parsing without exceptions turns an empty or incomplete answer into a discarded value, which
  // is_object rejects, so the wait goes on instead of the test aborting.
  ASSERT_TRUE(waitLong([&] {
    doc = json::parse(get("/status"), nullptr, false);
    return doc.is_object() && doc["agent_reports"].size() == 1;
  })) << doc.dump() << out();
  const auto& web = doc["agent_reports"][0];
  EXPECT_EQ(web["agent_name"], "web-1");
  EXPECT_EQ(web["agent_kind"], "host");
  EXPECT_FALSE(web["credential_id"].get<std::string>().empty());
  ASSERT_EQ(web["components"].size(), 2u) << web.dump();
  // The label is not in the agent's report; the server adds it. Key order does not matter here,
  // since both sides are compared as JSON objects.
  EXPECT_EQ(web["components"][0], json({{"component", "geoip-country"}, {"label", "GeoIP Country"},
                                        {"path", "/etc/quarn/security-data/geoip/country.mmdb"}, {"exists", true},
                                        {"size_bytes", 7}, {"modified_at", "2026-12-01T10:00:00Z"}}));
  EXPECT_EQ(web["components"][1]["component"], "crs");
  // the server has no files here: the agent's copy makes the country row present
  EXPECT_EQ(doc["components"][0]["exists"], true);
  // Although the agent's copy makes the row present, the path shown is the server's own, below the
  // working directory chosen in SetUp. canonical resolves any symbolic links in the temporary
  // path.
  EXPECT_EQ(doc["components"][0]["path"], (fs::canonical(dir.path()) / "security-data/geoip/country.mmdb").string());
  EXPECT_EQ(doc["components"][3]["exists"], false);

  // the bad-bot source points at a closed port: the download fails, the agents are told anyway
  auto stream = get("/update?components=ua&force=1", "-N");
  EXPECT_NE(stream.find("event: start\ndata: {\"type\":\"start\",\"total\":1,\"components\":[\"ua\"]}\n\n"),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find("event: error\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("event: agents\ndata: {\"type\":\"agents\",\"message\":\"Broadcast update to 1 connected "
                        "agent(s)\"}\n\n"),
            std::string::npos)
      << stream;
  EXPECT_NE(stream.find("event: complete\n"), std::string::npos) << stream;
  ASSERT_TRUE(waitLong([&] {
    for (const auto& l : a->lines())
      if (l.contains("message") && l["message"].contains("fetch_security_data")) return true;
    return false;
  })) << out();
  for (const auto& l : a->lines()) {
    if (!l.contains("message") || !l["message"].contains("fetch_security_data")) continue;
    const auto& fsd = l["message"]["fetch_security_data"];
    EXPECT_TRUE(fsd["command_id"].get<std::string>().starts_with("fsd-")) << fsd.dump();
    EXPECT_EQ(fsd["components"], "ua");
    // The default covers protobuf's JSON leaving out a false field: a missing "force" counts as
    // false and fails the check.
    EXPECT_EQ(fsd.value("force", false), true);
  }
  EXPECT_TRUE(said("security data update: broadcast fetch command to 1 agent(s) for ua")) << out();
  EXPECT_EQ(a->finish().value("code", ""), "OK");
}

// Applies a list of REST changes in turn to one connected agent and requires a bundle with a
// higher generation after each. The order of the list matters, because later entries act on the
// app that an earlier one created.
TEST_F(ServeWithAgents, RouteAndConfigurationChangesReachTheWAFAgentAsNewerBundles) {
  auto a = agent(json::array(), 2, true, "waf");
  auto ready = a->ready();
  ASSERT_EQ(ready.size(), 2u) << ready.dump() << out();
  const auto agentID =
      psql("SELECT id FROM agents WHERE project_id = '" + projectID + "' AND name = 'web-1' AND kind = 'waf'");
  ASSERT_FALSE(agentID.empty()) << out();
  // protobuf's JSON writes a 64-bit number as text and leaves out a zero
  auto generation = [](const json& bundle) {
    auto g = bundle.value("generation", json("0"));
    return g.is_string() ? std::stoll(g.get<std::string>()) : g.get<int64_t>();
  };
  auto received = bundles(*a);
  ASSERT_EQ(received.size(), 1u) << out();
  int64_t last = generation(received[0]);

  // Each change, then the newer bundle it must bring and what that bundle must show.
  std::string appID;
  struct Change {
    std::string method, path, body;
    std::function<void(const json& doc)> check;
  };
  const std::string routes = "/agents/" + agentID + "/routes";
  // The checks capture appID by reference. A creation's check fills it from the bundle, and the
  // loop puts it in place of ":app" only when it reaches the next entry, so a creation must come
  // before the entries that use its app.
  std::vector<Change> changes = {
      {"POST", routes, R"({"name":"shop","listen_host":"127.0.0.1","listen_port":18080,"upstream":"http://127.0.0.1:18081"})",
       [&](const json& doc) {
         // Stops before the element access below, which is undefined for a const array without
         // elements.
         ASSERT_EQ(doc["apps"].size(), 1u) << doc.dump();
         appID = doc["apps"][0].value("app_id", "");
         EXPECT_EQ(doc["apps"][0]["listen_port"], 18080);
       }},
      {"PUT", routes + "/:app", R"({"listen_port":18082,"mode":"monitor"})",
       [&](const json& doc) { EXPECT_EQ(doc["apps"][0]["listen_port"], 18082); }},
      {"PUT", routes + "/:app/config", R"({"rules_json":{"thresholds":{"block":99}},"sensitivity":3})",
       [&](const json& doc) { EXPECT_EQ(doc["apps"][0]["sensitivity"], 3) << doc.dump(); }},
      {"PUT", "/agents/" + agentID + "/proxy-port", R"({"port":18443})", [](const json&) {}},
      {"DELETE", routes + "/:app", "", [&](const json& doc) { EXPECT_TRUE(doc["apps"].empty()) << doc.dump(); }},
      // the project's own document, and an app changed and deleted through the app API
      {"POST", routes, R"({"name":"shop-2","listen_host":"127.0.0.1","listen_port":18090,"upstream":"http://127.0.0.1:18091"})",
       [&](const json& doc) {
         ASSERT_EQ(doc["apps"].size(), 1u) << doc.dump();
         appID = doc["apps"][0].value("app_id", "");
       }},
      {"PUT", "/config", R"({"rules_json":{"thresholds":{"block":77,"log":33}},"sensitivity":1})",
       [](const json& doc) {
         EXPECT_EQ(doc["rules_json"]["thresholds"]["block"], 77) << doc.dump();
         EXPECT_EQ(doc["sensitivity"], 1) << doc.dump();
       }},
      {"PUT", "/apps/:app", R"({"upstream_url":"http://127.0.0.1:18092"})",
       [](const json& doc) {
         // The request names only the upstream, so this change must reach the agent while the port
         // from the creation, 18090, stays as it was.
         EXPECT_EQ(doc["apps"][0]["upstream"], "http://127.0.0.1:18092") << doc.dump();
         EXPECT_EQ(doc["apps"][0]["listen_port"], 18090) << "kept: " << doc.dump();
       }},
      {"DELETE", "/apps/:app", "", [](const json& doc) { EXPECT_TRUE(doc["apps"].empty()) << doc.dump(); }},
  };
  for (auto& c : changes) {
    // The colon keeps the search from matching the fixed part of the path: "/apps/:app" becomes
    // "/apps/" followed by the id. Entries without a placeholder pass unchanged.
    if (auto at = c.path.find(":app"); at != std::string::npos) c.path.replace(at, 4, appID);
    SCOPED_TRACE(c.method + " " + c.path);
    // Counted before the request, since the push may arrive before the response has been read.
    size_t before = bundles(*a).size();
    auto r = call(c.method, c.path, c.body);
    ASSERT_LT(r.first, 300) << r.second;
    ASSERT_TRUE(waitLong([&] { return bundles(*a).size() > before; })) << out();
    // a change may push more than once: the last bundle is the newest
    ASSERT_TRUE(waitLong([&] { return generation(bundles(*a).back()) == std::atoll(psql(
        "SELECT generation FROM waf_agent_bundles WHERE agent_id = '" + agentID + "'").c_str()); })) << out();
    auto got = bundles(*a).back();
    // Strictly greater than after the previous change, so resending the same configuration does
    // not pass as an update.
    EXPECT_GT(generation(got), last);
    last = generation(got);
    c.check(json::parse(got["bundle_text"].get<std::string>()));
  }
  EXPECT_EQ(a->finish().value("code", ""), "OK");
}

// Follows one agent from registration to revocation: the credentials come from the API, its
// decision opens a block window, its report and online state are read back, the window is lifted,
// and last the credential is withdrawn while the stream is open.
TEST_F(ServeWithAgents, EnrolledWAFAgentIsLiftedReportedAndRevoked) {
  // registered and given its credentials through the API
  auto registered = call("POST", "/agents", R"({"name": "gate", "kind": "waf"})");
  ASSERT_EQ(registered.first, 201) << registered.second;
  const std::string agentID = json::parse(registered.second)["agent"]["id"];
  auto provisioned = call("POST", "/agent-grpc-credentials", R"({"name": "gate", "validity_days": 30})");
  ASSERT_EQ(provisioned.first, 201) << provisioned.second;
  auto cred = json::parse(provisioned.second);
  // The prefix "gate-" is what standin receives as creds, so these files are used in place of the
  // web-1 certificate that SetUp made.
  WriteFile(dir.path() / "gate-ca.pem", cred["ca_cert"].get<std::string>());
  WriteFile(dir.path() / "gate-agent.pem", cred["client_cert"].get<std::string>());
  WriteFile(dir.path() / "gate-agent.key", cred["client_key"].get<std::string>());

  json report = {{"crs", {{"exists", true}, {"size_bytes", 42}, {"modified_at", "2026-12-17T10:00:00Z"},
                          {"path", "/etc/crs"}}}};
  json hello = {{"hello", {{"agent_name", "gate"}, {"agent_version", "waf/1.0.0"}, {"hostname", "gate-host"},
                           {"agent_kind", "waf"}}}};
  // Built by hand because agent() always says it is "web-1". The Hello comes first, and the report
  // and the decision follow on the same stream.
  auto a = standin(json::array({hello,
                                {{"ack", {{"command_id", "secdata:status"}, {"ok", true}, {"error", report.dump()}}}},
                                {{"decision", {{"ts_unix", 1797501600}, {"method", "POST"}, {"host", "shop.test"},
                                               {"uri", "/login"}, {"remote_ip", "203.0.113.9"}, {"status", 403},
                                               {"score", 90}, {"action", "block"},
                                               {"categories", {"BlockPolicy"}}}}}}),
                   "gate-", 1, true);
  ASSERT_EQ(a->ready().size(), 1u) << out();

  // the decision opened a block window of the agent
  json entries;
  ASSERT_TRUE(waitLong([&] {
    auto r = call("GET", "/agents/" + agentID + "/block-window");
    entries = json::parse(r.second, nullptr, false)["entries"];
    return r.first == 200 && entries.size() == 1;
  })) << out();
  // The window is built from the decision: the key is its remote_ip, the reason its category and
  // the path its uri.
  EXPECT_EQ(entries[0]["key"], "203.0.113.9");
  EXPECT_EQ(entries[0]["reason"], "BlockPolicy");
  EXPECT_EQ(entries[0]["path"], "/login");

  // its security-data report, and none for another project's agent of the same name
  json data;
  ASSERT_TRUE(waitLong([&] {
    data = json::parse(call("GET", "/agents/" + agentID + "/security-data").second, nullptr, false);
    return data.value("online", false);
  })) << out();
  EXPECT_EQ(data["credential_id"], cred["id"]);
  // This route returns the components in the shape the agent sent, keyed by name, unlike the admin
  // status document, which turns them into a list with labels.
  EXPECT_EQ(data["components"], report);
  // Owned by the same user, so the default token can read both projects and only the project tells
  // the two agents named "gate" apart.
  auto other = repo->Project.Create(ctx, userID, "Other", "other-" + std::to_string(::getpid()), "");
  ASSERT_TRUE(other) << other.error().message;
  auto twin = rest("POST", "/api/projects/" + other->ID + "/agents", R"({"name": "gate", "kind": "waf"})");
  ASSERT_EQ(twin.first, 201) << twin.second;
  auto twinID = json::parse(twin.second)["agent"]["id"].get<std::string>();
  EXPECT_EQ(rest("GET", "/api/projects/" + other->ID + "/agents/" + twinID + "/security-data").second,
            R"({"agent_name":"gate","components":{},"online":false})");

  // the fleet and the WAF agent stream show it seen
  json list;
  ASSERT_TRUE(waitLong([&] {
    list = json::parse(rest("GET", "/api/fleet/agents?kind=waf&project=" + projectID).second, nullptr, false);
    return list.value("count", 0) == 1 && list["agents"][0]["id"] == agentID && list["agents"][0]["is_online"] == true;
  })) << list.dump() << out();
  // The stream does not end by itself, so curl is cut off after two seconds and its exit status is
  // ignored. Only the start of the output is compared, up to the last_seen value, which changes
  // from run to run.
  auto stream = RunCommand("curl -s -N --max-time 2 -H 'Authorization: Bearer " + token + "' http://127.0.0.1:" +
                           std::to_string(http) + "/api/projects/" + projectID + "/waf/stream")
                    .output;
  EXPECT_TRUE(stream.starts_with("event: agents\nid: 1\ndata: [{\"id\":\"" + agentID + "\",\"name\":\"gate\",\"last_seen\":\""))
      << stream;

  // lifting the window tells the agent
  auto lifted = call("DELETE", "/agents/" + agentID + "/block-window/" + entries[0]["id"].get<std::string>());
  ASSERT_EQ(lifted.first, 200) << lifted.second;
  ASSERT_TRUE(waitLong([&] {
    for (const auto& b : bundles(*a))
      if (b["command_id"].get<std::string>().starts_with("unblock-")) return true;
    return false;
  })) << out();
  for (const auto& b : bundles(*a)) {
    if (!b["command_id"].get<std::string>().starts_with("unblock-")) continue;
    // The type is the window's reason in lower case, "BlockPolicy" becoming "blockpolicy". The
    // generation stays 0, which protobuf's JSON leaves out, so this bundle does not count as a
    // newer configuration.
    EXPECT_EQ(b["bundle_text"], R"({"management_only":true,"unblock_entries":[{"type":"blockpolicy","key":"203.0.113.9"}]})");
    EXPECT_EQ(b.value("generation", "0"), "0");
  }
  EXPECT_EQ(call("GET", "/agents/" + agentID + "/block-window").second, R"({"entries":[]})");

  // revocation ends the open stream, and the credential opens none again
  EXPECT_EQ(call("DELETE", "/agent-grpc-credentials/" + cred["id"].get<std::string>()).first, 204);
  json ended;
  ASSERT_TRUE(waitLong([&] {
    for (const auto& l : a->lines())
      if (l.contains("code")) ended = l;
    return !ended.is_null();
  })) << out();
  // An open stream ends with CANCELLED, whereas a new attempt with the same certificate gets
  // UNAUTHENTICATED and receives no message at all, not even a welcome.
  EXPECT_EQ(ended["code"], "CANCELLED") << ended.dump();
  EXPECT_TRUE(said("revoked: ended 1 open stream(s)")) << out();
  auto again = standin(json::array({hello}), "gate-", 1, false)->finish();
  EXPECT_EQ(again["code"], "UNAUTHENTICATED") << again.dump();
  EXPECT_EQ(again["received"], json::array());
}

// The same server run from a copy of the executable, with a release feed over HTTPS whose CA is
// trusted through the updates CA-bundle setting and downloads landing on tmpfs.
class ServeUpdates : public ServeWithAgents {
 protected:
  // The server runs from a private copy because it will overwrite its own executable, and the
  // built binary is shared with the other tests. TMPDIR sends its downloads to /dev/shm.
  void beforeServe() override {
    QUARN_REQUIRE_PEER(certs.ok(), "openssl (Debian openssl)");
    ASSERT_TRUE(feed.Ready());
    fs::create_directories(shm);
    fs::create_directories(dir.path() / "bin");
    executable = (dir.path() / "bin" / "quarn").string();
    fs::copy_file(QuarnBinary(), executable);
    extraEnv = " QUARN_UPDATES_FEED_URL=" + feed.Base() + " QUARN_UPDATES_CA_BUNDLE=" + certs.path("ca.pem") +
               " TMPDIR=" + shm.string();
    std::string email = "root-" + tag + "@example.test";
    auto admin = repo->User.CreateWithRole(ctx, email, "-", "Root", "admin");
    ASSERT_TRUE(admin) << admin.error().message;
    adminToken = signToken(admin->ID, email, "admin");
  }
  void TearDown() override {
    // The server is stopped first, because shm is its temporary directory. The error_code overload
    // keeps a failed cleanup from throwing.
    ServeWithAgents::TearDown();
    std::error_code ec;
    fs::remove_all(shm, ec);
  }

  std::pair<int, json> admin(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, text] = rest(method, "/api/admin/updates/" + path, body, adminToken);
    return {status, json::parse(text, nullptr, false)};
  }
  std::string sha256(const std::string& content) {
    // Goes through a file because the content may hold quotes and newlines. sha256sum prints 64
    // hex digits and then the file name, so the first 64 characters are the digest.
    WriteFile(dir.path() / "digest-input", content);
    return RunCommand("sha256sum '" + (dir.path() / "digest-input").string() + "'").output.substr(0, 64);
  }
  // The kernel's link to the image the process is running. Linux adds " (deleted)" once that file
  // has been removed or replaced, so an unchanged path also shows that the original file is still
  // in place.
  std::string exe() const { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(); }
  size_t count(const std::string& s) const {
    size_t n = 0;
    auto text = out();
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  }

  // Must be declared before feed, whose initializer asks it for paths; members are initialized in
  // the order of their declaration.
  Certs certs;
  quarn::testing::FileServer feed{certs.path("srv.pem"), certs.path("srv.key")};
  fs::path shm = fs::path("/dev/shm") / ("quarn-serve-updates-" + std::to_string(::getpid()));
  std::string adminToken;
};

// No "already up to date" shortcut for agents: one that runs the feed's version is ordered too.
TEST_F(ServeUpdates, AgentsAreOrderedThroughTheControlServer) {
  auto a = agent(json::array(), 1, true);
  ASSERT_FALSE(a->ready().is_null()) << out();
  feed.Put("latest.json", json{{"version", "1.0.0"},
                               {"binaries", {{"host-agent", {{"url", feed.URL("host")}, {"sha256", "ab12"}}},
                                             {"waf-agent", {{"url", feed.URL("waf")}, {"sha256", "cd34"}}}}}}
                              .dump());
  // the stream is registered just after the welcome went out
  json version;
  ASSERT_TRUE(waitLong([&] {
    auto [status, doc] = admin("GET", "version");
    version = doc;
    return status == 200 && doc["host_agents"].size() == 1;
  })) << version.dump() << out();
  EXPECT_EQ(version["host_agents"], json::parse(R"([{"name":"web-1","version":"1.0.0"}])"));
  // The Hello said "host/1.0.0", so the kind in front of the version has been removed.
  EXPECT_EQ(version["host_current_version"], "1.0.0");
  EXPECT_EQ(version["waf_agents"], json::array());
  EXPECT_EQ(version["waf_current_version"], "");
  EXPECT_EQ(version["latest_version"], "1.0.0");

  auto selfUpdates = [&] {
    std::vector<json> v;
    for (const auto& l : a->lines())
      if (l.contains("message") && l["message"].contains("self_update")) v.push_back(l["message"]["self_update"]);
    return v;
  };
  const auto agentID = psql("SELECT id FROM agents WHERE project_id = '" + projectID + "' AND name = 'web-1'");
  ASSERT_FALSE(agentID.empty()) << out();
  struct Case {
    const char* name;
    std::string body;
    int status;
    json want;
    size_t sent;  // self-updates the agent holds afterwards
  } cases[] = {
      {"no WAF agent connected", R"({"kind":"waf"})", 200, {{"ok", true}, {"version", "1.0.0"}, {"count", 0}}, 0},
      {"every host agent", R"({"kind":"host"})", 200, {{"ok", true}, {"version", "1.0.0"}, {"count", 1}}, 1},
      {"the agent by its id", R"({"agent_id":")" + agentID + R"(","kind":"host"})", 200,
       {{"ok", true}, {"version", "1.0.0"}, {"count", 1}}, 2},
      {"an id of no agent", R"({"agent_id":"00000000-0000-0000-0000-000000000000","kind":"host"})", 404,
       {{"error", "agent not found"}}, 2},
  };
  // The cases build on each other: sent is a running total over one stream and goes 0, 1, 2, 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, doc] = admin("POST", "apply-agents", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(doc, c.want);
    ASSERT_TRUE(waitLong([&] { return selfUpdates().size() >= c.sent; })) << out();
  }
  auto got = selfUpdates();
  // The wait in the loop accepts more messages than expected, so this exact count is what catches
  // an order sent for the cases that should send none.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& u : got) {
    EXPECT_TRUE(u["command_id"].get<std::string>().starts_with("upd-")) << u.dump();
    EXPECT_EQ(u["version"], "1.0.0");
    EXPECT_EQ(u["download_url"], feed.URL("host"));
    EXPECT_EQ(u["sha256"], "ab12");
  }
  EXPECT_EQ(a->finish().value("code", ""), "OK");
}

// A failed installation answers 500 and leaves the running executable alone; a successful one
// answers first, then the same process runs the installed file.
TEST_F(ServeUpdates, ServerReplacesItselfOnlyAfterASuccessfulInstall) {
  const std::string running = exe();
  // Makes sure the private copy is what runs, since the later comparisons of exe() rely on it.
  ASSERT_EQ(running, executable);
  auto [cs, current] = rest("GET", "/api/version", "", adminToken);
  ASSERT_EQ(cs, 200);
  const std::string currentVersion = json::parse(current)["version"];

  // the new release: a script that leaves a mark and runs the built server in its place
  const fs::path mark = dir.path() / "new-image-ran";
  // "$$" is the shell's process id and exec keeps it, so the mark records which process ran the
  // new file. "$@" passes on the arguments, so the built server starts again as serve.
  const std::string release = "#!/bin/sh\necho \"$$\" > '" + mark.string() + "'\nexec '" + QuarnBinary() + "' \"$@\"\n";
  feed.Put("quarn-server", release);
  auto publish = [&](const std::string& version) {
    feed.Put("latest.json", json{{"version", version},
                                 {"binaries", {{"server", {{"url", feed.URL("quarn-server")}, {"sha256", sha256(release)}}}}}}
                                .dump());
  };

  // The feed offers the version that is already running, so nothing may be installed even though
  // the offered file differs from the executable.
  publish(currentVersion);
  auto [us, upToDate] = admin("POST", "apply-server");
  EXPECT_EQ(us, 200);
  EXPECT_EQ(upToDate, json::parse(R"({"ok":true,"message":"already up to date"})"));

  // an older release is installed as any other: rolling back goes through the feed
  publish("0.0.1-rollback");
  // A directory with something in it occupies the name the installer writes to, so opening that
  // file fails and the installation stops before the executable is touched.
  fs::create_directories(executable + ".new/in-the-way");
  auto [fs500, failed] = admin("POST", "apply-server");
  EXPECT_EQ(fs500, 500);
  const json wantFailure = {{"error", "install failed: install binary: open " + executable + ".new: Is a directory"}};
  EXPECT_EQ(failed, wantFailure);
  EXPECT_TRUE(said("[updates] install server failed: install binary: ")) << out();
  EXPECT_EQ(RunCommand("cmp -s '" + executable + "' '" + QuarnBinary() + "'").status, 0) << "the old executable changed";
  EXPECT_EQ(rest("GET", "/health").first, 200);
  EXPECT_EQ(exe(), running);
  EXPECT_FALSE(fs::exists(mark));

  fs::remove_all(executable + ".new");
  // The first start already wrote this line, and the restarted image writes to the same log, so
  // only a higher count proves a new start.
  const size_t startsBefore = count("HTTP API listening");
  auto [os, installing] = admin("POST", "apply-server");
  EXPECT_EQ(os, 200);
  EXPECT_EQ(installing, json::parse(R"({"ok":true,"message":"installing 0.0.1-rollback and restarting…","version":"0.0.1-rollback"})"));
  // Read straight after the response: the new file must be in place before the server answers, not
  // just before it restarts.
  EXPECT_EQ(ReadFile(executable), release);
  // downloaded to tmpfs, copied beside the executable: the download stays where it was
  size_t downloads = 0;
  // Each matching name adds one. A single file is expected after both attempts, so the failed one
  // must not have left its download behind.
  for (const auto& e : fs::directory_iterator(shm)) downloads += e.path().filename().string().starts_with("quarn-update-");
  EXPECT_EQ(downloads, 1u);

  // the same process, a new image: the script ran as this pid and the server started again
  ASSERT_TRUE(waitLong([&] { return fs::exists(mark) && count("HTTP API listening") > startsBefore; })) << out();
  EXPECT_EQ(ReadFile(mark), std::to_string(pid) + "\n");
  // No longer the private copy, because the script installed there handed the process over to the
  // built binary.
  EXPECT_EQ(exe(), QuarnBinary());
  ASSERT_TRUE(waitLong([&] { return rest("GET", "/health").first == 200; })) << out();
  // Signal 0 delivers nothing and only checks that the process id still exists. TearDown will stop
  // the restarted server through the same pid.
  EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace quarn::cmd
