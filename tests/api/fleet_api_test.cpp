// Agent credentials, the agent fleet, the WAF agent stream and block windows through the web
// application on the test cluster, driven with curl; certificates checked with openssl.
#include <algorithm>
#include <set>
#include <thread>

#include "agentserver/block_window.h"
#include "agentserver/server.h"
#include "api/host_api_fixture.h"
#include "api/projects_fixture.h"
#include "common/time_format.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::RunCommand;
using quarn::testing::WriteFile;

constexpr const char* kSealSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The control server's fleet views as a connected fleet would answer them; records what a
// revocation ends.
class FleetCommands : public RecordingCommands {
 public:
  void SetReports(std::vector<agentserver::AgentComponentReport> r) {
    std::lock_guard lock(mu);
    reports = std::move(r);
  }
  std::vector<agentserver::AgentComponentReport> GetAgentComponentStatusPerAgent() const override {
    std::lock_guard lock(mu);
    return reports;
  }
  size_t EndCredentialStreams(const std::string& credentialID) override {
    std::lock_guard lock(mu);
    ended.push_back(credentialID);
    return 1;
  }
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu);
    return ended;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> ended;
  std::vector<agentserver::AgentComponentReport> reports;
};

class FleetAPI : public HostAPIFixture {
 protected:
  void Adjust(WebAppInputs& in) override {
    auto sealed = repository::Repository::New(ctx, db->DSN(), repository::CAKeyOptions{kSealSecret, {}});
    ASSERT_TRUE(sealed) << sealed.error().message;
    sealedRepo = std::move(*sealed);
    in.repo = NewStorage(sealedRepo);
    in.commands = commands;
    control = std::make_shared<agentserver::Server>(sealedRepo, nullptr, nullptr, blockWindows);
    in.controlServer = control;
    in.serverStop = stop.get_token();
  }
  void TearDown() override {
    stop.request_stop();
    HostAPIFixture::TearDown();
    control.reset();
    if (sealedRepo) sealedRepo->Close();
  }

