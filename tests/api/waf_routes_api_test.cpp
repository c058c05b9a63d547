// WAF agents over HTTP with curl against the web application and the test cluster: the bundle
// pull and its entity tag, the decision ingest, an agent's routes (validation, roll-back of a
// half-made route, partial updates, deletion) and app-to-agent assignments.
#include <sstream>

#include "api/waf_routes_fixture.h"
#include "common/unicode.h"

namespace quarn::api::testing {
namespace {

// Adds the agent's side of the conversation to the route fixture: pull and ingest identify
// themselves by host key and agent name instead of a user's token, while createRoute and routes go
// through the project API as a user. Tests change state through one side or the repository, then
// check the other side, the agent's generation, the pushes and the audit entries.
class WAFRoutesAPI : public WAFRoutesFixture {
 protected:
  struct Pulled {
    int status = 0;
    std::string body, etag, cacheControl;
  };
  // GET /api/internal/waf/bundle with the agent's host key; ifNoneMatch is sent as written.
  Pulled pull(const std::string& ifNoneMatch = "") {
    // The counter gives each pull its own header file, so a pull cannot read headers left by an
    // earlier one.
    std::string headers = bodies.str() + "/headers-" + std::to_string(++pulls_);
    std::string extra = "-D '" + headers + "' -H 'X-Quarn-Host-Key: " + hostKey + "' -H 'X-Quarn-Agent-Name: " +
                        agentName() + "'";
    // The header stands in single quotes, so a tag may contain double quotes but no single quote.
    if (!ifNoneMatch.empty()) extra += " -H 'If-None-Match: " + ifNoneMatch + "'";
    auto r = curl("GET", "/api/internal/waf/bundle", "", "-", extra);
    Pulled p{r.status, r.body, "", ""};
    std::istringstream lines(quarn::testing::ReadFile(headers));
    for (std::string line; std::getline(lines, line);) {
      // HTTP header lines end in CRLF and getline removes just the LF; a carriage return left here
      // would remain in blank lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // Skips the status line and the blank line that ends the headers, neither of which is a name
      // and value pair.
      if (colon == std::string::npos) continue;
      // Header names are case-insensitive, so they are lowercased before comparing. The split is
      // at the first colon, which leaves later colons in the value.
      auto name = common::ToLowerASCII(line.substr(0, colon));
      auto value = std::string(common::TrimSpace(line.substr(colon + 1)));
      if (name == "etag") p.etag = value;
      if (name == "cache-control") p.cacheControl = value;
    }
    return p;
  }
  Reply ingest(const std::string& body) {
    return curl("POST", "/api/internal/waf/ingest", body, "-",
                "-H 'X-Quarn-Host-Key: " + hostKey + "' -H 'X-Quarn-Agent-Name: " + agentName() + "'");
  }
  // Read from the database on each call, so the header names the agent by the name stored for
  // agentID.
  std::string agentName() { return psql("SELECT name FROM agents WHERE id = '" + agentID + "'"); }

  // A route made through the API; its app id.
  std::string createRoute(const json& body) {
    // The status check is an EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    auto r = curl("POST", agents("/routes"), body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc()["route"].value("app_id", "");
  }
  json routes() { return curl("GET", agents("/routes")).doc()["routes"]; }
  // The metadata of the project's entries for one action, as text: empty when there is none, and
  // separated by newlines when there are several.
  std::string audits(const std::string& action) { return auditMetadata(projectID, action); }

  int pulls_ = 0;
};

TEST_F(WAFRoutesAPI, BundleEntityTag) {
  // No generation yet: the tag of generation 0; the pull itself creates generation 1.
  auto first = pull();
  ASSERT_EQ(first.status, 200) << first.body;
  // The tag and the document both say 0 although the row created by this pull holds 1, so the
  // agent's next pull with "gen-0" does not match and fetches the document again.
  EXPECT_EQ(first.etag, "\"gen-0\"");
  EXPECT_EQ(first.cacheControl, "no-store");
  // Compared as text, which fixes key order and spacing too. With no project configuration stored,
  // the rules are an empty object and the sensitivity is 2.
  EXPECT_EQ(first.body, "{\"agent_id\":\"" + agentID + "\",\"generation\":0,\"apps\":[],\"rules_json\":{},\"sensitivity\":2}");
  EXPECT_EQ(generation(agentID), 1);

  // Clearing last_pulled lets the check further down show that a 304 also records the pull.
  psql("UPDATE waf_agent_bundles SET generation = 3, last_pulled = NULL WHERE agent_id = '" + agentID + "'");
  auto unchanged = pull("\"gen-3\"");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.etag, "\"gen-3\"");
  EXPECT_EQ(psql("SELECT last_pulled IS NOT NULL FROM waf_agent_bundles WHERE agent_id = '" + agentID + "'"), "t");

