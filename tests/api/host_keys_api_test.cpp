// Hosts and their keys over HTTP: registration, reads, rotation, revocation and deletion; the
// host-key check in front of agent routes (ingest stubbed to 204) through a key's whole life;
// and the standalone enrolment of agents.
#include <set>

#include "api/api_fixture.h"
#include "api/handlers/hosts.h"
#include "api/host_api_fixture.h"
#include "api/middleware/recovery.h"
#include "common/thread_pool.h"
#include "keyauth/host_key.h"

namespace quarn::api::testing {
namespace {

// Management calls go through the inherited curl helper and agent calls through agent(), which
// reaches a second server built here. Both work on the same repo, so a change made by one side is
// visible to the next request on the other. psql reads or edits rows directly where HTTP does not
// expose them.
class HostKeys : public HostAPIFixture {
 protected:
  void SetUp() override {
    HostAPIFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before repo and pusher are used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The agent groups with the real check and stub handlers: ingest answers 204, "whoami" the
    // locals the check set.
    ingest = std::make_shared<HostIngestHandler>();
    ingest->Repo = NewStorage(repo);
    ingest->GRPCSrv = pusher;
    auto whoami = [](net::Ctx& c) {
      json j;
      for (const char* k : {"agent_id", "agent_user_id", "host_id", "project_id", "agent_kind"}) j[k] = c.Local(k);
      return c.SendJSON(200, j.dump());
    };
    for (const char* group : {"/api/internal/host", "/api/internal/waf"}) {
      // The check is attached to the group, so it runs ahead of both routes: a 204 from ingest
      // means the key was accepted, and whoami shows what the check recorded.
      auto g = agentRouter.Sub(group, {{"host key", ingest->RequireAgentKey()}});
      g.Post("/ingest", {{"stub", [](net::Ctx& c) { return c.SendStatus(204); }}});
      g.Get("/whoami", {{"whoami", whoami}});
    }
    net::ServerOptions o;
    o.threads = 1;
    agentServer = std::make_unique<net::HttpServer>(o, net::Offloaded(agentRouter, agentWorkers));
    // Port 0 lets the system pick a free port, so the base address can only be read back after
    // listening has succeeded.
    ASSERT_TRUE(agentServer->ListenTCP("127.0.0.1:0"));
    agentServer->Start();
    agentBase = "http://" + agentServer->BoundAddress(0);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that returned early, when there is no server yet. The
    // server stops first because its handlers use what the base fixture tears down.
    if (agentServer) agentServer->Stop();
    HostAPIFixture::TearDown();
  }

  // An agent request: status and body.
  Reply agent(const std::string& path, const std::string& key, const std::string& name = "") {
    // curl writes the body, then a space and the status code. Splitting at the last space keeps
    // spaces inside the body intact: a 204 gives " 204", so the split is at 0, the body is empty
    // and the status is 204.
    std::string cmd = "curl -s -o - -w ' %{http_code}' -X " + std::string(path.ends_with("/ingest") ? "POST" : "GET");
    // An empty key sends no header at all, which is how the missing-header case is produced. Key
    // and name are placed inside single quotes for the shell, so neither may contain one.
    if (!key.empty()) cmd += " -H 'X-Quarn-Host-Key: " + key + "'";
    if (!name.empty()) cmd += " -H 'X-Quarn-Agent-Name: " + name + "'";
    auto out = quarn::testing::RunCommand(cmd + " '" + agentBase + path + "'").output;
    size_t sp = out.rfind(' ');
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }
  json createHost(const std::string& name) {
    auto r = curl("POST", project("/hosts"), json{{"name", name}}.dump());
    // Google Test's ASSERT macros need a void function, so a failure here is recorded and the test
    // carries on with whatever document came back.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc();
  }

