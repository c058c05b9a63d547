// One access table over every route of the real route table that takes an id, on PostgreSQL:
// a project's owner passing another project's ids (in the path, the query and the body) under
// their own project, the same caller naming the other project itself, a member removed from
// the other project and a member demoted there to viewer. Every answer must be a refusal that
// carries nothing of the other project, and the database must read back unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentserver/block_window.h"
#include "agentserver/server.h"
#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "api_fixture.h"
#include "repository/repository.h"
#include "support/pg_database.h"

namespace quarn::api {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "access-table-secret";

struct Account {
  std::string id, email, token;
};

// What one project holds, each piece named so that an answer that leaks it can be caught.
struct Project {
  std::string id, app, appName, wafAgent, wafAgentName, host, hostName, hostAgent, hostAgentName, credential,
      credentialName, rule, ruleName, policyName, invite, memberEmail;
};

class AccessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PG(db, "accesstable");
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);
    control = std::make_shared<agentserver::Server>(repo, nullptr, nullptr, agentserver::NewBlockWindowStore());
    WebAppInputs in;
    in.config = testing::DefaultConfig(kSecret);
    in.config.Server.RateLimitEnabled = false;
    in.repo = NewStorage(repo);
    in.controlServer = control;
    in.commands = control;
    in.workers = 2;
    in.requestLog = [](std::string_view) {};
    in.serverStop = stop.get_token();
    auto app = NewWebApp(std::move(in));
    ASSERT_TRUE(app) << app.error().message;
    webApp = std::move(*app);
  }
  void TearDown() override {
    stop.request_stop();
    webApp.reset();
    control.reset();
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() { db.reset(); }

  Account account(const std::string& who) {
    Account a;
    a.email = who + "-" + std::to_string(::getpid()) + "@example.test";
    auto u = repo->User.CreateWithRole(ctx, a.email, "-", who + " name", "user");
    EXPECT_TRUE(u) << u.error().message;
    a.id = u->ID;
    a.token = *SignJWT(a.id, a.email, "user", kSecret, 1);
    return a;
  }

  // A project with one of everything, its names marked with tag.
  Project seed(const Account& owner, const std::string& tag) {
    Project p;
    auto project = repo->Project.Create(ctx, owner.id, tag + "-project", tag + "-code", "");
    EXPECT_TRUE(project);
    p.id = project->ID;
    repository::App fresh;
    fresh.ProjectID = p.id;
    p.appName = tag + "-secret-app";
    fresh.Name = p.appName;
    auto app = repo->App.Create(ctx, fresh);
    EXPECT_TRUE(app);
    p.app = app->ID;
    EXPECT_TRUE(repo->App.SetInlineProxy(ctx, p.app, "10.9.9.9", 8080, "http://10.9.9.10:80"));
    p.wafAgentName = tag + "-secret-waf";
    auto waf = repo->EBPF.RegisterAgentKind(ctx, owner.id, p.id, p.wafAgentName, "", "waf");
    EXPECT_TRUE(waf);
    p.wafAgent = waf->ID;
    EXPECT_TRUE(repo->WAF.AssignApp(ctx, p.wafAgent, p.app, "block"));
    p.hostName = tag + "-secret-host";
    auto host = repo->Host.Create(ctx, owner.id, p.id, p.hostName);
    EXPECT_TRUE(host);
    p.host = host->Record.ID;
    p.hostAgentName = tag + "-secret-box@ebpf";
    auto hostAgent = repo->EBPF.UpsertAgentForHost(ctx, p.host, owner.id, p.id, "host", p.hostAgentName);
    EXPECT_TRUE(hostAgent);
    p.hostAgent = *hostAgent;
    EXPECT_TRUE(repo->EBPF.SetDesiredState(ctx, p.hostAgent, R"({"blocklist":[{"ip":"198.51.100.77"}]})"));
    repository::TracePolicyRow policy;
    policy.AgentID = p.hostAgent;
    policy.PolicyID = 5;
    p.policyName = tag + "-secret-policy";
    policy.Name = p.policyName;
    policy.Enabled = true;
    policy.Action = "alert";
    EXPECT_TRUE(repo->EBPF.UpsertTracePolicy(ctx, policy));
    domain::DetectionRule rule;
    rule.ProjectID = p.id;
    rule.HostID = p.host;
    p.ruleName = tag + "-secret-rule";
    rule.Name = p.ruleName;
    rule.Enabled = true;
    rule.Action = "tag";
    rule.Conditions = {{"comm", "eq", domain::RuleValue::Text("nc")}};
    auto stored = repo->DetectionRules.CreateRule(ctx, rule);
    EXPECT_TRUE(stored);
    p.rule = stored->ID;
    p.credentialName = tag + "-secret-credential";
    p.credential = db->Psql("INSERT INTO mtls_credentials (project_id, name, client_cert_pem, cert_fingerprint_sha256) "
                            "VALUES ('" + p.id + "', '" + p.credentialName + "', 'pem', 'fp-" + tag + "') RETURNING id");
    p.invite = tag + "secretinvitetoken";
    EXPECT_TRUE(repo->InviteToken.CreateForProject(ctx, p.invite, tag + "-invitee@example.test", owner.id, p.id,
                                                   "member", std::chrono::system_clock::now() + std::chrono::hours(1)));
    auto member = account(tag + "-member");
    p.memberEmail = member.email;
    EXPECT_TRUE(repo->ProjectMember.Add(ctx, p.id, member.id, "member"));
    return p;
  }

  // Every text of the project that an answer to an outsider must not carry.
  static std::vector<std::string> secrets(const Project& p, const Account& owner) {
    return {p.id,       p.app,          p.appName,    p.wafAgent,  p.wafAgentName, p.host,        p.hostName,
            p.hostAgent, p.hostAgentName, p.credential, p.credentialName, p.rule, p.ruleName, p.policyName,
            p.invite,   p.memberEmail,  owner.email,  owner.id,    "198.51.100.77"};
  }

  // Every table's rows, as one digest per table; the audit trail is left out (refused revokes
  // are recorded in the caller's own project on purpose).
  std::string snapshot() {
    std::string tables = db->Psql(
        "SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public' "
        "AND tablename NOT IN ('schema_migrations', 'agent_audit')");
    std::string sql;
    size_t start = 0;
    while (start < tables.size()) {
      size_t end = tables.find(' ', start);
      if (end == std::string::npos) end = tables.size();
      std::string t = tables.substr(start, end - start);
      if (!sql.empty()) sql += " UNION ALL ";
      sql += "SELECT '" + t + "' || ':' || md5(coalesce(string_agg(x::text, '|' ORDER BY x::text), '')) FROM " + t +
             " x";
      start = end + 1;
    }
    return db->Psql(sql);
  }

  testing::Answer call(const Account& who, const std::string& method, const std::string& target,
                       const std::string& body) {
    net::HttpRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Authorization", "Bearer " + who.token}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.peer.address = "127.0.0.1:40000";
    net::HttpResponse resp;
    webApp->Routes().Serve(req, resp);
    return {resp.status, resp.body, resp.headers};
  }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<agentserver::Server> control;
  std::unique_ptr<WebApp> webApp;
  std::stop_source stop;
};