  Signed newAdmin() {
    std::string email = "admin-" + std::to_string(::getpid()) + "-" + std::to_string(++made_) + "@example.test";
    auto u = repo->User.CreateWithRole(ctx, email, "-", "Admin", "admin");
    EXPECT_TRUE(u) << u.error().message;
    return {u->ID, *SignJWT(u->ID, email, "admin", kSecret, 1)};
  }
  std::string newAgent(const Signed& owner, const std::string& project, const std::string& name,
                       const std::string& kind, const std::string& lastSeen = "NULL") {
    return psql("INSERT INTO agents (user_id, project_id, name, kind, last_seen) VALUES ('" + owner.ID + "', '" +
                project + "', '" + name + "', '" + kind + "', " + lastSeen + ") RETURNING id");
  }
  std::string auditRows(const std::string& action) {
    return psql("SELECT coalesce(string_agg(target_id || '|' || coalesce(target_name, '') || '|' || metadata::text, "
                "E'\\n' ORDER BY created_at), '') FROM agent_audit WHERE project_id = '" + projectID +
                "' AND action = '" + action + "'");
  }
  // A PEM in a file, for openssl.
  std::string pemFile(const std::string& pem) {
    std::string file = bodies.str() + "/pem-" + std::to_string(++bodies_) + ".pem";
    WriteFile(file, pem);
    return file;
  }
  std::string openssl(const std::string& args) { return RunCommand("openssl " + args + " 2>&1").output; }
  // A certificate's NotAfter minus its NotBefore, in whole days.
  int64_t validDays(const std::string& certPEM) {
    auto dates = openssl("x509 -noout -dates -dateopt iso_8601 -in " + pemFile(certPEM));
    auto at = [&](const std::string& key) {
      auto p = dates.find(key + "=");
      std::tm tm{};
      strptime(dates.substr(p + key.size() + 1, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      return static_cast<int64_t>(timegm(&tm));
    };
    return (at("notAfter") - at("notBefore")) / 86400;
  }

  std::shared_ptr<repository::Repository> sealedRepo;
  std::shared_ptr<FleetCommands> commands = std::make_shared<FleetCommands>();
  std::shared_ptr<agentserver::BlockWindowStore> blockWindows = agentserver::NewBlockWindowStore();
  std::shared_ptr<agentserver::Server> control;
  std::stop_source stop;
};

TEST_F(FleetAPI, ProvisionedCredentialsChainToTheOneCAWithTheirValidity) {
  struct Case {
    std::string body;
    std::string name;
    int64_t days;
  };
  std::vector<Case> cases = {
      {R"({"name": " edge-1 ", "validity_days": -5})", "edge-1", 365},
      {R"({"name": "edge-2", "validity_days": 0})", "edge-2", 365},
      {R"({"name": "edge-3", "validity_days": 365})", "edge-3", 365},
      {R"({"name": "edge-4", "validity_days": 36500})", "edge-4", 36500},
      {R"({"name": "edge-5", "validity_days": 36501})", "edge-5", 36500},
      {R"({"name": "   "})", "quarn-waf-agent", 365},
      {"not json", "quarn-waf-agent", 365},
  };
  std::set<std::string> cas;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = curl("POST", project("/agent-grpc-credentials"), c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    auto doc = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ca_cert", "client_cert", "client_key", "fingerprint",
                                              "created_at", "valid_until"}));
    EXPECT_EQ(doc["name"], c.name);
    std::string cert = doc["client_cert"], key = doc["client_key"], ca = doc["ca_cert"];
    cas.insert(ca);
    ids.push_back(doc["id"]);
    EXPECT_EQ(validDays(cert), c.days);
    auto certFile = pemFile(cert);
    EXPECT_NE(openssl("verify -purpose sslclient -CAfile " + pemFile(ca) + " " + certFile).find(": OK"),
              std::string::npos);
    EXPECT_EQ(openssl("x509 -noout -pubkey -in " + certFile), openssl("pkey -pubout -in " + pemFile(key)));
    EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----"));
    auto fp = openssl("x509 -noout -fingerprint -sha256 -in " + certFile);
    fp = fp.substr(fp.find('=') + 1);
    std::string hex;
    for (char ch : fp)
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(doc["fingerprint"], hex);
    EXPECT_EQ(psql("SELECT cert_fingerprint_sha256 FROM mtls_credentials WHERE id = '" + ids.back() + "'"), hex);
  }
  EXPECT_EQ(cas.size(), 1u);
  EXPECT_EQ(psql("SELECT count(*) FROM agent_grpc_ca WHERE project_id IS NULL"), "1");
  // the private keys exist only in the answers
  EXPECT_EQ(psql("SELECT count(*) FROM mtls_credentials WHERE client_cert_pem LIKE '%PRIVATE KEY%' OR "
                 "coalesce(secret_hash, '') <> ''"),
            "0");
  auto audited = auditRows("credential.provisioned");
  EXPECT_NE(audited.find(ids[0] + "|edge-1|"), std::string::npos) << audited;
  EXPECT_NE(audited.find(R"("validity_days": 365)"), std::string::npos) << audited;
  EXPECT_NE(audited.find(R"("validity_days": 36500)"), std::string::npos) << audited;

  // the list: newest first, the certificate's NotAfter where it parses
  psql("INSERT INTO mtls_credentials (project_id, name, client_cert_pem, cert_fingerprint_sha256) VALUES ('" +
       projectID + "', 'broken', 'not a pem', '')");
  auto other = newProject(user, "owner");
  ASSERT_EQ(curl("POST", "/api/projects/" + other + "/agent-grpc-credentials", R"({"name":"theirs"})").status, 201);
  auto list = curl("GET", project("/agent-grpc-credentials"));
  ASSERT_EQ(list.status, 200) << list.body;
  auto creds = list.doc()["credentials"];
  ASSERT_EQ(creds.size(), cases.size() + 1);
  EXPECT_EQ(creds[0]["name"], "broken");
  EXPECT_FALSE(creds[0].contains("valid_until"));
  EXPECT_EQ(creds.back()["id"], ids[0]);
  for (size_t i = 1; i < creds.size(); ++i) EXPECT_TRUE(creds[i].contains("valid_until")) << creds[i].dump();
  auto empty = newProject(user, "owner");
  EXPECT_EQ(curl("GET", "/api/projects/" + empty + "/agent-grpc-credentials").body, R"({"credentials":[]})");

  // revoking: the row goes and its streams end; an id that names no credential of the project
  // (gone already, another project's, none at all) is refused, and every attempt is recorded
  auto r = curl("DELETE", project("/agent-grpc-credentials/" + ids[0]));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(psql("SELECT count(*) FROM mtls_credentials WHERE id = '" + ids[0] + "'"), "0");
  EXPECT_EQ(commands->Ended(), std::vector<std::string>{ids[0]});
  auto theirs = psql("SELECT id FROM mtls_credentials WHERE project_id = '" + other + "'");
  std::string want = ids[0] + "||" + R"({"revoked": true, "credential_id": ")" + ids[0] + "\"}";
  for (const auto& id : {ids[0], theirs, std::string("00000000-0000-0000-0000-000000000000"), std::string("nope")}) {
    SCOPED_TRACE(id);
    auto refused = curl("DELETE", project("/agent-grpc-credentials/" + id));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, R"({"error":"credential not found"})");
    want += "\n" + id + "||" + R"({"revoked": false, "credential_id": ")" + id + "\"}";
  }
  EXPECT_EQ(psql("SELECT count(*) FROM mtls_credentials WHERE id = '" + theirs + "'"), "1");
  EXPECT_EQ(commands->Ended(), std::vector<std::string>{ids[0]});
  EXPECT_EQ(auditRows("credential.revoked"), want);
}