  // Only the exact quoted tag counts: no weak form, no bare value, no list, no wildcard.
  for (std::string tag : {"W/\"gen-3\"", "gen-3", "\"gen-2\"", "\"gen-4\"", "*", "\"gen-3\", \"gen-4\"", "\"GEN-3\""}) {
    SCOPED_TRACE(tag);
    auto p = pull(tag);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.etag, "\"gen-3\"");
    EXPECT_EQ(p.cacheControl, "no-store");
    EXPECT_EQ(json::parse(p.body, nullptr, false).value("generation", -1), 3);
  }
  EXPECT_EQ(generation(agentID), 3);  // pulls never raise it

  // Without the host key nothing is answered.
  EXPECT_EQ(curl("GET", "/api/internal/waf/bundle", "", "-").status, 401);
}

TEST_F(WAFRoutesAPI, BundleDocument) {
  // The number is stored as 120.50 so that its trailing zero shows whether the document passes
  // through unchanged; parsing it and writing it out again would be likely to give 120.5.
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, projectID, R"({"thresholds": {"block": 120.50}})", "crs", 3));
  // routed with its own document and client limits; assigned without a port; no upstream: left out
  auto full = newApp(projectID, "full");
  ASSERT_TRUE(repo->App.SetInlineProxy(ctx, full, "10.0.0.5", 8443, "https://10.0.0.6"));
  ASSERT_TRUE(repo->App.SetProxyClientConfig(ctx, full, 64, 2500, 4096, 8192));
  ASSERT_TRUE(repo->WAF.UpsertAppConfig(ctx, full, R"({"thresholds":{"log":70}})", 1));
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, agentID, full, "monitor"));
  auto portless = newApp(projectID, "portless", "http://10.0.0.7:8080");
  // The repository call skips the lowercasing that the HTTP routes do. "Monitor" is then not taken
  // for "monitor", and the bundle below shows this app in block mode.
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, agentID, portless, "Monitor"));
  auto bare = newApp(projectID, "bare");
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, agentID, bare, "block"));
  // Zero stands for no limit of the app's own: the four proxy keys are absent from its bundle
  // entry rather than sent as 0.
  psql("UPDATE apps SET proxy_max_conns = 0, proxy_conn_wait_ms = 0, proxy_read_buf = 0, proxy_write_buf = 0 "
       "WHERE id = '" + portless + "'");

  auto p = pull();
  ASSERT_EQ(p.status, 200) << p.body;
  // Reading the generation after the pull works because the assignments above already created the
  // agent's row. For an agent without one, the pull would answer 0 and leave 1 behind.
  auto g = std::to_string(generation(agentID));
  EXPECT_EQ(p.etag, "\"gen-" + g + "\"");
  // The rule documents are expected just as the database prints them, spacing included, so they
  // are read back instead of being written out here.
  std::string projectDoc = psql("SELECT rules_json::text FROM project_configs WHERE project_id = '" + projectID + "'");
  std::string appDoc = psql("SELECT rules_json::text FROM app_configs WHERE app_id = '" + full + "'");
  // An app's own rules and sensitivity appear when it has a configuration, as "full" does.
  // "portless" lacks both keys and its listen_port, but keeps listen_host as an empty string.
  // "bare" does not appear at all.
  EXPECT_EQ(p.body, "{\"agent_id\":\"" + agentID + "\",\"generation\":" + g + ",\"apps\":[" +
                        "{\"app_id\":\"" + full + "\",\"listen_host\":\"10.0.0.5\",\"listen_port\":8443,"
                        "\"upstream\":\"https://10.0.0.6\",\"mode\":\"monitor\",\"body_limit_bytes\":1048576,"
                        "\"paranoia\":1,\"rules_json\":" + appDoc + ",\"sensitivity\":1,\"proxy_max_conns\":64,"
                        "\"proxy_conn_wait_ms\":2500,\"proxy_read_buf\":4096,\"proxy_write_buf\":8192}," +
                        "{\"app_id\":\"" + portless + "\",\"listen_host\":\"\",\"upstream\":\"http://10.0.0.7:8080\","
                        "\"mode\":\"block\",\"body_limit_bytes\":1048576,\"paranoia\":1}" +
                        "],\"rules_json\":" + projectDoc + ",\"sensitivity\":3}");
  EXPECT_NE(projectDoc.find("120.50"), std::string::npos) << projectDoc;  // the stored number as written
}