// A body the route accepts as such, so that a refusal comes from the access checks and not
// from a body that does not decode. Ids in it come from `p`.
std::string bodyFor(const std::string& method, const std::string& pattern, const Project& p) {
  if (method == "GET" || method == "DELETE") {
    if (pattern.ends_with("/blocklist") || pattern.ends_with("/allowlist") || pattern.ends_with("/egress-blocklist"))
      return R"({"entries":[{"ip":"198.51.100.77"}]})";
    if (pattern.ends_with("/port-policies")) return R"({"port":22,"proto":"tcp","direction":"ingress"})";
    return "";
  }
  if (pattern.ends_with("/waf-agent")) return json{{"agent_id", p.wafAgent}, {"mode", "block"}}.dump();
  if (pattern.ends_with("/blocklist") || pattern.ends_with("/allowlist") || pattern.ends_with("/egress-blocklist"))
    return R"({"entries":[{"ip":"203.0.113.5"}]})";
  if (pattern.ends_with("/geo/blocked")) return R"({"countries":["ZZ"]})";
  if (pattern.ends_with("/port-policies")) return R"({"port":2222,"proto":"tcp","direction":"ingress","action":"drop"})";
  if (pattern.ends_with("/port-policies/config")) return R"({"default_ingress":"allow"})";
  if (pattern.ends_with("/trace/config")) return R"({"enabled":true})";
  if (pattern.ends_with("/host/config")) return R"({"global":{"enabled":true}})";
  if (pattern.find("/trace/policies") != std::string::npos) return R"({"name":"taken over","action":"alert"})";
  if (pattern.find("/trace/rules") != std::string::npos)
    return json{{"host_id", p.host}, {"name", "taken over"}, {"action", "tag"},
                {"conditions", json::array({{{"field", "comm"}, {"op", "eq"}, {"value", "x"}}})}}
        .dump();
  if (pattern.ends_with("/proxy-port")) return R"({"proxy_listen_port":18443})";
  if (pattern.ends_with("/routes")) return R"({"name":"taken","upstream":"http://10.0.0.1","listen_port":18444})";
  if (pattern.ends_with("/config")) return R"({"paranoia":2})";
  if (pattern.find("/members") != std::string::npos) return R"({"role":"owner"})";
  if (pattern.find("/admin/users") != std::string::npos) return R"({"name":"x","role":"admin","password":"12345678"})";
  return R"({"name":"taken over"})";
}

