/*
 * Tests start the server themselves: they first fill in the optional members they need, then call
 * StartServer, which builds the application and creates one user, project and agent as defaults.
 * Seed() then writes decisions directly into the table, and Get() reads them back over HTTP as
 * that user unless given another token. The database is shared by the suite, while the server,
 * user, project and agent are new with each StartServer call, so queries by project do not meet
 * the rows of earlier tests.
 */
#pragma once
// The web application on a loopback port over the test cluster, driven with curl, with a
// signed-in project owner and decisions seeded row by row through psql.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agentserver/commands.h"
#include "agentserver/decision_broker.h"
#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "geo/enricher.h"
#include "net/http_server.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::api::testing {

using nlohmann::json;

inline constexpr const char* kAnalyticsSecret = "analytics-secret";

// One decision; the agent defaults to the fixture's, times to "now".
struct Decision {
  std::string action = "allow";
  std::string remoteAddr = "10.0.0.1";
  std::string uri = "/";
  std::string method = "GET";
  // A Postgres array literal, cast to text[] on insert: "{a,b}" gives two categories, "{}" none.
  std::string categories = "{}";
  // Goes into the statement unquoted, so an expression such as now() - interval '2 hours' works,
  // but a plain timestamp needs its own quotes.
  std::string eventTime = "now()";    // SQL expression
  std::string recordedAt = "now()";   // SQL expression
  std::string app;                    // empty: none
  std::string agent;                  // empty: the fixture's agent
  std::string matchDetail;
  std::string userAgent;
  int copies = 1;
};

class AnalyticsAPI : public ::testing::Test {
 protected:
  // geo: the enricher handed to the web application (may be null).
  void StartServer(std::shared_ptr<geo::GeoEnricher> geo) {
    // A failed assertion in here returns from this function only; the calling test goes on unless
    // it checks for the failure.
    QUARN_REQUIRE_PG(db, "analyticsapi");
    auto made = repository::Repository::New(ctx, db->DSN(), caKeys);
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);

