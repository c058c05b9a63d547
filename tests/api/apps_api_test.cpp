// Protected apps through the API, with PostgreSQL as the oracle.
#include "api/projects_fixture.h"

namespace quarn::api::testing {
namespace {

// Requests go in over HTTP, and the checks then read the tables directly, so a correct-looking
// answer over a wrong row still fails. It also reaches fields that the app answer does not carry,
// such as fcgi_index.
class AppsAPITest : public ProjectsAPIFixture {
 protected:
  // EXPECT_EQ is needed because this returns a value: the ASSERT macros return nothing and compile
  // only in void functions. A refused creation is reported together with the body the server sent.
  std::string newApp(const std::string& body) {
    auto r = curl("POST", project("/apps"), body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc()["app"].value("id", "");
  }
  // host|port|upstream|doc root|index as stored; NULL shows as "-".
  std::string stored(const std::string& appID) {
    return psql("SELECT coalesce(listen_host, '-') || '|' || coalesce(listen_port::text, '-') || '|' || "
                "coalesce(upstream_url, '-') || '|' || fcgi_doc_root || '|' || fcgi_index FROM apps WHERE id = '" +
                appID + "'");
  }
};

TEST_F(AppsAPITest, CreateListGetDelete) {
  auto empty = curl("GET", project("/apps"));
  ASSERT_EQ(empty.status, 200);
  // A project without apps answers null here, not an empty array.
  EXPECT_EQ(empty.doc(), json({{"apps", nullptr}}));

  auto made = curl("POST", project("/apps"), R"({"name": "shop", "listen_host": "10.0.0.1", "upstream_url": "http://10.0.0.9:8080"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto app = made.doc()["app"];
  std::vector<std::string> keys;
  // The plain json type sorts its keys by name, so the raw body is parsed a second time with
  // ordered_json, which keeps the order in which the server wrote them.
  auto ordered = nlohmann::ordered_json::parse(made.body)["app"];
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "name", "listen_host", "listen_port", "upstream_url",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(app["listen_host"], "10.0.0.1") << "the answer shows the routing stored with it";
  // An unset port is still present as a key, with the value null.
  EXPECT_EQ(app["listen_port"], nullptr);
  std::string id = app["id"];
  // The creation body names no FastCGI settings: the document root is stored empty and the index
  // as index.php.
  EXPECT_EQ(stored(id), "10.0.0.1|-|http://10.0.0.9:8080||index.php");
  // Compared as text, so key order and spacing count. The port was never set and is left out of
  // the metadata altogether, not written as null.
  EXPECT_EQ(auditMetadata(projectID, "app.created"),
            R"({"name": "shop", "listen_host": "10.0.0.1", "upstream_url": "http://10.0.0.9:8080"})");

  auto got = curl("GET", project("/apps/" + id));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.doc()["app"]["upstream_url"], "http://10.0.0.9:8080");
  EXPECT_EQ(curl("GET", project("/apps")).doc()["apps"].size(), 1u);

  // A name taken, and a listen host taken: the second leaves no app behind.
  auto dup = curl("POST", project("/apps"), R"({"name": "shop"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.doc(), json({{"error", "An application with this name already exists in this project."}, {"code", "CONFLICT"}}));
  // The name is free this time, so only the listen host can cause the conflict.
  auto taken = curl("POST", project("/apps"), R"({"name": "other", "listen_host": "10.0.0.1"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.doc()["code"], "LISTEN_HOST_TAKEN");
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE project_id = '" + projectID + "' AND name = 'other'"), "0");

  // Another project's app is not found under this project, for every operation.
  auto other = newProject(user, "owner");
  // Written through the repository and placed in a second project created for the same user. The
  // requests below still use this fixture's project in the path, so the mismatch between app and
  // project is what gives the 404.
  repository::App theirs;
  theirs.ProjectID = other;
  theirs.Name = "theirs";
  auto foreign = repo->App.Create(ctx, theirs);
  ASSERT_TRUE(foreign);
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // PUT gets a well-formed body, so a 400 from the body checks cannot take the place of the
    // expected 404.
    auto r = curl(method, project("/apps/" + foreign->ID), std::string(method) == "PUT" ? R"({"name": "mine"})" : "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.doc()["error"], "app not found") << method;
  }

  // Deleting is for owners.
  auto member = newUser("member");
  // The user joins the project first, which makes the 403 a matter of role and not of missing
  // membership. The owner's delete must come after it: its 200 also shows that the refused attempt
  // left the app in place.
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, member.ID, "member"));
  EXPECT_EQ(curl("DELETE", project("/apps/" + id), "", member.Token).status, 403);
  auto deleted = curl("DELETE", project("/apps/" + id));
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.doc(), json({{"deleted", true}}));
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE id = '" + id + "'"), "0");
  // The row is already gone at this point, so the routing in the audit entry has to be a copy kept
  // from before the delete.
  EXPECT_EQ(auditMetadata(projectID, "app.deleted"),
            R"({"name": "shop", "listen_host": "10.0.0.1", "upstream_url": "http://10.0.0.9:8080"})");
}

// Twelve bad bodies go to one existing app by PUT, and six of them also by POST. Only after all of
// them are the row and the number of apps compared with the starting state, so a partial write by
// an earlier case still shows.
TEST_F(AppsAPITest, BodiesAreCheckedBeforeAnythingIsStored) {
  std::string id = newApp(R"({"name": "shop"})");
  // An empty code stands for an answer without one: type, length and range errors carry only the
  // text, while the routing checks add INVALID_HOST or INVALID_UPSTREAM.
  struct Case {
    std::string body;
    std::string error, code;
  } cases[] = {
      {R"({"name": "x"})", "name: must be at least 2 character(s)", ""},
      {R"({"name": 7})", "invalid body", ""},
      {R"({"listen_host": "localhost"})", "listen_host must be a valid IP address (e.g. 0.0.0.0, 127.0.0.1)",
       "INVALID_HOST"},
      {R"({"upstream_url": "ftp://files"})", "upstream_url must use http, https, unix:, or fcgi:", "INVALID_UPSTREAM"},
      {R"({"upstream_url": "unix:/var/run/docker.sock"})", "upstream_url must not name a system control socket",
       "INVALID_UPSTREAM"},
      {R"({"upstream_url": "http://unix:/run/../var/run/docker.sock:/"})",
       "upstream_url socket path must be an absolute, clean path of at most 107 bytes", "INVALID_UPSTREAM"},
      {R"({"upstream_url": "fcgi:unix:/tmp/php.sock"})", "upstream_url socket path must lie under /run, /var/run",
       "INVALID_UPSTREAM"},
      {R"({"fcgi_doc_root": "/srv/../etc"})", "fcgi_doc_root must be an absolute, clean path", "INVALID_UPSTREAM"},
      {R"({"fcgi_index": "../shell.php"})", "fcgi_index must be a plain file name", "INVALID_UPSTREAM"},
      {R"({"listen_port": 0})", "listenPort: must be >= 1", ""},
      {R"({"listen_port": 65536})", "listenPort: must be <= 65535", ""},
      {R"({"listen_port": "80"})", "invalid body", ""},
  };
  for (const auto& c : cases) {
    auto r = curl("PUT", project("/apps/" + id), c.body);
    EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
    EXPECT_EQ(r.doc()["error"], c.error) << c.body;
    EXPECT_EQ(r.doc().value("code", ""), c.code) << c.body;
    // This searches the whole body text, not just the keys, so the case with the value
    // "fcgi:unix:/tmp/php.sock" is skipped for POST as well.
    if (c.body.find("listen_port") != std::string::npos || c.body.find("fcgi") != std::string::npos) continue;
    // Creation needs a name, so one is spliced in after the opening brace: {"listen_host":
    // "localhost"} becomes {"name": "made", "listen_host": "localhost"}. Bodies that bring their
    // own name are sent unchanged, since the name is what is wrong with them.
    std::string createBody = c.body.find("\"name\"") != std::string::npos
                                 ? c.body
                                 : R"({"name": "made", )" + c.body.substr(1);
    auto made = curl("POST", project("/apps"), createBody);
    EXPECT_EQ(made.status, 400) << createBody;
    EXPECT_EQ(made.doc()["error"], c.error) << createBody;
  }
  EXPECT_EQ(stored(id), "-|-|-||index.php");
  // The one row is the app made at the start; no "made" app came out of the POSTs.
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE project_id = '" + projectID + "'"), "1");

  // The forms the agent reads are accepted.
  for (const char* ok : {"unix:/run/app.sock", "http://unix:/var/run/app/web.sock:/", "fcgi:unix:/run/app.sock",
                         "fcgi://10.0.0.5:9000?root=/srv/www&index=app.php", "https://10.0.0.9"}) {
    auto r = curl("PUT", project("/apps/" + id), json({{"upstream_url", ok}}).dump());
    EXPECT_EQ(r.status, 200) << ok << " " << r.body;
  }
}

// Each case fills all five columns of a fresh app, sends one body and compares the whole row, so a
// change to a column the body does not name fails too.
TEST_F(AppsAPITest, UpdateWritesOnlyWhatTheBodyNames) {
  // Must match the values given to SetInlineProxy and SetFCGIConfig in the loop; change them
  // together.
  const std::string kFull = "10.0.0.1|8080|http://10.0.0.9:80|/srv/www|app.php";
  // The cases fix what an empty string means for each column: listen_host and upstream_url become
  // NULL, fcgi_doc_root becomes empty and fcgi_index returns to index.php. A JSON null counts as
  // not named and changes nothing.
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({})", kFull},
      {R"({"name": "renamed"})", kFull},
      {R"({"listen_port": 9090})", "10.0.0.1|9090|http://10.0.0.9:80|/srv/www|app.php"},
      {R"({"upstream_url": "https://10.0.0.7"})", "10.0.0.1|8080|https://10.0.0.7|/srv/www|app.php"},
      {R"({"listen_host": "10.0.0.2"})", "10.0.0.2|8080|http://10.0.0.9:80|/srv/www|app.php"},
      {R"({"listen_host": ""})", "-|8080|http://10.0.0.9:80|/srv/www|app.php"},
      {R"({"upstream_url": ""})", "10.0.0.1|8080|-|/srv/www|app.php"},
      {R"({"listen_host": null, "upstream_url": null})", kFull},
      {R"({"fcgi_index": "main.php"})", "10.0.0.1|8080|http://10.0.0.9:80|/srv/www|main.php"},
      {R"({"fcgi_doc_root": "/var/www"})", "10.0.0.1|8080|http://10.0.0.9:80|/var/www|app.php"},
      {R"({"fcgi_index": ""})", "10.0.0.1|8080|http://10.0.0.9:80|/srv/www|index.php"},
      {R"({"fcgi_doc_root": ""})", "10.0.0.1|8080|http://10.0.0.9:80||app.php"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = newApp(json({{"name", "app-" + std::to_string(++n)}}).dump());
    // The starting values are set through the repository, so they do not depend on the PUT being
    // tested.
    ASSERT_TRUE(repo->App.SetInlineProxy(ctx, id, "10.0.0.1", 8080, "http://10.0.0.9:80"));
    ASSERT_TRUE(repo->App.SetFCGIConfig(ctx, id, "/srv/www", "app.php"));
    auto r = curl("PUT", project("/apps/" + id), c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(stored(id), c.want) << c.body;
    EXPECT_EQ(r.doc()["app"]["id"], id) << "the app as read again";
    // Free the listen host for the next case.
    ASSERT_TRUE(repo->App.Delete(ctx, id));
  }
  std::string id = newApp(R"({"name": "audited"})");
  ASSERT_EQ(curl("PUT", project("/apps/" + id), R"({"name": "audited-2", "listen_port": 8081})").status, 200);
  // The audit entry carries the name after the change, not the one the app had before.
  EXPECT_EQ(psql("SELECT target_name FROM agent_audit WHERE action = 'app.updated' AND target_id = '" + id + "'"),
            "audited-2");
  // The cases above left app.updated entries as well, so only the last line is compared. Without a
  // newline rfind gives npos, and npos + 1 wraps to 0, which takes the whole text. Unlike at
  // creation, the unset host and upstream appear here as empty strings.
  EXPECT_EQ(auditMetadata(projectID, "app.updated").substr(auditMetadata(projectID, "app.updated").rfind('\n') + 1),
            R"({"name": "audited-2", "listen_host": "", "listen_port": 8081, "upstream_url": ""})");
}

TEST_F(AppsAPITest, ChangesReachTheAgentsTheAppIsEnabledOn) {
  // The third agent never gets the app; its generation has to stay 0 through every step.
  std::string a1 = wafAgent("waf-1"), a2 = wafAgent("waf-2"), bystander = wafAgent("waf-3");
  std::string id = newApp(R"({"name": "shop"})");
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, a1, id, "block"));
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, a2, id, "monitor"));
  auto gens = [&] {
    return std::vector<int64_t>{generation(a1), generation(a2), generation(bystander)};
  };
  auto before = gens();
  // Assigning the app has already raised each of the two agents once.
  ASSERT_EQ(before, (std::vector<int64_t>{1, 1, 0}));

  // raised is the number of steps per agent, one for each group of settings the body names: listen
  // and upstream values form one group, the FastCGI values the other. The last body names both and
  // gives 2, while a rename gives 0.
  struct Case {
    const char* body;
    int64_t raised;
  } cases[] = {
      {R"({"name": "shop-2"})", 0},
      {R"({"listen_port": 8443})", 1},
      {R"({"fcgi_index": "app.php"})", 1},
      {R"({"upstream_url": "http://10.0.0.9", "fcgi_doc_root": "/srv"})", 2},
  };
  size_t pushes = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(curl("PUT", project("/apps/" + id), c.body).status, 200) << c.body;
    auto now = gens();
    // Both agents move from 1 to 1, 2, 3 and then 5, whatever their mode, block or monitor.
    EXPECT_EQ(now, (std::vector<int64_t>{before[0] + c.raised, before[1] + c.raised, 0})) << c.body;
    before = now;
    // Pushes follow the raises and not the number of agents: 0 + 1 + 1 + 2 = 4, although two
    // agents are affected each time.
    pushes += static_cast<size_t>(c.raised);
  }
  EXPECT_EQ(commands->WaitForPushes(pushes).size(), pushes);

  // The deleted app leaves its agents' bundles: both are raised and the project pushed.
  ASSERT_EQ(curl("DELETE", project("/apps/" + id)).status, 200);
  EXPECT_EQ(gens(), (std::vector<int64_t>{before[0] + 1, before[1] + 1, 0}));
  auto all = commands->WaitForPushes(pushes + 1);
  // Has to be an ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(all.size(), pushes + 1);
  EXPECT_EQ(all.back(), projectID);
}

}  // namespace
}  // namespace quarn::api::testing
