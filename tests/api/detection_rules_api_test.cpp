// The rules API served by the web application on a loopback port over the test cluster, driven
// with curl: the create checks in their order, seeding on the first list, what built-in rules
// refuse, and the audit trail of the writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "api_fixture.h"
#include "net/http_server.h"
#include "repository/repository.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::api {
namespace {

using nlohmann::json;

// The tests start the whole web application on a loopback port, with a repository over a real
// PostgreSQL database, and send it requests through curl. Each case gets its own user, project and
// four hosts, and signs in with a token made from the secret below. Requests name hosts by short
// names, which are swapped for the real ids just before sending. Replies are compared as JSON, and
// at the end of each case the audit table is read directly to show which requests left a trace and
// which did not.
constexpr const char* kSecret = "detection-rules-secret";

// The database is static and serves all cases of the suite, while repository, application and
// server are built anew for each case.
class RulesAPI : public ::testing::Test {
 protected:
  // Each stage needs the one before it: the repository feeds the application, the application
  // gives the server its options and handler, and only then are the rows for the case created. A
  // failed ASSERT leaves the later members empty, which TearDown allows for.
  void SetUp() override {
    QUARN_REQUIRE_PG(db, "rulesapi");
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);

    WebAppInputs in;
    in.config = testing::DefaultConfig(kSecret);
    // A case sends many requests in quick succession from one address, and a limiter could answer
    // some of them in place of the rules API.
    in.config.Server.RateLimitEnabled = false;
    in.repo = NewStorage(repo);
    in.workers = 2;
    in.requestLog = [](std::string_view) {};
    auto app = NewWebApp(std::move(in));
    ASSERT_TRUE(app) << app.error().message;
    webApp = std::move(*app);
    auto options = webApp->ServerOptions();
    options.threads = 1;
    server = std::make_unique<net::HttpServer>(options, webApp->Handler());
    // Port 0 lets the system choose a free port, so the base URL can only be put together after
    // listening.
    ASSERT_TRUE(server->ListenTCP("127.0.0.1:0"));
    server->Start();
    base = "http://" + server->BoundAddress(0);

    // The process id and a counter that runs on across cases keep the address unique in the shared
    // database. The first case gets a name ending in -1 and the next one in -2; the project slug
    // and host names use the same counter.
    std::string email = "rules-" + std::to_string(::getpid()) + "-" + std::to_string(++made_) + "@example.test";
    auto owner = repo->User.CreateWithRole(ctx, email, "-", "Owner", "user");
    ASSERT_TRUE(owner) << owner.error().message;
    userID = owner->ID;
    auto project = repo->Project.Create(ctx, owner->ID, "Shop", "shop-" + std::to_string(made_), "");
    ASSERT_TRUE(project) << project.error().message;
    projectID = project->ID;
    ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, userID, "member"));
    // The token must be signed with the secret given to the application's configuration, or the
    // requests would be refused before reaching the rules.
    token = *SignJWT(userID, email, "user", kSecret, 1);
    rules = "/api/projects/" + projectID + "/host/trace/rules";
    // rules belong to a host of the project: the hosts the cases name by these short names
    for (const char* name : {"h", "web-1", "web-2", "db-1"}) {
      auto host = repo->Host.Create(ctx, userID, projectID, std::string(name) + "-" + std::to_string(made_));
      ASSERT_TRUE(host) << host.error().message;
      // Cases look up the id by the short name, though the stored name carries the counter, as in
      // web-1-2 for the second case.
      hosts[name] = host->Record.ID;
    }
  }
  // A path or body with the short host names replaced by the hosts' ids.
  std::string withHosts(std::string text) const {
    for (const auto& [name, id] : hosts) {
      // A host is named in two forms, as a query parameter and as a JSON member, and both are
      // replaced in the same pass.
      for (const auto& [from, to] : {std::pair{"host_id=" + name, "host_id=" + id},
                                     std::pair{"\"host_id\":\"" + name + "\"", "\"host_id\":\"" + id + "\""}}) {
        // The search goes on behind the inserted id, so the replacement itself is not scanned
        // again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          // The match must end where the value ends. Thus host_id=web-1 is replaced before & or at
          // the end of the text, but left alone inside host_id=web-10.
          bool whole = at + from.size() == text.size() || text[at + from.size()] == '&' || text[at + from.size()] == ',' ||
                       text[at + from.size()] == '}';
          if (whole) text.replace(at, from.size(), to);
        }
      }
    }
    return text;
  }
  void TearDown() override {
    // The server stops before the repository closes, so that no request is still running on a
    // closed one. The null checks cover a SetUp that ended early.
    if (server) server->Stop();
    if (repo) repo->Close();
  }
  // The database is dropped once, after the last case, because the cases share it.
  static void TearDownTestSuite() { db.reset(); }

  using Reply = testing::CurlReply;
  // Short host names are replaced in path and body alike. The User-Agent set here is the one
  // auditActions filters on.
  Reply curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::Curl(method, base + withHosts(path),
                         "-H 'Authorization: Bearer " + token + "' -H 'User-Agent: rules-test/1'", withHosts(body),
                         bodies.str());
  }
  // Returns the audited writes of this case as action:name pairs, oldest first, with the id
  // breaking ties between equal times. Since the filter includes user, project and user agent, an
  // entry recorded with a wrong value in one of them would be missing from the result.
  std::string auditActions() {
    return db->Psql("SELECT string_agg(action || ':' || target_name, ',' ORDER BY created_at, id) FROM agent_audit "
                    "WHERE project_id = '" + projectID + "' AND target_type = 'trace_detection_rule' AND actor_user_id = '" +
                    userID + "' AND user_agent = 'rules-test/1'");
  }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  // Being static, the count does not start over with each case, which keeps the names made from it
  // distinct.
  static inline int made_ = 0;
  quarn::testing::TempDir bodies{"rulesapi-body"};
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::unique_ptr<WebApp> webApp;
  std::unique_ptr<net::HttpServer> server;
  std::string base, token, userID, projectID, rules;
  std::map<std::string, std::string> hosts;
};