  // Members are destroyed in reverse order, so the server goes before the worker pool and the
  // router it was built from. Keep that order when adding fields.
  std::shared_ptr<HostIngestHandler> ingest;
  net::Router agentRouter{ErrorHandler};
  common::ThreadPool agentWorkers{4};
  std::unique_ptr<net::HttpServer> agentServer;
  std::string agentBase;
};

// One body serves wrong, malformed, expired and revoked keys and a failing store alike, so the
// answer does not tell the caller which it was.
const std::string kFailed = R"({"error":"invalid host key","code":"AGENT_AUTH_FAILED"})";

// The steps build on one another: each works on the host state left by the previous one, and the
// audit trail at the end must list exactly what the test did.
TEST_F(HostKeys, AKeyThroughItsWholeLife) {
  auto made = createHost("web-1");
  std::string key = made["host_key"], hostID = made["host"]["id"];
  EXPECT_EQ(made["warning"], "Copy now — the full host key is never shown again.");
  EXPECT_EQ(key.size(), 29u);
  EXPECT_EQ(made["host"]["host_key_prefix"], key.substr(0, 9));
  EXPECT_EQ(made["host"]["status"], "pending");

  // Only the last of the 29 characters changes, and the choice between 'a' and 'b' guarantees that
  // it differs. The stored 9-character prefix still matches, so the refusal has to come from the
  // rest of the key.
  std::string wrong = key.substr(0, 28) + (key[28] == 'a' ? 'b' : 'a');
  struct Case {
    std::string key;
    int status;
    std::string body;
  };
  // After the good key and the missing header come a wrong last character, one character too many
  // (30), one too few (28), and a key with the right prefix that was not issued to this host.
  for (const auto& c : std::vector<Case>{
           {key, 204, ""},
           {"", 401, R"({"error":"missing X-Quarn-Host-Key header","code":"AGENT_AUTH_REQUIRED"})"},
           {wrong, 401, kFailed},
           {key + "a", 401, kFailed},
           {key.substr(0, 28), 401, kFailed},
           {std::string(keyauth::kKeyPrefix) + std::string(24, 'a'), 401, kFailed},
       }) {
    SCOPED_TRACE(c.key);
    auto r = agent("/api/internal/host/ingest", c.key);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // an authenticated contact brings the host online
  for (int i = 0; i < 100 && psql("SELECT status FROM hosts WHERE id = '" + hostID + "'") != "online"; ++i) {
    // The status may be stored after the agent has its answer, so the loop polls for about five
    // seconds. The expectation that follows reports a status that never changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(psql("SELECT status FROM hosts WHERE id = '" + hostID + "'"), "online");

  // rotation: both keys work, the host reads pending until its next contact
  auto rotated = curl("POST", project("/hosts/" + hostID + "/rotate-key"));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string next = rotated.doc()["host_key"];
  EXPECT_NE(next, key);
  // This read has to come before the next agent request, since that contact would end the pending
  // state.
  EXPECT_EQ(curl("GET", project("/hosts/" + hostID)).doc()["host"]["status"], "pending");
  EXPECT_EQ(agent("/api/internal/host/ingest", next).status, 204);
  // 600 s later the previous key is refused, also after it was accepted (the grace is cut short
  // here to one second)
  psql("UPDATE hosts SET prev_host_key_expires_at = now() + interval '1 second' WHERE id = '" + hostID + "'");
  // Both requests must land within the one-second grace. They make the old key a recently accepted
  // one, so the later refusal shows that acceptance does not outlast the expiry.
  EXPECT_EQ(agent("/api/internal/host/ingest", key).status, 204);
  EXPECT_EQ(agent("/api/internal/host/ingest", key).status, 204);
  // 1100 ms is longer than the one second counted from the UPDATE, so the previous key has expired
  // when the sleep ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(agent("/api/internal/host/ingest", key).body, kFailed);
  EXPECT_EQ(agent("/api/internal/host/ingest", next).status, 204);

  // revocation ends every key, and a revoked host gets no new one
  EXPECT_EQ(curl("POST", project("/hosts/" + hostID + "/revoke")).body, R"({"revoked":true})");
  EXPECT_EQ(agent("/api/internal/host/ingest", next).body, kFailed);
  std::string firstRevocation = psql("SELECT revoked_at FROM hosts WHERE id = '" + hostID + "'");
  EXPECT_EQ(curl("POST", project("/hosts/" + hostID + "/revoke")).body, R"({"revoked":true})");
  // Revoking twice gives the same reply but is not a no-op: the timestamp moves, and the audit
  // trail gains a second host.revoked.
  EXPECT_NE(psql("SELECT revoked_at FROM hosts WHERE id = '" + hostID + "'"), firstRevocation);
  auto refused = curl("POST", project("/hosts/" + hostID + "/rotate-key"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"host revoked","code":"HOST_REVOKED"})");
  // The refused rotation must not have brought the last key back to life.
  EXPECT_EQ(agent("/api/internal/host/ingest", next).body, kFailed);

  auto actions = psql("SELECT string_agg(action, ',' ORDER BY created_at, id) FROM agent_audit WHERE target_id = '" +
                      hostID + "'");
  // Four entries: the rotation refused with 409 leaves none.
  EXPECT_EQ(actions, "host.created,host.key_rotated,host.revoked,host.revoked");
}

TEST_F(HostKeys, StoredHashMatchesDebiansArgon2) {
  auto made = createHost("argon");
  std::string key = made["host_key"], hostID = made["host"]["id"];
  const std::string salt = "quarn-test-salt!";  // a command line carries no NUL byte
  // With a fixed salt the hash is repeatable, so it can be compared as text with the output of
  // another implementation.
  auto hash = keyauth::HashWithSalt(key, salt);
  ASSERT_TRUE(hash);
  // The options select Argon2id with 2 passes, 65536 KiB of memory, 2 lanes and a 32-byte result;
  // -e prints only the encoded hash. That text carries the parameters and the salt, so a change to
  // any of them in HashWithSalt breaks the comparison.
  auto cli = quarn::testing::RunCommand("printf %s '" + key + "' | argon2 '" + salt +
                                        "' -id -t 2 -k 65536 -p 2 -l 32 -e");
  QUARN_REQUIRE_PEER(cli.status == 0, "Debian's argon2 command is not installed");
  while (!cli.output.empty() && cli.output.back() == '\n') cli.output.pop_back();
  EXPECT_EQ(*hash, cli.output);
  // The hash is made from the right key, but the appended 'x' spoils its encoding, so a check that
  // ignored trailing text would wrongly accept it. No request has used this key yet, so no earlier
  // acceptance can influence the result.
  psql("UPDATE hosts SET host_key_hash = '" + *keyauth::HashWithSalt(key, "another-salt-16b") + "' || 'x' WHERE id = '" +
       hostID + "'");
  EXPECT_EQ(agent("/api/internal/host/ingest", key).body, kFailed);
  // a hash made elsewhere authenticates the key
  psql("UPDATE hosts SET host_key_hash = '" + cli.output + "' WHERE id = '" + hostID + "'");
  // The same key was refused a moment ago, so this also shows that a refusal does not stick once
  // the stored hash is right.
  EXPECT_EQ(agent("/api/internal/host/ingest", key).status, 204);
}

// A key that was just accepted is refused on its very next request once its host is revoked or
// deleted, or its project deleted.
TEST_F(HostKeys, AWarmKeyIsRefusedOnTheNextRequestAfterItsHostChanges) {
  // path is the suffix after the host's own URL, so an empty one addresses the host itself, while
  // "*" stands for deleting the project. That case must stay last, because each round creates its
  // host in the same project.
  struct Case {
    std::string why, method, path;
  } cases[] = {
      {"revoked", "POST", "/revoke"},
      {"host deleted", "DELETE", ""},
      {"project deleted", "DELETE", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The index comes from the element's address, giving warm-0, warm-1 and warm-2. This needs c
    // to be a reference into the array; a copy would have an unrelated address.
    auto made = createHost("warm-" + std::to_string(&c - cases));
    std::string key = made["host_key"], hostID = made["host"]["id"];
    // Repeated acceptance warms the key, and the fatal check makes sure the later refusal is
    // caused by the change and not by a key that never worked.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(agent("/api/internal/host/ingest", key).status, 204);
    auto done = c.path == "*" ? curl("DELETE", "/api/projects/" + projectID)
                              : curl(c.method, project("/hosts/" + hostID + c.path));
    ASSERT_EQ(done.status, 200) << done.body;
    // There is deliberately no wait or polling here: the first request after the change must
    // already be refused.
    EXPECT_EQ(agent("/api/internal/host/ingest", key).body, kFailed);
  }
}

// Liveness is stored at most once an interval per agent, but a host's first contact marks it
// (and its agent) seen and online at once.
TEST_F(HostKeys, AHostsFirstRequestMarksItOnlineAtOnce) {
  auto made = createHost("first-contact");
  std::string key = made["host_key"], id = made["host"]["id"];
  std::string host = "SELECT status, last_seen IS NOT NULL FROM hosts WHERE id = '" + id + "'";
  ASSERT_EQ(psql(host), "pending|f");
  ASSERT_EQ(agent("/api/internal/host/ingest", key).status, 204);
  // bool_and over no rows is NULL and prints as nothing, so the result stays "online|t|" and does
  // not match until an agent row exists and has been seen.
  std::string agents = "SELECT bool_and(last_seen IS NOT NULL) FROM agents WHERE host_id = '" + id + "'";
  std::string got;
  // Up to 200 tries with 50 ms between them, about ten seconds; the first try does not wait.
  for (int i = 0; i < 200 && got != "online|t|t"; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = psql(host) + "|" + psql(agents);
  }
  EXPECT_EQ(got, "online|t|t");
}

TEST_F(HostKeys, AStorageFailureDuringTheCheckIsARefusal) {
  std::string key = createHost("db-down")["host_key"];
  // A second repository on the same database is opened and closed, which leaves the fixture's own
  // one usable for the final request.
  auto made = repository::Repository::New(ctx, db->DSN());
  ASSERT_TRUE(made) << made.error().message;
  std::shared_ptr<repository::Repository> closed = std::move(*made);
  closed->Close();
  HostIngestHandler check;
  check.Repo = NewStorage(closed);
  check.GRPCSrv = pusher;
  net::Router r(ErrorHandler);
  r.Sub("/api/internal/host", {{"host key", check.RequireAgentKey()}})
      .Post("/ingest", {{"stub", [](net::Ctx& c) { return c.SendStatus(204); }}});
  auto a = Call(r, "POST", "/api/internal/host/ingest", {{"X-Quarn-Host-Key", key}});
  // The key is valid, so only the closed store stands in its way. The check answers with the
  // ordinary refusal and not with a 500.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, kFailed);
  EXPECT_EQ(agent("/api/internal/host/ingest", key).status, 204);  // the same key with the store up
}

TEST_F(HostKeys, EachHostKindAndNameHasOneAgentRow) {
  auto made = createHost("web-2");
  std::string key = made["host_key"], hostID = made["host"]["id"];
  // Without a name header the agent gets a default name made from the host name and the route
  // group: web-2@ebpf here and web-2@waf under the waf group.
  auto hostAgent = agent("/api/internal/host/whoami", key).doc();
  EXPECT_EQ(hostAgent["host_id"], hostID);
  EXPECT_EQ(hostAgent["project_id"], projectID);
  EXPECT_EQ(hostAgent["agent_user_id"], user.ID);
  EXPECT_EQ(hostAgent["agent_kind"], "host");
  auto wafAgent = agent("/api/internal/waf/whoami", key).doc();
  EXPECT_EQ(wafAgent["agent_kind"], "waf");
  EXPECT_NE(wafAgent["agent_id"], hostAgent["agent_id"]);
  // Asking again finds the existing row, so the id is stable for the same host, kind and name.
  EXPECT_EQ(agent("/api/internal/host/whoami", key).doc()["agent_id"], hostAgent["agent_id"]);
  auto named = agent("/api/internal/host/whoami", key, "probe").doc();
  EXPECT_EQ(agent("/api/internal/host/whoami", key, "probe").doc()["agent_id"], named["agent_id"]);
  EXPECT_NE(named["agent_id"], hostAgent["agent_id"]);
  EXPECT_EQ(psql("SELECT string_agg(kind || ':' || name, ',' ORDER BY name, kind) FROM agents WHERE host_id = '" +
                 hostID + "'"),
            "host:probe,host:web-2@ebpf,waf:web-2@waf");

  // a store failure naming the agent is answered without the store's text
  auto refused = Call(agentRouter, "GET", "/api/internal/host/whoami",
                      {{"X-Quarn-Host-Key", key}, {"X-Quarn-Agent-Name", "bad\xff"}});
  // The byte 0xff is not valid UTF-8, so PostgreSQL rejects the name. The key itself has passed by
  // then, hence a 500 instead of a 401, and no fourth row appears in the list below.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"failed to resolve agent","code":"AGENT_RESOLVE_FAILED"})");

  auto agents = curl("GET", project("/hosts/" + hostID + "/agents"));
  ASSERT_EQ(agents.status, 200);
  EXPECT_EQ(agents.doc()["agents"].size(), 3u);
  EXPECT_EQ(agents.doc()["agents"][0]["kind"], "host");
  EXPECT_EQ(agents.doc()["agents"][2]["kind"], "waf");
}

// Every new agent name sent with a host's key makes an agent row: a host holds a bounded number
// of them, and names it already has keep working.
TEST_F(HostKeys, AHostHoldsABoundedNumberOfAgents) {
  auto made = createHost("web-3");
  std::string key = made["host_key"], hostID = made["host"]["id"];
  std::string first = agent("/api/internal/host/whoami", key, "name-0").doc()["agent_id"];
  // name-0 already exists, so starting at 1 fills the host to exactly kMaxAgentsPerHost.
  for (int64_t i = 1; i < repository::kMaxAgentsPerHost; ++i)
    ASSERT_EQ(agent("/api/internal/host/whoami", key, "name-" + std::to_string(i)).status, 200) << i;
  // The extra name goes to the waf group although the others are host agents, which shows that the
  // limit counts all kinds of a host together.
  auto refused = agent("/api/internal/waf/whoami", key, "one-too-many");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"this host has as many agents as a host may have","code":"AGENT_LIMIT_REACHED"})");
  EXPECT_EQ(agent("/api/internal/host/whoami", key, "name-0").doc()["agent_id"], first);
  // The refused request left no row behind.
  EXPECT_EQ(psql("SELECT count(*) FROM agents WHERE host_id = '" + hostID + "'"),
            std::to_string(repository::kMaxAgentsPerHost));
}

TEST_F(HostKeys, HostRoutesAnswerTheirRefusals) {
  // An empty host list is null, while an empty agent list further down is []. Clients see the
  // difference, so neither form can be changed freely.
  EXPECT_EQ(curl("GET", project("/hosts")).body, R"({"hosts":null})");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The order matters: "db" must be created before the last case can collide with it. An empty
  // reply means that only the status is compared, as for the 65-character name.
  const std::vector<Case> cases = {
      {"{bad", 400, R"({"error":"invalid body"})"},
      {R"({"name":7})", 400, R"({"error":"invalid body"})"},
      {R"({"labels":{"a":"b"}})", 400, R"({"error":"name: is required"})"},
      {R"({"name":"x"})", 400, R"x({"error":"name: must be at least 2 character(s)"})x"},
      {json{{"name", std::string(65, 'x')}}.dump(), 400, ""},
      {R"({"name":"db","labels":{"role":"primary"}})", 201, ""},
      {R"({"name":"db"})", 409, R"({"error":"A host with this name already exists in this project.","code":"CONFLICT"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = curl("POST", project("/hosts"), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  auto list = curl("GET", project("/hosts")).doc()["hosts"];
  // Exactly one host exists, so none of the refused bodies created anything.
  ASSERT_EQ(list.size(), 1u);
  std::string hostID = list[0]["id"];
  EXPECT_EQ(list[0]["labels"], (json{{"role", "primary"}}));
  EXPECT_FALSE(list[0].contains("host_key_hash"));
  EXPECT_EQ(curl("GET", project("/hosts/" + hostID + "/agents")).body, R"({"agents":[]})");
  // built-in detection rules came with the host
  EXPECT_NE(psql("SELECT count(*) FROM trace_detection_rules WHERE host_id = '" + hostID + "'"), "0");

  auto other = newUser("other");
  std::string otherProject = newProject(other, "owner");
  auto malformed = curl("GET", project("/hosts/not-a-uuid"));
  EXPECT_EQ(malformed.status, 404);
  EXPECT_EQ(malformed.body, R"({"error":"host not found"})");
  // another project's member cannot reach this host through their own project
  auto foreign = curl("GET", "/api/projects/" + otherProject + "/hosts/" + hostID, "", other.Token);
  // The host id is real and the caller may use the project in the path, so the lookup has to match
  // both. The answer equals the one for a malformed id and does not reveal that the host exists.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"error":"host not found"})");

  // This agent has no host_id; the UPDATE below ties it to the host by hostname alone. Deleting
  // the host must remove such agents too, which the count of 0 confirms.
  ASSERT_TRUE(repo->EBPF.UpsertUnattachedAgent(ctx, projectID, "db", "ebpf"));
  psql("UPDATE agents SET hostname = 'db' WHERE project_id = '" + projectID + "' AND host_id IS NULL");
  EXPECT_EQ(curl("DELETE", project("/hosts/" + hostID)).body, R"({"deleted":true})");
  EXPECT_EQ(psql("SELECT count(*) FROM agents WHERE project_id = '" + projectID + "' AND host_id IS NULL"), "0");
  EXPECT_EQ(curl("GET", project("/hosts/" + hostID)).status, 404);
}

TEST_F(HostKeys, EnrolledAgentsAreDeletedOnlyByWhoRegisteredThem) {
  EXPECT_EQ(curl("GET", project("/host/agents")).body, R"({"agents":[],"count":0})");
  // An empty body, a missing or empty name and a name of the wrong type all get the same message,
  // unlike host creation, which answers "invalid body" to a wrong type.
  for (const char* bad : {"", "{}", R"({"name":""})", R"({"name":5})"}) {
    auto r = curl("POST", project("/host/agents"), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"name is required"})");
  }
  auto made = curl("POST", project("/host/agents"), R"({"name":"edge"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto doc = made.doc();
  std::string agentID = doc["agent"]["id"], apiKey = doc["api_key"];
  EXPECT_EQ(apiKey.size(), 64u);
  EXPECT_EQ(apiKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(doc["agent"]["kind"], "ebpf");
  // The whole row is turned into text and searched, so the plain API key would be found in
  // whichever column held it.
  EXPECT_EQ(psql("SELECT count(*) FROM agents WHERE id = '" + agentID + "' AND row_to_json(agents)::text LIKE '%" +
                 apiKey + "%'"),
            "0");
  auto list = curl("GET", project("/host/agents")).doc();
  EXPECT_EQ(list["count"], 1);
  EXPECT_FALSE(list["agents"][0].contains("kind"));

  // a project owner who did not register it is told it does not exist
  auto coOwner = newUser("co");
  // The second user gets the same project role, so the refusal can only depend on who registered
  // the agent.
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, coOwner.ID, "owner"));
  EXPECT_EQ(curl("DELETE", project("/host/agents/" + agentID), "", coOwner.Token).body, R"({"error":"agent not found"})");

  // seen exactly 90 seconds ago still counts as online
  psql("UPDATE agents SET last_seen = to_timestamp(" +
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() - 90) +
       ") WHERE id = '" + agentID + "'");
  // last_seen was set from the fixture's clock, not the database's, so the age sits on the
  // 90-second limit. Values such as "yes" and "0" do not count as force and leave the agent in
  // place.
  for (const char* q : {"", "?force=yes", "?force=0"}) {
    auto r = curl("DELETE", project("/host/agents/" + agentID + q));
    EXPECT_EQ(r.status, 409) << q;
    EXPECT_EQ(r.doc()["code"], "AGENT_ONLINE");
  }
  EXPECT_EQ(curl("DELETE", project("/host/agents/" + agentID + "?force=true")).body, R"({"status":"ok"})");
  // The agent is already gone, so a repeated delete reports it as not found, just like a malformed
  // id.
  EXPECT_EQ(curl("DELETE", project("/host/agents/" + agentID + "?force=1")).body, R"({"error":"agent not found"})");
  EXPECT_EQ(curl("DELETE", project("/host/agents/not-a-uuid")).body, R"({"error":"agent not found"})");
  // The refused deletions add no entries, and the agent's name stays in the audit trail after its
  // row is deleted.
  EXPECT_EQ(psql("SELECT string_agg(action || ':' || target_name, ',' ORDER BY created_at, id) FROM agent_audit "
                 "WHERE target_id = '" + agentID + "'"),
            "agent.registered:edge,agent.deleted:edge");
}

}  // namespace
}  // namespace quarn::api::testing