TEST_F(WAFRoutesAPI, Ingest) {
  auto own = newApp(projectID, "own");
  // An app of another project, used below to show that an agent cannot file decisions under it.
  auto elsewhere = newApp(newProject(user, "owner"), "foreign");
  json info = {{"hostname", "edge"}, {"os", "linux"}, {"kernel_release", "6.1.0"}, {"arch", "x86_64"},
               {"cpu_count", 4}, {"memory_total_bytes", 8589934592ULL}, {"agent_version", "waf/2.1"},
               {"agent_kind", "waf"}, {"unknown_key", "dropped"}};
  // A heartbeat with an empty decision list is answered 204, whereas a batch with decisions gets
  // 202 and a count.
  auto hello = ingest(json{{"hostname", "edge"}, {"host_info", info}, {"heartbeat", true}, {"decisions", json::array()}}.dump());
  EXPECT_EQ(hello.status, 204) << hello.body;
  // The host facts reach both the agent's row and the host's row, with agent_version stored as the
  // agent's version.
  EXPECT_EQ(psql("SELECT host_os || '|' || host_kernel || '|' || host_cpu_count || '|' || version FROM agents "
                 "WHERE id = '" + agentID + "'"),
            "linux|6.1.0|4|waf/2.1");
  // The ? operator asks whether the JSON object has that top-level key; keys outside the known set
  // are not stored.
  EXPECT_EQ(psql("SELECT host_info ? 'unknown_key' FROM hosts WHERE id = '" + hostID + "'"), "f");
  EXPECT_EQ(psql("SELECT host_os FROM hosts WHERE id = '" + hostID + "'"), "linux");

  json decision = {{"host", "shop.test"}, {"method", "GET"}, {"uri", "/"}, {"remote_addr", "192.0.2.9"},
                   {"action", "block"}, {"score", 180}, {"categories", json::array({"sqli"})}, {"mode", "block"},
                   {"event_time", "2026-12-17T10:00:00.5Z"}};
  json batch = json::array();
  // Three copies of one decision that differ in app_id alone. An app id that is foreign or
  // malformed does not cost the decision: it is stored without an app.
  for (const auto& app : {own, elsewhere, std::string("not-a-uuid")}) {
    batch.push_back(decision);
    batch.back()["app_id"] = app;
  }
  auto stored = ingest(json{{"decisions", batch}}.dump());
  EXPECT_EQ(stored.status, 202) << stored.body;
  EXPECT_EQ(stored.body, R"({"inserted":3})");
  // count(app_id) skips nulls, so 3|1 means three rows of which one kept its app. The first
  // bool_and shows that it is the project's own, the second that the half second in event_time
  // survived.
  EXPECT_EQ(psql("SELECT count(*) || '|' || count(app_id) || '|' || bool_and(app_id IS NULL OR app_id = '" + own +
                 "') || '|' || bool_and(event_time = '2026-12-17T10:00:00.5Z') FROM waf_decisions WHERE agent_id = '" +
                 agentID + "'"),
            "3|1|true|true");

  // One malformed decision refuses the whole batch.
  for (const json& bad : {json{{"event_time", "2026-12-17 10:00:00"}}, json{{"event_time", "yesterday"}},
                          json{{"score", "high"}}, json{{"categories", json::array({1, 2})}}}) {
    SCOPED_TRACE(bad.dump());
    json d = decision;
    d.update(bad);
    // The good decision comes first, so storing rows one by one before reaching the bad one would
    // show up in the final count, which must still be 3.
    auto r = ingest(json{{"decisions", json::array({decision, d})}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"invalid payload","code":"WAF_INGEST_BAD_BODY"})");
  }
  EXPECT_EQ(ingest("{not json").status, 400);
  EXPECT_EQ(psql("SELECT count(*) FROM waf_decisions WHERE agent_id = '" + agentID + "'"), "3");
}