    quarn::testing::TempDir empty("analytics-config");
    config::LoadOptions o;
    o.WorkingDir = empty.str();
    o.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    auto cfg = config::Load(o);
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg->JWT.Secret = kAnalyticsSecret;
    cfg->Server.RateLimitEnabled = false;
    WebAppInputs in;
    in.config = *cfg;
    in.repo = NewStorage(repo);
    in.geo = std::move(geo);
    in.broker = broker;
    in.securityData = securityData;
    in.commands = commands;
    // Passed on so that TearDown can signal the application before it stops the server.
    in.serverStop = serverStop.get_token();
    in.workers = 2;
    in.requestLog = [](std::string_view) {};
    auto app = NewWebApp(std::move(in));
    ASSERT_TRUE(app) << app.error().message;
    webApp = std::move(*app);
    auto options = webApp->ServerOptions();
    options.threads = 1;
    server = std::make_unique<net::HttpServer>(options, webApp->Handler());
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);

    // The order matters: the project needs the user's id, and the agent row needs both the user
    // and the project.
    userID = newUser("user", token);
    projectID = newProject(userID);
    agentID = newAgent(projectID);
  }
  void TearDown() override {
    // Signals the stop first, so that work watching the token can end before the server is stopped
    // and the repository closed.
    serverStop.request_stop();
    if (server) server->Stop();
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() { db.reset(); }

  // Returns the new user's id and hands the token back through jwt. The email gets the process id
  // and a counter, so repeated calls and parallel runs do not collide.
  std::string newUser(const std::string& role, std::string& jwt) {
    std::string email = "an-" + std::to_string(::getpid()) + "-" + std::to_string(++made_) + "@example.test";
    auto u = repo->User.CreateWithRole(ctx, email, "-", "Owner", role);
    EXPECT_TRUE(u) << u.error().message;
    jwt = *SignJWT(u->ID, email, role, kAnalyticsSecret, 1);
    return u->ID;
  }
  std::string newProject(const std::string& owner) {
    auto p = repo->Project.Create(ctx, owner, "Shop", "an-" + std::to_string(++made_), "");
    EXPECT_TRUE(p) << p.error().message;
    // The owner also gets a membership row with the role "member", besides being recorded on the
    // project itself.
    EXPECT_TRUE(repo->ProjectMember.Add(ctx, p->ID, owner, "member"));
    return p->ID;
  }
  // The row belongs to the fixture's user even when the project is someone else's, so userID must
  // be set before this is called.
  std::string newAgent(const std::string& project) {
    return db->Psql("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + userID + "', '" + project +
                    "', 'an-agent-" + std::to_string(++made_) + "', 'waf') RETURNING id");
  }
  std::string newApp(const std::string& project, const std::string& name) {
    return db->Psql("INSERT INTO apps (project_id, name) VALUES ('" + project + "', '" + name + "') RETURNING id");
  }

  // Adds the quotes and nothing more; the value must not contain a single quote.
  static std::string q(const std::string& s) { return "'" + s + "'"; }
  // Builds one INSERT for all rows. Since now() is fixed within a statement, rows with default
  // times share exactly the same timestamp. The list must yield at least one row, or VALUES would
  // be left with nothing after it.
  void Seed(const std::vector<Decision>& rows) {
    std::string values;
    for (const auto& d : rows) {
      std::string one = "(" + q(d.agent.empty() ? agentID : d.agent) + "::uuid, " +
                        (d.app.empty() ? "NULL::uuid" : q(d.app) + "::uuid") + ", " + q(d.method) + ", " + q(d.uri) +
                        ", " + q(d.remoteAddr) + ", " + q(d.action) + ", " + q(d.categories) + "::text[], " +
                        q(d.matchDetail) + ", " + q(d.userAgent) + ", " + d.eventTime + ", " + d.recordedAt + ")";
      // Repeats the finished tuple: copies = 3 adds three identical rows, and 0 leaves the
      // decision out.
      for (int i = 0; i < d.copies; ++i) values += (values.empty() ? "" : ", ") + one;
    }
    db->Psql("INSERT INTO waf_decisions (agent_id, app_id, method, uri, remote_addr, action, categories, "
             "match_detail, user_agent, event_time, recorded_at) VALUES " + values);
  }

  struct Reply {
    int status = 0;
    std::string body;
    json doc() const { return json::parse(body, nullptr, false); }
    // Keys in the order sent.
    nlohmann::ordered_json ordered() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  };
  Reply Get(const std::string& path, const std::string& jwt = "") {
    // The -g switch turns off curl's own handling of brackets and braces, so a query containing
    // them is sent as written.
    std::string cmd = "curl -s -g -o - -w ' %{http_code}' -H 'Authorization: Bearer " + (jwt.empty() ? token : jwt) +
                      "' '" + base + path + "'";
    auto out = quarn::testing::RunCommand(cmd).output;
    size_t sp = out.rfind(' ');
    // With no space in the output there is no status to read, so the status is 0 and the raw
    // output is kept as the body.
    if (sp == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
  }
  // Takes ordered_json because the plain json type sorts its keys, which would hide the order the
  // server sent.
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Uses projectID, so it is meaningful only after StartServer: P("/x") gives "/api/projects/",
  // the id, then "/x".
  std::string P(const std::string& rest) { return "/api/projects/" + projectID + rest; }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  static inline int made_ = 0;
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<agentserver::DecisionBroker> broker;  // set before StartServer for the live stream
  repository::CAKeyOptions caKeys;  // set before StartServer for issuing agent credentials
  std::shared_ptr<SecurityDataHandler> securityData;     // set before StartServer for its routes
  std::shared_ptr<agentserver::AgentCommands> commands;  // set before StartServer; none: nothing is sent
  // A stop request cannot be taken back, so each test has its own source.
  std::stop_source serverStop;
  std::unique_ptr<WebApp> webApp;
  std::unique_ptr<net::HttpServer> server;
  std::string base, token, userID, projectID, agentID;
};

}  // namespace quarn::api::testing