TEST_F(FleetAPI, StorageFailuresAnswerWithoutTheDatabaseText) {
  // a CA whose key cannot be opened is a failure, never a reason to make another CA
  ASSERT_EQ(curl("POST", project("/agent-grpc-credentials"), "{}").status, 201);
  psql("UPDATE agent_grpc_ca SET key_pem = 'sealed:v1:AAAA'");
  auto r = curl("POST", project("/agent-grpc-credentials"), "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.doc()["error"], "failed to load CA");
  EXPECT_EQ(psql("SELECT count(*) FROM agent_grpc_ca"), "1");
  psql("DELETE FROM agent_grpc_ca");

  auto admin = newAdmin();
  struct Case {
    std::string method, path, code;
  };
  // a project filter that is no id never reaches the store
  EXPECT_EQ(curl("GET", "/api/fleet/agents?project=not-a-uuid", "", admin.Token).doc()["code"], "INVALID_QUERY");
  for (const auto& c : std::vector<Case>{{"POST", "/api/projects/not-a-uuid/agent-grpc-credentials",
                                          "CREDENTIAL_PERSIST_FAILED"},
                                         {"GET", "/api/projects/not-a-uuid/agent-grpc-credentials",
                                          "CREDENTIAL_LIST_FAILED"}}) {
    SCOPED_TRACE(c.path);
    auto got = curl(c.method, c.path, "", admin.Token);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.doc()["code"], c.code) << got.body;
    EXPECT_EQ(got.body.find("uuid"), std::string::npos) << got.body;
  }
  psql("DELETE FROM agent_grpc_ca");
}