TEST_F(WAFRoutesAPI, RouteCreationChecks) {
  struct Case {
    json body;
    int status;
    std::string code;
  };
  json ok = {{"name", "shop"}, {"upstream", "http://127.0.0.1:8080"}, {"listen_port", 8081}};
  // Works on a copy of the valid body and replaces the given keys, so a refusal can be put down to
  // that one change.
  auto with = [&](json change) {
    json b = ok;
    b.update(change);
    return b;
  };
  // Ports 0 and 65536 sit just outside the valid range of 1 to 65535. A blank name counts as
  // missing. The FastCGI paths share the upstream's error code, and a port sent as a string fails
  // while the body is read, before any field check, so it has no code.
  std::vector<Case> cases = {
      {json::object(), 400, "ROUTE_FIELDS_REQUIRED"},
      {with({{"name", "   "}}), 400, "ROUTE_FIELDS_REQUIRED"},
      {with({{"listen_port", 0}}), 400, "INVALID_PORT"},
      {with({{"listen_port", 65536}}), 400, "INVALID_PORT"},
      {with({{"listen_host", "localhost"}}), 400, "INVALID_HOST"},
      {with({{"upstream", "ftp://10.0.0.1"}}), 400, "INVALID_UPSTREAM"},
      {with({{"upstream", "unix:/var/run/docker.sock"}}), 400, "INVALID_UPSTREAM"},
      {with({{"upstream", "http://unix:/run/../etc/app.sock"}}), 400, "INVALID_UPSTREAM"},
      {with({{"upstream", "unix:relative.sock"}}), 400, "INVALID_UPSTREAM"},
      {with({{"fcgi_doc_root", "/srv/../etc"}}), 400, "INVALID_UPSTREAM"},
      {with({{"fcgi_index", "../index.php"}}), 400, "INVALID_UPSTREAM"},
      {with({{"listen_port", "8081"}}), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = curl("POST", agents("/routes"), c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.body, R"({"error":"invalid body"})");
    } else {
      EXPECT_EQ(r.doc().value("code", ""), c.code) << r.body;
    }
  }
  // Counts the project's apps after all the refusals, so a check that ran after the insert would
  // be noticed here.
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE project_id = '" + projectID + "'"), "0");

  // Accepted: texts trimmed, the empty host made the wildcard, the mode reduced, defaults shown.
  auto r = curl("POST", agents("/routes"),
                R"({"name":" shop ","upstream":" http://127.0.0.1:8080 ","listen_port":8081,"mode":" MONITOR ",
                    "proxy_read_buf_bytes":4096})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string appID = r.doc()["route"]["app_id"];
  // The full reply shows the stored form next to the defaults: 512 connections, a 5000 ms wait and
  // a 16384 byte write buffer, while the read buffer keeps the 4096 that was sent.
  EXPECT_EQ(r.body, "{\"route\":{\"app_id\":\"" + appID +
                        "\",\"name\":\"shop\",\"listen_host\":\"0.0.0.0\",\"listen_port\":8081,\"upstream\":"
                        "\"http://127.0.0.1:8080\",\"mode\":\"monitor\",\"paranoia\":1,\"body_limit_bytes\":1048576,"
                        "\"proxy_max_conns\":512,\"proxy_conn_wait_ms\":5000,\"proxy_read_buf_bytes\":4096,"
                        "\"proxy_write_buf_bytes\":16384,\"fcgi_doc_root\":\"\",\"fcgi_index\":\"\"}}");
  EXPECT_EQ(psql("SELECT listen_host || ':' || listen_port || ' ' || upstream_url || ' ' || proxy_read_buf FROM apps "
                 "WHERE id = '" + appID + "'"),
            "0.0.0.0:8081 http://127.0.0.1:8080 4096");
  EXPECT_EQ(psql("SELECT mode FROM waf_agent_apps WHERE app_id = '" + appID + "' AND enabled"), "monitor");
  // Creating a route takes several writes, yet a new agent ends at generation 1.
  EXPECT_EQ(generation(agentID), 1);
  EXPECT_EQ(commands->WaitForPushes(1), std::vector<std::string>{projectID});
  // The audit entry holds the cleaned values, such as the wildcard host and the lowercased mode,
  // not the request's text.
  EXPECT_EQ(json::parse(audits("app.route_created")),
            (json{{"agent_id", agentID}, {"listen_host", "0.0.0.0"}, {"listen_port", 8081},
                  {"mode", "monitor"}, {"upstream", "http://127.0.0.1:8080"}}));

  // The name is taken: 409, and still one app of that name.
  auto again = curl("POST", agents("/routes"), ok.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"error":"An application with this name already exists in this project.","code":"CONFLICT"})");
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE name = 'shop' AND project_id = '" + projectID + "'"), "1");

  // A FastCGI route under the allowed socket directory, with its root and index.
  auto fcgi = createRoute({{"name", "php"}, {"listen_host", "10.0.0.8"}, {"listen_port", 8082},
                           {"upstream", "fcgi:unix:/run/php-fpm.sock"}, {"fcgi_doc_root", "/srv/www"}});
  // No index was sent: with a document root given, it defaults to index.php.
  EXPECT_EQ(psql("SELECT fcgi_doc_root || ' ' || fcgi_index FROM apps WHERE id = '" + fcgi + "'"), "/srv/www index.php");

  // Paths naming another project's agent, or none.
  auto foreignAgent = newAgent(newProject(user, "owner"));
  // The body is valid, so the 404 can come from nothing but the agent in the path. A malformed
  // agent id gets the same status.
  auto foreign = curl("POST", project("/agents/" + foreignAgent + "/routes"), ok.dump());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"error":"agent not found in project"})");
  EXPECT_EQ(curl("POST", project("/agents/nope/routes"), ok.dump()).status, 404);
}

