// Projects and their rules documents through the API, with PostgreSQL as the oracle.
#include <regex>

#include "api/projects_fixture.h"
#include "api/secret_mask.h"
#include "engine/rules/rules_document.h"

namespace quarn::api::testing {
namespace {

// Adds two readers of a project's stored configuration row to the API fixture. The tests send
// requests with curl and then look at the database through psql, so what a save really left behind
// is checked apart from what the API reports, which matters most where the API masks values.
class ProjectsAPITest : public ProjectsAPIFixture {
 protected:
  // Joins the document, sensitivity and rule directory into one text for searching and failure
  // messages. The coalesce is needed because concatenating a NULL in SQL makes the whole result
  // NULL, which would hide the other two columns.
  std::string configOf(const std::string& project) {
    return psql("SELECT coalesce(rules_json::text, '<none>') || '|' || sensitivity || '|' || crs_dir "
                "FROM project_configs WHERE project_id = '" + project + "'");
  }
  // Whether the stored document equals doc, as PostgreSQL compares documents.
  bool storedEquals(const std::string& project, const std::string& doc) {
    std::string quoted;
    // Doubles each apostrophe, so it's becomes it''s and the SQL literal does not end early.
    for (char ch : doc) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    // The jsonb comparison ignores key order and spacing and compares numbers by value, so 1.50
    // equals 1.5. A NULL document or a missing row yields something other than "t" and so counts
    // as not equal.
    return psql("SELECT rules_json = '" + quoted + "'::jsonb FROM project_configs WHERE project_id = '" + project +
                "'") == "t";
  }
};

TEST_F(ProjectsAPITest, CreateReadRenameDelete) {
  auto made = curl("POST", "/api/projects", R"({"name": "Storefront", "description": "the shop"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto p = made.doc();
  std::string id = p["id"];
  // regex_match must cover the whole string, so a longer code or one with uppercase hex digits
  // fails.
  EXPECT_TRUE(std::regex_match(p["code"].get<std::string>(), std::regex("PRJ-[0-9a-f]{32}"))) << p;
  EXPECT_EQ(p["name"], "Storefront");
  EXPECT_EQ(p["description"], "the shop");
  // Fractional seconds may be absent, but the trailing Z may not: an offset such as +00:00 would
  // fail.
  EXPECT_TRUE(std::regex_match(p["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << p;
  EXPECT_FALSE(p.contains("user_id"));
  EXPECT_FALSE(p.contains("updated_at"));
  EXPECT_EQ(psql("SELECT role FROM project_members WHERE project_id = '" + id + "' AND user_id = '" + user.ID + "'"),
            "owner");
  // Creating a project also writes its configuration row. The expected document comes from the
  // engine itself, so a change to the defaults needs no edit here.
  EXPECT_TRUE(storedEquals(id, engine::DefaultRulesJSON()));
  EXPECT_EQ(psql("SELECT sensitivity || '|' || crs_dir FROM project_configs WHERE project_id = '" + id + "'"),
            "2|security-data/crs");
  EXPECT_NE(auditMetadata(id, "project.created").find(R"("description": "the shop")"), std::string::npos);

  auto got = curl("GET", "/api/projects/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // Compares whole documents, so reading a project must return exactly the fields that creating it
  // did, without the two ruled out above.
  EXPECT_EQ(got.doc(), p);

  // A member who did not create the project renames it; a viewer may not.
  auto member = newUser("member");
  auto viewer = newUser("viewer");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, id, member.ID, "member"));
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, id, viewer.ID, "viewer"));
  EXPECT_EQ(curl("PUT", "/api/projects/" + id, R"({"name": "Renamed"})", viewer.Token).status, 403);
  auto renamed = curl("PUT", "/api/projects/" + id, R"({"name": "Renamed", "description": "new"})", member.Token);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.doc(), json({{"ok", true}}));
  EXPECT_EQ(psql("SELECT name || '|' || description FROM projects WHERE id = '" + id + "'"), "Renamed|new");

  // Each body goes to both the update and the create route, which must refuse it with the same
  // text. A missing name and an empty one give the same error, while a name of the wrong type or a
  // body that is not an object fails earlier as an invalid body.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name": ""})", "name: is required"},
           {R"({"description": "x"})", "name: is required"},
           {R"({"name": 5})", "invalid body"},
           {"[1]", "invalid body"}}) {
    auto bad = curl("PUT", "/api/projects/" + id, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.doc()["error"], want) << body;
    auto badCreate = curl("POST", "/api/projects", body);
    EXPECT_EQ(badCreate.status, 400) << body;
    EXPECT_EQ(badCreate.doc()["error"], want) << body;
  }