// Many of the bodies break several rules at once, and the expected error tells which check runs
// first.
TEST_F(RulesAPI, CreateChecksInOrder) {
  // This is a bare JSON member without braces, so it can be appended to an object left open.
  const std::string cond = R"("conditions":[{"field":"comm","op":"eq","value":"nc"}])";
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: created
  };
  // Required fields are checked before values: a bogus action without conditions is told about the
  // conditions. Next come the action, the severity and the empty condition list, so the downgrade
  // with severity 0 gets as far as the conditions, 0 being a valid level. The range also holds for
  // "tag", which needs no severity, and 9999999999 is refused because it does not fit a 32-bit
  // priority.
  const std::vector<Case> cases = {
      {"{not json", 400, "invalid body"},
      {R"({"host_id": 7})", 400, "invalid body"},
      {R"({"name":"x","action":"bogus","severity_override":9})", 400, "hostID: is required"},
      {R"({"host_id":"h","action":"bogus","conditions":[]})", 400, "name: is required"},
      {R"({"host_id":"h","name":"x","conditions":null})", 400, "action: is required"},
      {R"({"host_id":"h","name":"x","action":"bogus"})", 400, "conditions: is required"},
      {R"({"host_id":"h","name":"x","action":"bogus","conditions":[],"severity_override":9})", 400,
       "action must be one of: suppress, escalate, downgrade, tag"},
      {R"({"host_id":"h","name":"x","action":"escalate","conditions":[]})", 400,
       "severity_override is required for escalate/downgrade actions"},
      {R"({"host_id":"h","name":"x","action":"tag","conditions":[],"severity_override":-1})", 400,
       "severity_override must be between 0 (info) and 4 (critical)"},
      {R"({"host_id":"h","name":"x","action":"escalate","conditions":[],"severity_override":5})", 400,
       "severity_override must be between 0 (info) and 4 (critical)"},
      {R"({"host_id":"h","name":"x","action":"downgrade","conditions":[],"severity_override":0})", 400,
       "at least one condition is required"},
      {R"({"host_id":"h","name":"x","action":"tag","priority":9999999999,)" + cond + "}", 400,
       "priority must be between -2147483648 and 2147483647"},
      {R"({"host_id":"h","name":"  spaced  ","description":" d ","action":"tag",)" + cond + "}", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = curl("POST", rules, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.doc(), (json{{"error", c.error}}));
      // Only the last row, the one that is created, goes on to the checks below.
      continue;
    }
    auto d = r.doc();
    EXPECT_EQ(d["name"], "spaced");
    EXPECT_EQ(d["description"], "d");
    // The request sent neither enabled, priority nor tags, so these are the defaults.
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["built_in"], false);
    EXPECT_EQ(d["priority"], 100);
    EXPECT_EQ(d["tags"], json::array());
    EXPECT_EQ(d["severity_override"], nullptr);
    EXPECT_EQ(d["last_hit_at"], nullptr);
    EXPECT_EQ(d["project_id"], projectID);
    // The fragment is cut behind its opening bracket and the bracket put back, which leaves just
    // the array.
    EXPECT_EQ(d["conditions"], json::parse("[" + cond.substr(cond.find('[') + 1)));
  }
  // One entry for thirteen requests: refused ones are not audited, and the name is recorded
  // trimmed.
  EXPECT_EQ(auditActions(), "trace.rule_created:spaced");
}