// A listen address is host and port: routes on the default host differ by port, and only the
// same host and port again is a clash, answered 409 with nothing left of the refused route.
TEST_F(WAFRoutesAPI, RoutesShareAHostOnDifferentPorts) {
  // An empty host leaves the key out of the request, which lets the server's default apply instead
  // of sending an empty string.
  auto route = [&](const std::string& name, const std::string& host, int port) {
    json body = {{"name", name}, {"upstream", "http://10.0.0.1"}, {"listen_port", port}};
    if (!host.empty()) body["listen_host"] = host;
    return curl("POST", agents("/routes"), body.dump());
  };
  EXPECT_EQ(route("first", "", 8080).status, 201);
  auto second = route("second", "", 8081);
  EXPECT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(route("third", "0.0.0.0", 8082).status, 201);
  auto clash = route("clash", "0.0.0.0", 8080);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body, R"({"error":"Another application already uses this listen host.","code":"LISTEN_HOST_TAKEN"})");
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE name = 'clash'"), "0");
  EXPECT_EQ(psql("SELECT string_agg(name || '@' || listen_host || ':' || listen_port, ',' ORDER BY listen_port) "
                 "FROM apps WHERE project_id = '" + projectID + "'"),
            "first@0.0.0.0:8080,second@0.0.0.0:8081,third@0.0.0.0:8082");
  // moving a route onto a taken port is the same clash
  std::string secondID = second.doc()["route"]["app_id"];
  auto moved = curl("PUT", agents("/routes/" + secondID), R"({"listen_port":8080})");
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(moved.doc()["code"], "LISTEN_HOST_TAKEN");
  // The refused move must leave the old port in place.
  EXPECT_EQ(psql("SELECT listen_port FROM apps WHERE id = '" + secondID + "'"), "8081");
}

TEST_F(WAFRoutesAPI, RouteCreationLeavesNoAppWhenALaterStepFails) {
  // Failures made by the database itself, one per step after the insert, matched by app name.
  psql(R"SQL(
    CREATE OR REPLACE FUNCTION test_fail_route_step() RETURNS trigger AS $$
    BEGIN
      IF (NEW.name = 'fail-routing' AND NEW.listen_port IS NOT NULL)
         OR (NEW.name = 'fail-proxy' AND NEW.proxy_max_conns = 77)
         OR (NEW.name = 'fail-fcgi' AND NEW.fcgi_doc_root = '/srv/www') THEN
        RAISE EXCEPTION 'injected failure';
      END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    DROP TRIGGER IF EXISTS test_fail_route_step ON apps;
    CREATE TRIGGER test_fail_route_step BEFORE UPDATE ON apps FOR EACH ROW EXECUTE FUNCTION test_fail_route_step();
    CREATE OR REPLACE FUNCTION test_fail_assign() RETURNS trigger AS $$
    BEGIN
      IF (SELECT name FROM apps WHERE id = NEW.app_id) = 'fail-assign' THEN RAISE EXCEPTION 'injected failure'; END IF;
      RETURN NEW;
    END $$ LANGUAGE plpgsql;
    DROP TRIGGER IF EXISTS test_fail_assign ON waf_agent_apps;
    CREATE TRIGGER test_fail_assign BEFORE INSERT OR UPDATE ON waf_agent_apps FOR EACH ROW
      EXECUTE FUNCTION test_fail_assign();
  )SQL");
  // The extra keys carry the values the triggers look for, 77 and /srv/www, so that each request
  // fails at its intended step. The triggers on apps fire on updates alone, which lets the insert
  // succeed and leaves something to be rolled back.
  struct Case {
    std::string name;
    json extra;
    std::string error;
  };
  std::vector<Case> cases = {
      {"fail-routing", json::object(), "failed to set routing"},
      {"fail-proxy", {{"proxy_max_conns", 77}}, "failed to set proxy config"},
      {"fail-fcgi", {{"fcgi_doc_root", "/srv/www"}}, "failed to set fcgi config"},
      {"fail-assign", json::object(), "failed to assign route to agent"},
  };
  int port = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"name", c.name}, {"upstream", "http://10.0.0.1"}, {"listen_port", ++port},
                 {"listen_host", "10.1.0." + std::to_string(port % 200)}};
    body.update(c.extra);
    auto r = curl("POST", agents("/routes"), body.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump());  // the database's text stays in the log
    EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE name = '" + c.name + "'"), "0");
  }
  // No assignment and no audit entry remain either: a route that was rolled back is not reported
  // as created.
  EXPECT_EQ(psql("SELECT count(*) FROM waf_agent_apps WHERE agent_id = '" + agentID + "'"), "0");
  EXPECT_EQ(audits("app.route_created"), "");
  // The same request once the failure is gone goes through.
  createRoute({{"name", "fine"}, {"upstream", "http://10.0.0.1"}, {"listen_port", 9100}});
  // The triggers sit on tables that other tests use, so they are removed here. If a run stops
  // before this point, the DROP TRIGGER IF EXISTS statements at the top clear them next time.
  psql("DROP TRIGGER test_fail_route_step ON apps; DROP TRIGGER test_fail_assign ON waf_agent_apps;");
}