  // Only an owner deletes, whoever created the project.
  EXPECT_EQ(curl("DELETE", "/api/projects/" + id, "", member.Token).status, 403);
  // The member's token was issued before this promotion and is reused for the delete, so the role
  // has to be looked up per request and not carried in the token.
  ASSERT_TRUE(repo->ProjectMember.UpdateRole(ctx, id, member.ID, "owner"));
  auto deleted = curl("DELETE", "/api/projects/" + id, "", member.Token);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(psql("SELECT count(*) FROM projects WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(curl("GET", "/api/projects/" + id).status, 403) << "no membership left to pass the role check";
}

TEST_F(ProjectsAPITest, ListPagesTheCallersProjects) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(curl("POST", "/api/projects", R"({"name": "P"})").status, 201);
  // A user without projects gets an empty array and a total of 0, not a null or a refusal.
  auto stranger = newUser("stranger");
  auto none = curl("GET", "/api/projects", "", stranger.Token);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.doc(), json({{"projects", json::array()}, {"total", 0}}));

  // A limit of 0 or one that is not a number acts as if none was given, and a negative offset
  // starts at the beginning, but a limit of -1 or 101 is refused. With 4 projects, an offset of 3
  // leaves 1 to list even though the limit is 2.
  struct Case {
    std::string query;
    int status;
    size_t listed;  // or the error text below
    std::string error;
  } cases[] = {
      {"", 200, 4, ""},  // three made here and the fixture's own
      {"?limit=0", 200, 4, ""},
      {"?limit=2", 200, 2, ""},
      {"?limit=2&offset=3", 200, 1, ""},
      {"?offset=-5", 200, 4, ""},
      {"?limit=abc", 200, 4, ""},
      {"?limit=101", 400, 0, "limit: must be <= 100"},
      {"?limit=-1", 400, 0, "limit: must be >= 1"},
  };
  for (const auto& c : cases) {
    auto r = curl("GET", "/api/projects" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.doc()["error"], c.error) << c.query;
      continue;
    }
    EXPECT_EQ(r.doc()["projects"].size(), c.listed) << c.query;
    // The total counts every project of the caller, not the page: still 4 when only 1 is listed.
    EXPECT_EQ(r.doc()["total"], 4) << c.query;
  }
  // The fixture's project is older than the three made here, so a single-item page has to hold one
  // of those.
  auto page = curl("GET", "/api/projects?limit=1").doc();
  EXPECT_EQ(page["projects"][0]["name"], "P") << "newest first";
}