TEST_F(FleetAPI, RegisteredAgentsAreListedReadAndDeletedByTheirOwner) {
  struct Bad {
    std::string body;
    int status;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{{"", 400, "name is required"},
                                        {R"({"name": ""})", 400, "name is required"},
                                        {R"({"name": 7})", 400, "name is required"},
                                        {R"({"name": "x", "kind": 1})", 400, "name is required"},
                                        {R"({"name": "x", "kind": "host"})", 400, "kind must be 'ebpf' or 'waf'"},
                                        {R"({"name": "x", "kind": "WAF"})", 400, "kind must be 'ebpf' or 'waf'"}}) {
    SCOPED_TRACE(b.body);
    auto r = curl("POST", project("/agents"), b.body);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.doc()["error"], b.error);
  }
  EXPECT_EQ(curl("POST", "/api/projects/00000000-0000-0000-0000-000000000000/agents", R"({"name":"x"})",
                 newAdmin().Token)
                .doc()["error"],
            "project not found");

  auto waf = curl("POST", project("/agents"), R"({"name": " gate ", "kind": "waf"})");
  ASSERT_EQ(waf.status, 201) << waf.body;
  auto doc = waf.doc();
  std::string key = doc["api_key"];
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(doc["kind"], "waf");
  EXPECT_EQ(doc["agent"]["name"], " gate ");
  EXPECT_FALSE(doc["agent"].contains("last_seen"));
  EXPECT_FALSE(doc["agent"].contains("callback_url"));
  const std::string wafID = doc["agent"]["id"];
  auto host = curl("POST", project("/agents"), R"({"name": "box"})");
  ASSERT_EQ(host.status, 201);
  EXPECT_EQ(host.doc()["kind"], "ebpf");
  const std::string hostID = host.doc()["agent"]["id"];
  auto again = curl("POST", project("/agents"), R"({"name": " gate ", "kind": "waf"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.doc()["code"], "CONFLICT");
  EXPECT_EQ(again.doc()["error"], "An agent with this name already exists in this project.");
  EXPECT_EQ(psql("SELECT count(*) FROM agent_audit WHERE action = 'agent.registered' AND target_id = '" + wafID +
                 "' AND metadata = '{\"kind\": \"waf\", \"name\": \" gate \"}'"),
            "1");
  // the key is not kept anywhere
  EXPECT_EQ(psql("SELECT count(*) FROM agents a WHERE a::text LIKE '%" + key + "%'"), "0");

  // listing: own agents, or a project's where the caller has a role
  auto viewer = newUser("viewer");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, viewer.ID, "viewer"));
  auto viewersOwn = newAgent(viewer, projectID, "viewers-own", "waf");
  auto stranger = newUser("stranger");
  auto admin = newAdmin();
  auto ids = [](const HostAPIFixture::Reply& r) {
    std::vector<std::string> out;
    auto doc = r.doc();
    for (const auto& a : doc["agents"]) out.push_back(a["id"]);
    return out;
  };
  struct List {
    std::string query;
    Signed who;
    int status;
    std::vector<std::string> agents;
  };
  for (const auto& l : std::vector<List>{{"", user, 200, {hostID, wafID}},
                                         {"?kind=waf", user, 200, {wafID}},
                                         {"?project=" + projectID, user, 200, {viewersOwn, hostID, wafID}},
                                         {"?project=" + projectID + "&kind=waf", viewer, 200, {viewersOwn, wafID}},
                                         {"", viewer, 200, {viewersOwn}},
                                         {"?project=" + projectID, stranger, 403, {}},
                                         {"?project=" + projectID + "&kind=ebpf", admin, 200, {hostID}},
                                         {"", stranger, 200, {}}}) {
    SCOPED_TRACE(l.query);
    auto r = curl("GET", "/api/fleet/agents" + l.query, "", l.who.Token);
    ASSERT_EQ(r.status, l.status) << r.body;
    if (l.status == 403) {
      EXPECT_EQ(r.doc()["error"], "access denied");
      continue;
    }
    EXPECT_EQ(ids(r), l.agents) << r.body;
    EXPECT_EQ(r.doc()["count"], l.agents.size());
    EXPECT_TRUE(r.doc()["agents"].is_array());
  }

  // reading one: the owner, a member of its project; never the global role alone
  struct Get {
    Signed who;
    int status;
  };
  for (const auto& g : std::vector<Get>{{user, 200}, {viewer, 200}, {stranger, 404}, {admin, 404}}) {
    auto r = curl("GET", "/api/fleet/agents/" + wafID, "", g.who.Token);
    EXPECT_EQ(r.status, g.status) << r.body;
    if (g.status == 200) EXPECT_EQ(r.doc()["name"], " gate ");
    else EXPECT_EQ(r.doc()["error"], "agent not found");
  }
  for (const auto& id : {std::string("00000000-0000-0000-0000-000000000000"), std::string("nope")})
    EXPECT_EQ(curl("GET", "/api/fleet/agents/" + id).status, 404);

  // deleting: only the owner, and a running agent only with force
  auto seenAgo = [&](int seconds) {
    auto at = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()) - std::chrono::seconds(seconds);
    psql("UPDATE agents SET last_seen = to_timestamp(" +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()) +
         ") WHERE id = '" + wafID + "'");
  };
  seenAgo(90);
  for (const auto& who : {viewer, admin})
    EXPECT_EQ(curl("DELETE", "/api/fleet/agents/" + wafID + "?force=1", "", who.Token).status, 404);
  for (const auto& q : {"", "?force=TRUE", "?force=yes", "?force=0"}) {
    SCOPED_TRACE(q);
    auto r = curl("DELETE", "/api/fleet/agents/" + wafID + q);
    ASSERT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.doc()["code"], "AGENT_ONLINE");
    EXPECT_EQ(r.doc()["hint"],
              "Stop the agent process (systemctl stop quarn-ebpf-agent / quarn-waf-agent) or retry with ?force=1 "
              "to delete anyway.");
  }
  seenAgo(91);
  auto gone = curl("DELETE", "/api/fleet/agents/" + wafID);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"ok"})");
  EXPECT_EQ(curl("DELETE", "/api/fleet/agents/" + wafID).status, 404);
  psql("UPDATE agents SET last_seen = now() WHERE id = '" + hostID + "'");
  EXPECT_EQ(curl("DELETE", "/api/fleet/agents/" + hostID + "?force=true").status, 200);
  EXPECT_EQ(psql("SELECT string_agg(target_id || '|' || metadata::text, ',' ORDER BY created_at) FROM agent_audit "
                 "WHERE action = 'agent.deleted' AND project_id = '" + projectID + "'"),
            wafID + R"(|{"kind": "waf", "forced": false},)" + hostID + R"(|{"kind": "ebpf", "forced": true})");
}