TEST_F(WAFRoutesAPI, RouteUpdate) {
  auto appID = createRoute({{"name", "shop"}, {"listen_host", "10.0.0.5"}, {"listen_port", 8081},
                            {"upstream", "http://10.0.0.6:80"}});
  // A second agent serves the same app. Its generation tells a change to the app, which concerns
  // both agents, from a change to the first agent's assignment.
  auto second = newAgent(projectID);
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, second, appID, "block"));
  // Yields null unless the agent has exactly one route, so a lost or doubled route fails the
  // comparison instead of going unnoticed.
  auto route = [&] {
    auto list = routes();
    return list.size() == 1 ? list[0] : json();
  };
  struct Case {
    json body;
    json expect;  // the route's changed keys
    bool raises;  // the generations of all the app's agents go up
    bool pushes;  // a fresh bundle goes to the project
  };
  // The cases run in order on one route, and their effects add up in expected. Unlike at creation,
  // a port of 0 means no change, and so does a wait of -1. A new name raises no generation and
  // sends no push, as the bundle carries no names. Sending just fcgi_index leaves the document
  // root empty.
  std::vector<Case> cases = {
      {{{"listen_port", 0}}, json::object(), false, false},
      {{{"listen_port", 9090}}, {{"listen_port", 9090}}, true, true},
      {{{"upstream", " http://10.0.0.9:80 "}}, {{"upstream", "http://10.0.0.9:80"}}, true, true},
      {{{"listen_host", "10.0.0.7"}}, {{"listen_host", "10.0.0.7"}}, true, true},
      {{{"name", "renamed"}}, {{"name", "renamed"}}, false, false},
      {{{"mode", "Monitor"}}, {{"mode", "monitor"}}, false, true},  // only this agent's assignment
      {{{"proxy_max_conns", 64}}, {{"proxy_max_conns", 64}}, true, true},
      // the limit set before stays
      {{{"proxy_read_buf_bytes", 4096}, {"proxy_conn_wait_ms", -1}}, {{"proxy_read_buf_bytes", 4096}}, true, true},
      {{{"fcgi_index", "app.php"}}, {{"fcgi_doc_root", ""}, {"fcgi_index", "app.php"}}, true, true},
  };
  json expected = route();
  // Waits until the creation's push has arrived; counted late, it would look like a push from the
  // first case, which expects none.
  commands->WaitForPushes(1);  // the creation's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    int64_t before = generation(second);
    size_t pushed = pushes();
    auto r = curl("PUT", agents("/routes/" + appID), c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // Merging the changed keys into the earlier state means the next comparison also catches
    // changes to fields the request did not mention.
    expected.update(c.expect);
    EXPECT_EQ(route(), expected);
    EXPECT_EQ(generation(second), before + (c.raises ? 1 : 0));
    if (c.pushes) {
      // Waits for one more push and then requires the total to be exactly that, so a doubled push
      // that has already arrived fails too.
      EXPECT_EQ(commands->WaitForPushes(pushed + 1).size(), pushed + 1);
    } else {
      EXPECT_EQ(pushes(), pushed);
    }
  }
  EXPECT_EQ(psql("SELECT name FROM apps WHERE id = '" + appID + "'"), "renamed");

  for (const auto& [body, code] : std::vector<std::pair<json, std::string>>{
           {{{"listen_port", 70000}}, "INVALID_PORT"},
           {{{"listen_host", "::1%eth0"}}, "INVALID_HOST"},
           {{{"upstream", "unix:/var/run/docker.sock"}}, "INVALID_UPSTREAM"},
           {{{"fcgi_doc_root", "relative/www"}}, "INVALID_UPSTREAM"}}) {
    SCOPED_TRACE(body.dump());
    auto r = curl("PUT", agents("/routes/" + appID), body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.doc().value("code", ""), code);
  }
  // None of the refused updates changed the route, so validation comes before the first write.
  EXPECT_EQ(route(), expected);

  auto foreignApp = newApp(newProject(user, "owner"), "elsewhere");
  auto r = curl("PUT", agents("/routes/" + foreignApp), R"({"name":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"route not found"})");
  // The entry records what the request sent, with empty strings and 0 for fields it left out, and
  // not the route's resulting values. Several updates were logged, so the text is cut at the first
  // newline.
  EXPECT_EQ(json::parse(audits("app.route_updated").substr(0, audits("app.route_updated").find('\n'))),
            (json{{"agent_id", agentID}, {"listen_host", ""}, {"listen_port", 0}, {"mode", ""}, {"upstream", ""}}));
}