TEST_F(ProjectsAPITest, ConfigSavesAsSentAndKeepsTheLastGoodDocument) {
  // The fixture's project was stored without a configuration.
  EXPECT_EQ(curl("GET", project("")).status, 200);
  // The project itself was readable just above, so this 404 is about the absent configuration and
  // not about access.
  auto missing = curl("GET", project("/config"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.doc()["error"], "config not found");

  // The rows run in order against one stored configuration. A save replaces it whole: after
  // sensitivity 3 is stored, the next row omits it and gets 2, not 3. A sensitivity of 0 is also
  // stored as 2, and a null document as an empty object. The refused rows all repeat what the
  // fourth row stored, since a refusal must leave it untouched.
  struct Case {
    std::string body;
    int status;
    std::string stored;  // the document and sensitivity afterwards
    int64_t sensitivity;
    std::string error;
  } cases[] = {
      {R"({"sensitivity": 0})", 200, "{}", 2, ""},
      {R"({"rules_json": {"thresholds": {"block": 90, "log": 40}}, "sensitivity": 3})", 200,
       R"({"thresholds": {"block": 90, "log": 40}})", 3, ""},
      {R"({"rules_json": null})", 200, "{}", 2, ""},
      {R"({"rules_json": {"z": 1.50, "a": [1, 2]}, "sensitivity": 1})", 200, R"({"z": 1.50, "a": [1, 2]})", 1, ""},
      {R"({"sensitivity": 4})", 400, R"({"z": 1.50, "a": [1, 2]})", 1, "sensitivity: must be <= 3"},
      {R"({"sensitivity": -1})", 400, R"({"z": 1.50, "a": [1, 2]})", 1, "sensitivity: must be >= 0"},
      {R"({"sensitivity": 2.5})", 400, R"({"z": 1.50, "a": [1, 2]})", 1, "invalid body"},
      {R"({"rules_json": {"thresholds": {"block": "high"}}})", 400, R"({"z": 1.50, "a": [1, 2]})", 1, ""},
      {R"({"rules_json": [1]})", 400, R"({"z": 1.50, "a": [1, 2]})", 1, ""},
      {"not json", 400, R"({"z": 1.50, "a": [1, 2]})", 1, "invalid body"},
  };
  for (const auto& c : cases) {
    auto r = curl("PUT", project("/config"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // Rows without an error text, among them two refusals, are still checked for status and stored
    // state.
    if (!c.error.empty()) {
      EXPECT_EQ(r.doc()["error"], c.error) << c.body;
    }
    EXPECT_TRUE(storedEquals(projectID, c.stored)) << c.body << " left " << configOf(projectID);
    EXPECT_EQ(psql("SELECT sensitivity FROM project_configs WHERE project_id = '" + projectID + "'"),
              std::to_string(c.sensitivity))
        << c.body;
  }
  auto read = curl("GET", project("/config"));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.doc(), json::parse(R"({"rules_json": {"z": 1.50, "a": [1, 2]}, "sensitivity": 1})"));
  // The comparison above treats 1.50 and 1.5 as equal, so only the raw body shows that the
  // trailing zero survived.
  EXPECT_NE(read.body.find("1.50"), std::string::npos) << "numbers as stored: " << read.body;
}

// Every secret a rules document can hold.
const std::string kSecretDoc =
    R"({"challenge": {"enabled": true, "type": "turnstile", "site_key": "public-site", "secret_key": "ts-secret-1"},)"
    R"( "path_exceptions": [{"path": "/pay", "response_decrypt_aes": ")" + std::string(64, 'a') +
    R"(", "field_rules": [{"field": "card", "action": "encrypt_aes", "aes_key": ")" + std::string(64, 'b') +
    R"("}], "response_field_rules": [{"field": "token", "action": "decrypt_aes", "aes_key": ")" +
    std::string(64, 'c') + R"("}]}]})";