// Built-in rules can be switched on and off but keep their content and cannot be removed. The case
// also shows that a rule is only reached through the host it belongs to.
TEST_F(RulesAPI, FirstListSeedsTheBuiltinsWhichRefuseChangeAndDeletion) {
  EXPECT_EQ(curl("GET", rules).doc(), (json{{"error", "host_id query param required"}}));
  auto first = curl("GET", rules + "?host_id=web-1");
  ASSERT_EQ(first.status, 200) << first.body;
  auto list = first.doc();
  // The checks below index into the list, so a wrong count has to end the case here.
  ASSERT_EQ(list["total"], 30);
  ASSERT_EQ(list["rules"].size(), 30u);
  EXPECT_EQ(list["rules"][0]["name"], "Suppress Docker container init setuid");
  auto again = curl("GET", rules + "?host_id=web-1").doc();
  EXPECT_EQ(again["rules"], list["rules"]);  // the same rows, not a second seeding

  std::string id = list["rules"][0]["id"];
  std::string one = rules + "/" + id + "?host_id=web-1";
  // The update is accepted, yet only `enabled` takes effect. Name, action and even the empty
  // condition list, which would be refused for an own rule, are ignored.
  auto upd = curl("PUT", one, R"({"name":"renamed","action":"tag","enabled":false,"conditions":[]})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.doc()["name"], "Suppress Docker container init setuid");
  EXPECT_EQ(upd.doc()["action"], "suppress");
  EXPECT_EQ(upd.doc()["conditions"], list["rules"][0]["conditions"]);
  EXPECT_EQ(upd.doc()["enabled"], false);

  // Toggling takes no body and inverts the stored value, so the false left by the update becomes
  // true.
  auto toggled = curl("POST", rules + "/" + id + "/toggle?host_id=web-1");
  EXPECT_EQ(toggled.status, 200);
  EXPECT_EQ(toggled.doc(), (json{{"ok", true}, {"enabled", true}}));

  auto del = curl("DELETE", one);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.doc(), (json{{"error", "built-in rules cannot be deleted; disable them instead"}, {"code", "BUILTIN_RULE"}}));
  // The refused deletion left all 30 rules in place.
  EXPECT_EQ(curl("GET", rules + "?host_id=web-1").doc()["total"], 30);

  // a host of another project names nothing here
  auto stranger = repo->User.CreateWithRole(ctx, "rules-stranger-" + std::to_string(::getpid()) + "@example.test", "-",
                                            "S", "user");
  ASSERT_TRUE(stranger);
  auto theirs = repo->Project.Create(ctx, stranger->ID, "Theirs", "theirs-" + std::to_string(made_), "");
  ASSERT_TRUE(theirs);
  // This host really exists, so the 404s below come from its belonging to another project, not
  // from an unknown id.
  auto foreign = repo->Host.Create(ctx, stranger->ID, theirs->ID, "their-host");
  ASSERT_TRUE(foreign);
  const std::string foreignHost = foreign->Record.ID;
  struct Miss {
    std::string method, path;
    int status;
    std::string error;
  };
  // web-2 is a host of this project but the rule belongs to web-1, so the rule is what is not
  // found. With the foreign host the host itself is reported, which shows that it is checked
  // before the rule. A malformed rule id counts as not found rather than as a server error.
  for (const auto& m : std::vector<Miss>{{"PUT", rules + "/" + id, 400, "host_id query param required"},
                                         {"PUT", rules + "/" + id + "?host_id=web-2", 404, "rule not found"},
                                         {"POST", rules + "/" + id + "/toggle?host_id=web-2", 404, "rule not found"},
                                         {"DELETE", rules + "/not-a-uuid?host_id=web-1", 404, "rule not found"},
                                         {"GET", rules + "?host_id=" + foreignHost, 404, "host not found"},
                                         {"PUT", rules + "/" + id + "?host_id=" + foreignHost, 404, "host not found"}}) {
    SCOPED_TRACE(m.method + " " + m.path);
    // PUT gets an empty object, which is valid JSON, so the failure cannot come from parsing the
    // body.
    auto r = curl(m.method, m.path, m.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.doc(), (json{{"error", m.error}}));
  }
  // Only the update and the toggle are recorded; the seeding, the refused deletion and the misses
  // add nothing.
  EXPECT_EQ(auditActions(),
            "trace.rule_updated:Suppress Docker container init setuid,trace.rule_toggled:Suppress Docker container init setuid");
}