// The fleet routes go by the caller's current role in the agent's project, not by who once
// registered it: a removed member loses the agents it registered, a member demoted to viewer
// reads them but cannot delete them, and deleting takes an owner of the project.
TEST_F(FleetAPI, AccessFollowsTheCurrentRoleInTheAgentsProject) {
  auto removed = newUser("removed"), demoted = newUser("demoted");
  for (const auto& who : {removed, demoted}) ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, who.ID, "member"));
  std::string removedAgent = newAgent(removed, projectID, "removed-box", "ebpf");
  std::string demotedAgent = newAgent(demoted, projectID, "demoted-box", "waf");
  ASSERT_EQ(curl("GET", "/api/fleet/agents/" + removedAgent, "", removed.Token).status, 200);
  ASSERT_TRUE(repo->ProjectMember.Remove(ctx, projectID, removed.ID));
  ASSERT_TRUE(repo->ProjectMember.UpdateRole(ctx, projectID, demoted.ID, "viewer"));
  std::string before = psql("SELECT string_agg(id::text || name, ',' ORDER BY name) FROM agents");

  struct Case {
    std::string what, method, path;
    Signed who;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"removed reads its agent", "GET", "/api/fleet/agents/" + removedAgent, removed, 404},
           {"removed deletes its agent", "DELETE", "/api/fleet/agents/" + removedAgent + "?force=1", removed, 404},
           {"demoted reads its agent", "GET", "/api/fleet/agents/" + demotedAgent, demoted, 200},
           {"demoted deletes its agent", "DELETE", "/api/fleet/agents/" + demotedAgent + "?force=1", demoted, 404},
       }) {
    SCOPED_TRACE(c.what);
    auto r = curl(c.method, c.path, "", c.who.Token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"error":"agent not found"})");
    }
  }
  auto listed = curl("GET", "/api/fleet/agents", "", removed.Token);
  EXPECT_EQ(listed.body, R"({"agents":[],"count":0})");
  EXPECT_EQ(psql("SELECT string_agg(id::text || name, ',' ORDER BY name) FROM agents"), before);

  // the project's owner deletes an agent that another member registered
  auto gone = curl("DELETE", "/api/fleet/agents/" + demotedAgent + "?force=1");
  EXPECT_EQ(gone.status, 200) << gone.body;
}