// The path of a route pattern with its parameters filled from p, and the project of :id from
// `project`.
std::string fill(std::string pattern, const std::string& project, const Project& p, const std::string& userID) {
  auto put = [&](const std::string& param, const std::string& value) {
    for (auto at = pattern.find(param); at != std::string::npos; at = pattern.find(param, at + value.size())) {
      size_t end = at + param.size();
      if (end != pattern.size() && pattern[end] != '/') continue;
      pattern.replace(at, param.size(), value);
    }
  };
  bool hostAgentRoute = pattern.find("/host/agents/") != std::string::npos || pattern.starts_with("/api/fleet/");
  put(":agentId", hostAgentRoute ? p.hostAgent : p.wafAgent);
  put(":appId", p.app);
  put(":hostId", p.host);
  put(":credId", p.credential);
  put(":ruleId", p.rule);
  put(":policyId", "5");
  put(":userId", userID);
  put(":token", p.invite);
  put(":entryId", "1");
  put(":category", "file");
  put(":dim", "ip");
  put(":id", project);
  return pattern;
}

// Ids of p in the query, for the routes that read one: the host routes choose their agent by
// these (the project's agent list and the event-type catalogue choose none).
std::string queryFor(const std::string& pattern, const Project& p, bool byHost) {
  if (pattern.find("/trace/rules") != std::string::npos) return "?host_id=" + p.host;
  if (pattern.ends_with("/host/agents") || pattern.ends_with("/host/trace/types")) return "";
  if (pattern.find("/host/") != std::string::npos || pattern.ends_with("/host/stream") ||
      pattern.ends_with("/ebpf/stream"))
    return byHost ? "?host_id=" + p.host : "?agent_id=" + p.hostAgent;
  if (pattern == "/api/fleet/agents") return "?project=" + p.id;
  if (pattern.ends_with("/waf-agent")) return "?agent_id=" + p.wafAgent;
  if (pattern == "/api/projects/:id/overview") return byHost ? "?host_id=" + p.host : "?waf_agent_id=" + p.wafAgent;
  return "";
}

// The project overview narrows its own project's figures by these ids: another project's agent
// or host narrows them to nothing, which is answered, with nothing of the other project in it.
bool narrowsOwnFigures(const std::string& pattern) { return pattern == "/api/projects/:id/overview"; }

bool writes(const std::vector<std::string>& steps) {
  for (const auto& s : steps)
    if (s == "member" || s == "owner") return true;
  return false;
}