// Follows one rule of the user from creation through refused and partial updates to its deletion.
TEST_F(RulesAPI, OwnRulesChangeInPartsAndGo) {
  auto created = curl("POST", rules,
                      R"({"host_id":"db-1","name":"mine","action":"escalate","severity_override":3,"priority":7,)"
                      R"("tags":["a"],"conditions":[{"field":"addr_family","op":"eq","value":33}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.doc()["id"];
  std::string one = rules + "/" + id + "?host_id=db-1";

  // A value of the wrong type fails while the body is read and gives the general message, not one
  // about the priority.
  auto bad = curl("PUT", one, R"({"priority":"high"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.doc(), (json{{"error", "invalid body"}}));
  // the rule an update would leave must pass what creation demands: an empty condition list
  // would match (and so suppress or rewrite) every event of the host
  std::string stored = curl("GET", rules + "?host_id=db-1").body;
  struct Refused {
    std::string body, error;
  };
  // Each body changes only a part, yet the rule is judged as it would be afterwards. The third one
  // pairs a valid description with a bad severity, to show that nothing is saved from a refused
  // update.
  for (const auto& r : std::vector<Refused>{
           {R"({"conditions":[]})", "at least one condition is required"},
           {R"({"severity_override":9})", "severity_override must be between 0 (info) and 4 (critical)"},
           {R"({"severity_override":-1,"description":"x"})", "severity_override must be between 0 (info) and 4 (critical)"},
           {R"({"action":"bogus"})", "action must be one of: suppress, escalate, downgrade, tag"},
           {R"({"priority":9999999999})", "priority must be between -2147483648 and 2147483647"},
       }) {
    SCOPED_TRACE(r.body);
    auto got = curl("PUT", one, r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.doc(), (json{{"error", r.error}}));
  }
  // The list is compared byte for byte with the one read before, so a partly applied update would
  // show.
  EXPECT_EQ(curl("GET", rules + "?host_id=db-1").body, stored);

  // absent and null keys keep what is stored
  auto upd = curl("PUT", one, R"({"description":"  why ","severity_override":4,"tags":[],"name":null})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  auto d = upd.doc();
  EXPECT_EQ(d["name"], "mine");
  EXPECT_EQ(d["description"], "why");
  EXPECT_EQ(d["severity_override"], 4);
  EXPECT_EQ(d["priority"], 7);
  // The empty list is a value and clears the stored tag "a", whereas the null name sent along with
  // it changed nothing.
  EXPECT_EQ(d["tags"], json::array());
  EXPECT_EQ(d["conditions"], json::parse(R"([{"field":"addr_family","op":"eq","value":33}])"));

  // The rule was created without `enabled` and so started as true; one toggle turns it off.
  EXPECT_EQ(curl("POST", rules + "/" + id + "/toggle?host_id=db-1").doc(), (json{{"ok", true}, {"enabled", false}}));
  auto del = curl("DELETE", one);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.doc(), (json{{"ok", true}}));
  // Deleting again finds no rule, so a repeated request gets 404 instead of a second success.
  EXPECT_EQ(curl("DELETE", one).status, 404);
  // Four writes, four entries in order; the refused updates and the second deletion are absent.
  EXPECT_EQ(auditActions(), "trace.rule_created:mine,trace.rule_updated:mine,trace.rule_toggled:mine,trace.rule_deleted:mine");
}

}  // namespace
}  // namespace quarn::api