TEST_F(FleetAPI, SecurityDataIsTheReportOfThisProjectsAgent) {
  auto agentID = newAgent(user, projectID, "edge", "waf");
  auto other = newProject(user, "owner");
  auto path = project("/agents/" + agentID + "/security-data");
  auto offline = R"({"agent_name":"edge","components":{},"online":false})";
  EXPECT_EQ(curl("GET", path).body, offline);

  agentserver::AgentComponentReport theirs{"edge", other, "cred-theirs", "waf", {{"crs", {true, 10, "t1", "/x"}}}};
  commands->SetReports({theirs});
  EXPECT_EQ(curl("GET", path).body, offline);
  agentserver::AgentComponentReport ours{"edge", projectID, "cred-ours", "waf",
                                         {{"crs", {true, 42, "2026-12-17T10:00:00Z", "/etc/crs"}},
                                          {"geoip", {false, 0, "", ""}}}};
  commands->SetReports({theirs, ours});
  auto r = curl("GET", path);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.doc(), json::parse(R"({"agent_name":"edge","credential_id":"cred-ours","online":true,
      "components":{"crs":{"exists":true,"size_bytes":42,"modified_at":"2026-12-17T10:00:00Z","path":"/etc/crs"},
                    "geoip":{"exists":false,"size_bytes":0,"modified_at":"","path":""}}})"));
  // the agent named under another project's path is not found
  EXPECT_EQ(curl("GET", "/api/projects/" + other + "/agents/" + agentID + "/security-data").status, 404);
  EXPECT_EQ(curl("GET", project("/agents/nope/security-data")).status, 404);
}

TEST_F(FleetAPI, WAFAgentStreamRepeatsTheUsersWAFAgents) {
  auto seen = newAgent(user, projectID, "seen", "waf", "'2026-12-17T10:00:00Z'");
  auto never = newAgent(user, projectID, "never", "waf");
  newAgent(user, projectID, "box", "ebpf");
  auto viewer = newUser("viewer");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, viewer.ID, "viewer"));
  newAgent(viewer, projectID, "not-mine", "waf");
  // The Python reader, until the first heartbeat.
  auto read = [&](const Signed& who) {
    auto out = RunCommand("/usr/bin/python3 " + std::string(QUARN_SOURCE_DIR) + "/tests/api/sse_reader.py '" + base +
                          project("/waf/stream") + "' '" + who.Token + "' 1 30")
                   .output;
    auto j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    if (j.is_discarded()) return json::object();
    EXPECT_EQ(j["errors"], json::array());
    return j;
  };
  auto got = read(user);
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["headers"]["content-type"], "text/event-stream");
  EXPECT_EQ(got["headers"]["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got["headers"]["connection"], "keep-alive");
  EXPECT_EQ(got["headers"]["x-accel-buffering"], "no");
  auto agents = json::array(
      {{{"id", never}, {"name", "never"}, {"last_seen", nullptr}},
       {{"id", seen},
        {"name", "seen"},
        {"last_seen", common::FormatRFC3339(TimePoint(std::chrono::seconds(1797501600)), common::TimeZone::Local)}}});
  EXPECT_EQ(got["frames"], json::array({{{"event", "agents"}, {"id", 1}, {"data", agents}},
                                        {{"event", "agents"}, {"id", 2}, {"data", agents}},
                                        {{"hb", 2}}}));

  // the data, byte for byte, as curl sees the first frame
  auto raw = RunCommand("curl -s -N --max-time 2 -H 'Authorization: Bearer " + user.Token + "' '" + base +
                        project("/waf/stream") + "'")
                 .output;
  EXPECT_TRUE(raw.starts_with("event: agents\nid: 1\ndata: [{\"id\":\"" + never +
                              "\",\"name\":\"never\",\"last_seen\":null},"))
      << raw;

  auto theirs = read(viewer)["frames"];
  ASSERT_EQ(theirs.size(), 3u);
  EXPECT_EQ(theirs[0]["data"].size(), 1u);
  EXPECT_EQ(theirs[0]["data"][0]["name"], "not-mine");
  auto outsider = newUser("outsider");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, outsider.ID, "viewer"));
  auto none = read(outsider)["frames"];
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0]["data"], json::array());
  auto missing = curl("GET", "/api/projects/00000000-0000-0000-0000-000000000000/waf/stream", "", newAdmin().Token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.doc()["error"], "project not found");
}