TEST_F(WAFRoutesAPI, RouteDeletion) {
  auto appID = createRoute({{"name", "shop"}, {"listen_host", "10.0.0.5"}, {"listen_port", 8081},
                            {"upstream", "http://10.0.0.6:80"}});
  auto other = newAgent(projectID);
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, other, appID, "block"));
  // In the same project and with an upstream, but assigned to no agent, so that it differs from a
  // route in just that respect.
  auto unrouted = newApp(projectID, "unrouted", "http://10.0.0.9");

  // A member may change routes but not delete their apps.
  auto member = newUser("member");
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, projectID, member.ID, "member"));
  auto refused = curl("DELETE", agents("/routes/" + appID), "", member.Token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"owner access required"})");
  // The member's refusal above is therefore about deletion, not about access to the route.
  EXPECT_EQ(curl("PUT", agents("/routes/" + appID), R"({"mode":"monitor"})", member.Token).status, 200);

  // An app of the project that this agent does not route is not a route of it.
  auto notRoute = curl("DELETE", agents("/routes/" + unrouted));
  EXPECT_EQ(notRoute.status, 404);
  EXPECT_EQ(notRoute.body, R"({"error":"route not found"})");
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE id IN ('" + appID + "', '" + unrouted + "')"), "2");

  // Both generations are read just before the deletion, after the member's update. The checks
  // below ask for a rise without fixing its size.
  int64_t mine = generation(agentID), theirs = generation(other);
  size_t pushed = pushes();
  auto gone = curl("DELETE", agents("/routes/" + appID));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"deleted":true})");
  EXPECT_EQ(psql("SELECT count(*) FROM apps WHERE id = '" + appID + "'"), "0");
  EXPECT_GT(generation(agentID), mine);
  EXPECT_GT(generation(other), theirs);  // the other agent serving the app drops it too
  EXPECT_EQ(commands->WaitForPushes(pushed + 1).size(), pushed + 1);
  // The entry still describes the address and upstream of an app that is gone, so these must be
  // read before the row is deleted.
  EXPECT_EQ(json::parse(audits("app.route_deleted")),
            (json{{"agent_id", agentID}, {"listen_host", "10.0.0.5"}, {"listen_port", 8081},
                  {"upstream", "http://10.0.0.6:80"}}));
  // Deleting a route twice is a 404, whereas unassigning an app that has no agent is a 204.
  EXPECT_EQ(curl("DELETE", agents("/routes/" + appID)).status, 404);
}