TEST_F(ProjectsAPITest, SecretsNeverLeaveAndSurviveARoundTrip) {
  // Must list every secret in kSecretDoc. Each long key repeats a different letter, so a failure
  // tells which one leaked or was lost.
  const std::vector<std::string> secrets = {"ts-secret-1", std::string(64, 'a'), std::string(64, 'b'),
                                            std::string(64, 'c')};
  auto saved = curl("PUT", project("/config"), R"({"rules_json": )" + kSecretDoc + R"(, "sensitivity": 2})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  auto read = curl("GET", project("/config"));
  ASSERT_EQ(read.status, 200);
  // Searches the raw body, which catches a secret under any field, not just those checked below.
  for (const auto& s : secrets) EXPECT_EQ(read.body.find(s), std::string::npos) << s << " in " << read.body;
  auto doc = read.doc();
  EXPECT_EQ(doc["rules_json"]["challenge"]["secret_key"], kSecretMask);
  EXPECT_EQ(doc["rules_json"]["challenge"]["site_key"], "public-site");
  EXPECT_EQ(doc["rules_json"]["path_exceptions"][0]["field_rules"][0]["aes_key"], kSecretMask);
  for (const auto& s : secrets) {
    EXPECT_EQ(auditMetadata(projectID, "waf.config_saved").find(s), std::string::npos) << s << " in the audit";
  }

  // The editor sends back what it read, with one setting changed: the secrets stay.
  doc["rules_json"]["challenge"]["site_key"] = "public-site-2";
  // The document sent here holds masks where the secrets were, so the save has to put the stored
  // values back. The changed site key proves that the save took effect and was not simply skipped.
  auto back = curl("PUT", project("/config"), json({{"rules_json", doc["rules_json"]}, {"sensitivity", 3}}).dump());
  ASSERT_EQ(back.status, 200) << back.body;
  std::string stored = configOf(projectID);
  for (const auto& s : secrets) EXPECT_NE(stored.find(s), std::string::npos) << s << " lost: " << stored;
  EXPECT_NE(stored.find("public-site-2"), std::string::npos);

  // A new key replaces the stored one; a mask with nothing stored behind it is refused.
  doc["rules_json"]["challenge"]["secret_key"] = "ts-secret-2";
  // The AES keys are still masked in this document, so one save mixes a new secret with kept ones.
  ASSERT_EQ(curl("PUT", project("/config"), json({{"rules_json", doc["rules_json"]}}).dump()).status, 200);
  EXPECT_EQ(psql("SELECT rules_json->'challenge'->>'secret_key' FROM project_configs WHERE project_id = '" +
                 projectID + "'"),
            "ts-secret-2");
  // Masks are matched to stored secrets by path, not by array position alone: entry 0 still exists
  // in the database, but under /pay, so nothing is found for /elsewhere.
  doc["rules_json"]["path_exceptions"][0]["path"] = "/elsewhere";
  auto refused = curl("PUT", project("/config"), json({{"rules_json", doc["rules_json"]}}).dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.doc()["error"], "path_exceptions[0].field_rules[0].aes_key: masked secret has no stored value to keep");
  // The space after the colon matters, because the search runs on the text PostgreSQL prints for
  // jsonb.
  EXPECT_NE(configOf(projectID).find("\"path\": \"/pay\""), std::string::npos) << "nothing stored";
}

TEST_F(ProjectsAPITest, SavedDocumentReachesTheProjectsWAFAgents) {
  std::string waf1 = wafAgent("waf-1"), waf2 = wafAgent("waf-2");
  // A host agent in the same project serves as the control: its generation must stay at 0 while
  // those of the WAF agents rise.
  auto host = repo->EBPF.RegisterAgentKind(ctx, user.ID, projectID, "host-1", "", "host");
  ASSERT_TRUE(host);
  ASSERT_EQ(curl("PUT", project("/config"), R"({"rules_json": {}})").status, 200);
  EXPECT_EQ(generation(waf1), 1);
  EXPECT_EQ(generation(waf2), 1);
  EXPECT_EQ(generation(host->ID), 0) << "only WAF agents serve the document";
  ASSERT_EQ(curl("PUT", project("/config"), R"({"rules_json": {"thresholds": {"block": 99}}})").status, 200);
  EXPECT_EQ(generation(waf1), 2);
  // Two accepted saves give two pushes, each carrying the project's id and not an agent's.
  EXPECT_EQ(commands->WaitForPushes(2), (std::vector<std::string>{projectID, projectID}));

  // A refused document raises nothing.
  ASSERT_EQ(curl("PUT", project("/config"), R"({"rules_json": {"thresholds": {"block": "x"}}})").status, 400);
  EXPECT_EQ(generation(waf1), 2);
}

}  // namespace
}  // namespace quarn::api::testing