TEST_F(AccessTable, NoRouteHandsOutOrChangesAnotherProjectsData) {
  Account mallory = account("mallory"), bob = account("bob"), removed = account("removed"), demoted = account("demoted");
  Project theirs = seed(bob, "theirs");
  Project own = seed(mallory, "own");
  for (const auto& who : {removed, demoted}) ASSERT_TRUE(repo->ProjectMember.Add(ctx, theirs.id, who.id, "member"));
  // the removed member registered an agent while still a member
  auto removedAgent = repo->EBPF.RegisterAgentKind(ctx, removed.id, theirs.id, "removed-secret-agent", "", "ebpf");
  ASSERT_TRUE(removedAgent);
  ASSERT_TRUE(repo->ProjectMember.Remove(ctx, theirs.id, removed.id));
  ASSERT_TRUE(repo->ProjectMember.UpdateRole(ctx, theirs.id, demoted.id, "viewer"));
  auto leaks = secrets(theirs, bob);
  leaks.push_back(removedAgent->ID);
  leaks.push_back("removed-secret-agent");

  const std::string before = snapshot();
  size_t routes = 0, requests = 0;
  for (const auto& e : webApp->Routes().Entries()) {
    if (e.use) continue;
    const std::string& pattern = e.pattern;
    bool projectRoute = pattern.starts_with("/api/projects/:id");
    bool fleetRoute = pattern.starts_with("/api/fleet/agents");
    bool adminRoute = pattern.starts_with("/api/admin/") && pattern.find(':') != std::string::npos;
    bool takesOtherIDs = pattern.find(':', projectRoute ? 17 : 0) != std::string::npos ||
                         !queryFor(pattern, theirs, false).empty();
    if (!projectRoute && !fleetRoute && !adminRoute) continue;  // public, agent, setup and static routes
    ++routes;
    struct Attempt {
      std::string what;
      const Account* who;
      std::string target, body;
      bool answered = false;  // answered from the caller's own project rather than refused
    };
    std::vector<Attempt> attempts;
    if (projectRoute) {
      if (takesOtherIDs) {
        // under their own project, the other project's ids in path, query and body
        for (bool byHost : {false, true}) {
          attempts.push_back({byHost ? "own project, their host" : "own project, their ids", &mallory,
                              fill(pattern, own.id, theirs, bob.id) + queryFor(pattern, theirs, byHost),
                              bodyFor(e.method, pattern, theirs), narrowsOwnFigures(pattern)});
        }
      }
      attempts.push_back({"their project", &mallory, fill(pattern, theirs.id, theirs, bob.id) + queryFor(pattern, theirs, false),
                          bodyFor(e.method, pattern, theirs)});
      attempts.push_back({"removed member", &removed,
                          fill(pattern, theirs.id, theirs, bob.id) + queryFor(pattern, theirs, false),
                          bodyFor(e.method, pattern, theirs)});
      if (writes(e.steps) || pattern.ends_with("/members/invite"))
        attempts.push_back({"demoted to viewer", &demoted,
                            fill(pattern, theirs.id, theirs, bob.id) + queryFor(pattern, theirs, false),
                            bodyFor(e.method, pattern, theirs)});
    } else if (fleetRoute) {
      std::string target = fill(pattern, "", theirs, bob.id) + queryFor(pattern, theirs, false);
      attempts.push_back({"outsider", &mallory, target, ""});
      attempts.push_back({"removed member", &removed,
                          pattern == "/api/fleet/agents" ? target : "/api/fleet/agents/" + removedAgent->ID, ""});
      if (e.method == "DELETE") attempts.push_back({"demoted to viewer", &demoted, target + "?force=1", ""});
    } else {
      attempts.push_back({"not an administrator", &mallory, fill(pattern, "", theirs, bob.id),
                          bodyFor(e.method, pattern, theirs)});
    }
    for (const auto& a : attempts) {
      SCOPED_TRACE(e.method + " " + pattern + " (" + a.what + "): " + a.target);
      ++requests;
      auto r = call(*a.who, e.method, a.target, a.body);
      bool listOfOwn = fleetRoute && pattern == "/api/fleet/agents" && a.target.find("?project=") == std::string::npos;
      if (listOfOwn || a.answered) {
        EXPECT_EQ(r.status, 200);  // their own list, empty: nothing of the other project
      } else {
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_LT(r.status, 500) << r.body;
        EXPECT_NE(r.status, 429) << r.body;
      }
      for (const auto& secret : leaks) EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    }
  }
  EXPECT_GT(routes, 90u) << "the route table's id routes were not found";
  std::cout << routes << " routes, " << requests << " refused requests\n";
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quarn::api