TEST_F(FleetAPI, BlockWindowsAreListedAndLifted) {
  auto agentID = newAgent(user, projectID, "gate", "waf");
  auto now = std::chrono::system_clock::now();
  auto entry = [&](std::string id, std::string reason, std::string unblockType, std::chrono::seconds left) {
    agentserver::BlockEntry e;
    e.ID = std::move(id);
    e.ProjectID = projectID;
    e.AgentID = agentID;
    e.Key = "203.0.113.9";
    e.KeyType = "ip";
    e.Reason = std::move(reason);
    e.Path = "/login";
    e.BlockedAt = now;
    e.ExpiresAt = now + left;
    e.UnblockType = std::move(unblockType);
    if (!e.UnblockType.empty()) e.UnblockKey = e.Key;
    blockWindows->Record(e);
  };
  auto list = [&](const std::string& agent) { return curl("GET", project("/agents/" + agent + "/block-window")); };
  EXPECT_EQ(list(agentID).body, R"({"entries":[]})");
  entry("1", "LoginProtection", "login_scope", 1800s);
  entry("2", "sqli", "", 600s);
  entry("3", "BlockPolicy", "blockpolicy", -1s);
  auto r = list(agentID);
  ASSERT_EQ(r.status, 200);
  auto entries = nlohmann::ordered_json::parse(r.body)["entries"];
  ASSERT_EQ(entries.size(), 2u) << r.body;
  EXPECT_EQ(entries[0]["id"], "1");
  EXPECT_EQ(entries[1]["reason"], "sqli");
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "key_type", "reason", "path", "expires_at", "blocked_at"}));

  auto del = [&](const std::string& agent, const std::string& id) {
    return curl("DELETE", project("/agents/" + agent + "/block-window/" + id));
  };
  EXPECT_EQ(del("another-agent", "2").doc()["error"], "agent not found in project");
  auto ok = del(agentID, "2");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  auto twice = del(agentID, "2");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, R"({"error":"entry not found"})");
  EXPECT_EQ(del(agentID, "1").status, 200);
  EXPECT_EQ(list(agentID).body, R"({"entries":[]})");

  // a viewer reads but does not lift
  auto viewer = newUser("viewer");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, viewer.ID, "viewer"));
  entry("4", "sqli", "", 600s);
  EXPECT_EQ(curl("GET", project("/agents/" + agentID + "/block-window"), "", viewer.Token).status, 200);
  EXPECT_EQ(curl("DELETE", project("/agents/" + agentID + "/block-window/4"), "", viewer.Token).status, 403);
}

// Without a control server the block windows do not exist and both routes fail.
class FleetAPIWithoutControlServer : public HostAPIFixture {};

TEST_F(FleetAPIWithoutControlServer, BlockWindowRoutesFailAndTheFleetIsEmpty) {
  auto agentID = psql("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user.ID + "', '" + projectID +
                      "', 'gate', 'waf') RETURNING id");
  EXPECT_EQ(curl("GET", project("/agents/" + agentID + "/block-window")).status, 500);
  EXPECT_EQ(curl("DELETE", project("/agents/" + agentID + "/block-window/1")).status, 500);
  EXPECT_EQ(curl("GET", project("/agents/" + agentID + "/security-data")).body,
            R"({"agent_name":"gate","components":{},"online":false})");
}

}  // namespace
}  // namespace quarn::api::testing