TEST_F(WAFRoutesAPI, AssignmentOfAnApp) {
  auto appID = newApp(projectID, "shop", "http://10.0.0.6");
  auto path = project("/apps/" + appID + "/waf-agent");
  auto none = curl("GET", path);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"no WAF agent assigned","code":"WAF_AGENT_NOT_ASSIGNED"})");
  EXPECT_EQ(curl("DELETE", path).status, 204);  // nothing assigned: nothing happens
  EXPECT_EQ(audits("waf.app_unassigned"), "");

  auto assigned = curl("PUT", path, json{{"agent_id", agentID}, {"mode", " Monitor "}}.dump());
  EXPECT_EQ(assigned.status, 200) << assigned.body;
  // The mode " Monitor " is trimmed and lowercased, as it is when a route is created.
  EXPECT_EQ(assigned.body, "{\"agent_id\":\"" + agentID + "\",\"app_id\":\"" + appID + "\",\"mode\":\"monitor\"}");
  EXPECT_EQ(curl("GET", path).body, "{\"agent_id\":\"" + agentID + "\"}");
  // The generation is 1, so the earlier DELETE with nothing assigned did not count as a change.
  EXPECT_EQ(generation(agentID), 1);
  EXPECT_EQ(commands->WaitForPushes(1), std::vector<std::string>{projectID});

  // An agent_id of the wrong type gets the same answer as a missing one. An agent that exists in
  // another project is reported as not found.
  for (const auto& [body, status, answer] : std::vector<std::tuple<std::string, int, std::string>>{
           {"{}", 400, R"({"error":"agent_id required","code":"WAF_ASSIGN_BAD_REQ"})"},
           {R"({"agent_id":7})", 400, R"({"error":"agent_id required","code":"WAF_ASSIGN_BAD_REQ"})"},
           {json{{"agent_id", newAgent(newProject(user, "owner"))}}.dump(), 404,
            R"({"error":"agent not found in project"})"}}) {
    SCOPED_TRACE(body);
    auto r = curl("PUT", path, body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, answer);
  }
  auto foreignApp = newApp(newProject(user, "owner"), "elsewhere");
  EXPECT_EQ(curl("GET", project("/apps/" + foreignApp + "/waf-agent")).body, R"({"error":"app not found"})");

  EXPECT_EQ(curl("DELETE", path).status, 204);
  // Unassigning keeps the row and switches it off, so checks for a live assignment have to look at
  // enabled.
  EXPECT_EQ(psql("SELECT enabled FROM waf_agent_apps WHERE app_id = '" + appID + "'"), "f");
  // Removal raises the generation as assignment does, so the agent's old tag stops matching and
  // its next pull returns the document without the app.
  EXPECT_EQ(generation(agentID), 2);
  EXPECT_EQ(commands->WaitForPushes(2).size(), 2u);
  EXPECT_EQ(json::parse(audits("waf.app_unassigned")), (json{{"agent_id", agentID}}));

  // Assigned to a second agent, the first assignment stays: both serve the app.
  auto second = newAgent(projectID);
  // Switches the disabled row back on. No mode is sent, and the result is block, not the monitor
  // it had before: a missing mode means the default.
  ASSERT_EQ(curl("PUT", path, json{{"agent_id", agentID}}.dump()).status, 200);
  ASSERT_EQ(curl("PUT", path, json{{"agent_id", second}, {"mode", "monitor"}}.dump()).status, 200);
  EXPECT_EQ(psql("SELECT string_agg(mode, ',' ORDER BY mode) FROM waf_agent_apps WHERE app_id = '" + appID +
                 "' AND enabled"),
            "block,monitor");

  // Unassigning names the agent to take the app from, or takes it from every agent that runs
  // it; never from one of them picked at random.
  auto enabled = [&] {
    return psql("SELECT coalesce(string_agg(agent_id::text, ',' ORDER BY agent_id), '') FROM waf_agent_apps "
                "WHERE app_id = '" + appID + "' AND enabled");
  };
  // This agent belongs to the project but does not run the app. Naming it is a 404, although the
  // same request without an agent succeeds even when nothing is assigned.
  auto unknown = curl("DELETE", path + "?agent_id=" + newAgent(projectID));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no such WAF agent assigned","code":"WAF_AGENT_NOT_ASSIGNED"})");
  EXPECT_EQ(curl("DELETE", path + "?agent_id=" + second).status, 204);
  EXPECT_EQ(enabled(), agentID);
  // Puts the second agent back so that two agents run the app again; otherwise the DELETE without
  // an agent_id would have just one assignment to remove and could not show that it clears both.
  ASSERT_EQ(curl("PUT", path, json{{"agent_id", second}}.dump()).status, 200);
  EXPECT_EQ(curl("DELETE", path).status, 204);
  EXPECT_EQ(enabled(), "");
}

}  // namespace
}  // namespace quarn::api::testing
