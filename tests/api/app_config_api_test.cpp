// The per-app configuration of an agent's route and the WAF agent's proxy port, with curl against
// the web application and psql as the oracle: the three read shapes, templates filled in for the
// editor, secrets never shown but kept through a save, and the port and sensitivity rules.
#include "api/challenge_view.h"
#include "api/waf_routes_fixture.h"
#include "engine/rules/builtin_pages.h"

namespace quarn::api::testing {
namespace {

// Three different keys, so a save that put one key in another's place would show.
const std::string kKey1(64, 'a'), kKey2(64, 'b'), kKey3(64, 'c');

// The fourteen templates and their built-in texts.
const std::vector<std::pair<std::string, std::string_view>>& templates() {
  // Serves two purposes: the expected text of each filled-in template, and the list of keys a
  // document must set for nothing to be filled in.
  static const std::vector<std::pair<std::string, std::string_view>> t = {
      {"custom_js_challenge_html", engine::defaultJSChallengeHTML},
      {"custom_click_puzzle_html", engine::defaultClickPuzzleHTML},
      {"custom_ip_rep_block_html", engine::defaultIPRepBlockHTML},
      {"custom_block_html", engine::defaultBlockHTML},
      {"custom_policy_block_html", engine::defaultPolicyBlockHTML},
      {"custom_geo_block_html", engine::defaultGeoBlockHTML},
      {"custom_waf_block_json", engine::defaultWAFBlockJSON},
      {"custom_policy_block_json", engine::defaultPolicyBlockJSON},
      {"custom_geo_block_json", engine::defaultGeoBlockJSON},
      {"custom_ip_rep_block_json", engine::defaultIPRepBlockJSON},
      {"custom_waf_block_xml", engine::defaultWAFBlockXML},
      {"custom_policy_block_xml", engine::defaultPolicyBlockXML},
      {"custom_geo_block_xml", engine::defaultGeoBlockXML},
      {"custom_ip_rep_block_xml", engine::defaultIPRepBlockXML},
  };
  return t;
}

class AppConfigAPI : public WAFRoutesFixture {
 protected:
  void SetUp() override {
    WAFRoutesFixture::SetUp();
    // An assertion or skip in the base SetUp returns only from that function. Without this check
    // newApp would run against a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    appID = newApp(projectID, "shop", "http://10.0.0.6");
  }
  std::string config() { return agents("/routes/" + appID + "/config"); }
  Reply put(const json& body) { return curl("PUT", config(), body.dump()); }
  // Goes past the API, so it shows secrets and the exact text the database holds.
  std::string stored() { return psql("SELECT rules_json::text FROM app_configs WHERE app_id = '" + appID + "'"); }

  std::string appID;
};

// The steps build on each other: first neither the app nor the project has a configuration, then
// only the project, then the app as well. Each new row takes over from the source before it.
TEST_F(AppConfigAPI, ThreeReadShapes) {
  EXPECT_EQ(curl("GET", config()).body, R"({"rules_json":{},"sensitivity":2,"generation":0,"source":"default"})");

  // The project's document as the database holds it: nothing to fill in, so byte for byte.
  ASSERT_TRUE(repo->Project.UpsertConfig(ctx, projectID, R"({"thresholds":{"block":120.50},"z":[1, 2]})", "crs", 3));
  // Read back instead of reusing the literal above, because the database may space or order the
  // document differently from what was sent.
  std::string projectDoc = psql("SELECT rules_json::text FROM project_configs WHERE project_id = '" + projectID + "'");
  // Sensitivity 3 comes from the project, while the generation stays 0 because the app has no row
  // of its own yet.
  EXPECT_EQ(curl("GET", config()).body,
            "{\"rules_json\":" + projectDoc + ",\"sensitivity\":3,\"generation\":0,\"source\":\"project\"}");

  ASSERT_EQ(put(json::parse(R"({"rules_json":{"thresholds":{"block":99}},"sensitivity":1})")).status, 200);
  // A second save takes the generation to 2, which shows that it counts saves and is not merely
  // set on the first one.
  ASSERT_EQ(put(json::parse(R"({"rules_json":{"thresholds":{"block":98}},"sensitivity":1})")).status, 200);
  auto own = curl("GET", config());
  ASSERT_EQ(own.status, 200);
  // Cut to whole seconds, so the check below does not depend on how the reply writes fractions or
  // the zone.
  std::string updated = psql("SELECT to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM "
                             "app_configs WHERE app_id = '" + appID + "'");
  auto doc = json::parse(own.body);
  // The timestamp sits in the middle of the reply, so the text before it and the ending after it
  // are compared separately.
  EXPECT_EQ(own.body.substr(0, own.body.find(",\"updated_at\"")),
            "{\"rules_json\":" + stored() + ",\"sensitivity\":1,\"generation\":2");
  EXPECT_TRUE(doc["updated_at"].get<std::string>().starts_with(updated)) << own.body;
  EXPECT_TRUE(own.body.ends_with(",\"source\":\"app\"}"));

  // Paths of another project, or of nothing.
  auto other = newProject(user, "owner");
  auto foreignApp = newApp(other, "elsewhere");
  auto foreignAgent = newAgent(other);
  // One half of the path is right each time: here the agent is the project's own and the app is
  // foreign, next the app is its own and the agent is foreign. The error names the half that does
  // not belong.
  EXPECT_EQ(curl("GET", agents("/routes/" + foreignApp + "/config")).body, R"({"error":"app not found"})");
  EXPECT_EQ(curl("GET", project("/agents/" + foreignAgent + "/routes/" + appID + "/config")).body,
            R"({"error":"agent not found"})");
  EXPECT_EQ(curl("PUT", agents("/routes/" + foreignApp + "/config"), "{}").status, 404);
}

TEST_F(AppConfigAPI, ChallengeSectionForTheEditor) {
  ASSERT_TRUE(repo->Project.UpsertConfig(
      ctx, projectID, R"({"challenge":{"enabled":true,"type":"click_puzzle","cookie_ttl_sec":600}})", "crs", 2));
  // Fetches afresh on each call, so it reflects the latest save.
  auto shown = [&] { return json::parse(curl("GET", config()).body)["rules_json"]; };
  // A missing key reads as an empty string, so the check fails with the template's name instead of
  // throwing.
  auto filled = [&](const json& challenge) {
    for (const auto& [key, text] : templates()) {
      EXPECT_EQ(challenge.value(key, ""), std::string(text)) << key;
    }
  };

  // Its own section stays its own; the templates are filled in.
  ASSERT_EQ(put(json::parse(R"({"rules_json":{"challenge":{"enabled":true},"thresholds":{"block":99}}})")).status, 200);
  auto own = shown();
  EXPECT_EQ(own["challenge"]["enabled"], true);
  // The project's type is click_puzzle; an empty type here proves that a section with any setting
  // of its own takes nothing from the project.
  EXPECT_EQ(own["challenge"]["type"], "");
  EXPECT_EQ(own["thresholds"], (json{{"block", 99}}));
  filled(own["challenge"]);

  // An empty section shows the project's, filled in.
  ASSERT_EQ(put(json::parse(R"({"rules_json":{"challenge":{}}})")).status, 200);
  auto shared = shown();
  // These two values exist only in the project's document, so seeing them shows where the section
  // came from.
  EXPECT_EQ(shared["challenge"]["type"], "click_puzzle");
  EXPECT_EQ(shared["challenge"]["cookie_ttl_sec"], 600);
  filled(shared["challenge"]);

  // Every template already set: the stored document as it is.
  json full = json::object();
  // Texts that differ from the built-in ones, so a default written over them would be noticed.
  for (const auto& [key, text] : templates()) full[key] = "mine: " + key;
  ASSERT_EQ(put({{"rules_json", {{"challenge", full}}}}).status, 200);
  // 14 is the length of {"rules_json": and the stored text follows directly, so the comparison
  // ends just before the sensitivity.
  EXPECT_EQ(curl("GET", config()).body.substr(0, 14 + stored().size()), "{\"rules_json\":" + stored());

  // The functions on their own: a null section becomes a full, disabled one.
  auto nullSection = json::parse(injectChallengeDefaults(R"({"challenge":null,"b":1,"a":[1, 2]})"));
  EXPECT_EQ(nullSection["challenge"]["enabled"], false);
  filled(nullSection["challenge"]);
  // The first 16 characters show what rewriting does: keys come out sorted and the space in [1, 2]
  // is gone. A document that needs no change keeps its bytes, as the next loop checks.
  EXPECT_EQ(injectChallengeDefaults(R"({"challenge":null,"b":1,"a":[1, 2]})").substr(0, 16), R"({"a":[1,2],"b":1)");
  // Covers a document without the section, a section that is not an object, one with a field of
  // the wrong type, and text that is not JSON. The odd spacing would be lost if any of them were
  // parsed and written again.
  for (std::string untouched : {R"({"a": 1})", R"({"challenge": "text"})", R"({"challenge": {"enabled": "yes"}})",
                                "not json", ""}) {
    EXPECT_EQ(injectChallengeDefaults(untouched), untouched);
  }
  // Even a section that only says enabled: false counts as the app's own, so the project's is
  // ignored and the text is returned as it was.
  EXPECT_EQ(mergeProjectChallenge(R"({"challenge": {"enabled": false}, "b": 1})", R"({"challenge": {"type": "x"}})"),
            R"({"challenge": {"enabled": false}, "b": 1})");
  // A value that is not an object is replaced by the project's section, and the document is
  // rewritten compactly.
  EXPECT_EQ(mergeProjectChallenge(R"({"b": 1, "challenge": 5})", R"({"challenge": {"type": "x"}})"),
            R"({"b":1,"challenge":{"type":"x"}})");
  // A null section in the project offers nothing to take over, so the app's document keeps its
  // spacing.
  EXPECT_EQ(mergeProjectChallenge(R"({"b": 1})", R"({"challenge": null})"), R"({"b": 1})");
}

TEST_F(AppConfigAPI, SecretsAreNeverShownAndSurviveASave) {
  // Holds a secret in each of four places: the challenge's secret_key, a field rule's aes_key,
  // response_decrypt_aes, and a response field rule's aes_key.
  json doc = {{"challenge", {{"enabled", true}, {"type", "turnstile"}, {"site_key", "site"}, {"secret_key", "s3cret-turnstile"}}},
              {"path_exceptions",
               {{{"path", "/pay"},
                 {"field_rules", {{{"field", "card"}, {"action", "encrypt_aes"}, {"aes_key", kKey1}}}},
                 {"response_decrypt_aes", kKey2},
                 {"response_field_rules", {{{"field", "token"}, {"action", "decrypt_aes"}, {"aes_key", kKey3}}}}}}}};
  auto saved = put({{"rules_json", doc}, {"sensitivity", 2}});
  ASSERT_EQ(saved.status, 200) << saved.body;

  auto read = curl("GET", config());
  ASSERT_EQ(read.status, 200);
  for (const auto& secret : {std::string("s3cret-turnstile"), kKey1, kKey2, kKey3}) {
    // Both halves are needed: absence from the reply means masking only if the database still has
    // the value.
    EXPECT_EQ(read.body.find(secret), std::string::npos) << secret;
    EXPECT_NE(stored().find(secret), std::string::npos) << secret;  // the database keeps them
  }
  auto shown = json::parse(read.body)["rules_json"];
  EXPECT_EQ(shown["challenge"]["site_key"], "site");
  // The mask is what the editor will send back, so the next save has to recognise it.
  EXPECT_EQ(shown["challenge"]["secret_key"], "********");

  // The editor sends back what it was shown, with one change: the secrets stay as stored.
  shown["challenge"]["site_key"] = "site-2";
  // This body carries masks where the secrets were. The save must put the stored values back, or
  // the asterisks themselves would become the secrets.
  auto again = put({{"rules_json", shown}, {"sensitivity", 2}});
  ASSERT_EQ(again.status, 200) << again.body;
  auto kept = json::parse(stored());
  EXPECT_EQ(kept["challenge"]["secret_key"], "s3cret-turnstile");
  EXPECT_EQ(kept["challenge"]["site_key"], "site-2");
  // Compares the whole rule, so the fields around the key are checked as well.
  EXPECT_EQ(kept["path_exceptions"][0]["field_rules"][0],
            (json{{"field", "card"}, {"action", "encrypt_aes"}, {"aes_key", kKey1}}));
  EXPECT_EQ(kept["path_exceptions"][0]["response_decrypt_aes"], kKey2);
  EXPECT_EQ(kept["path_exceptions"][0]["response_field_rules"][0]["aes_key"], kKey3);

  // The audit records summarise the documents without the secrets.
  auto meta = psql("SELECT string_agg(metadata::text, ' | ') FROM agent_audit WHERE action = 'waf.app_config_updated' "
                   "AND project_id = '" + projectID + "'");
  // The query joins the records of both saves into one string, so each search covers the two of
  // them.
  for (const auto& secret : {std::string("s3cret-turnstile"), kKey1, kKey2, kKey3})
    EXPECT_EQ(meta.find(secret), std::string::npos) << secret;
  // Also guards the loop above: with no audit records found, the secrets would be absent for the
  // wrong reason.
  EXPECT_NE(meta.find("\"agent_id\": \"" + agentID + "\""), std::string::npos) << meta;
}

TEST_F(AppConfigAPI, SensitivityAndDocumentRules) {
  // Pairs of sent and stored values: 0 and below become the default 2, 1 to 3 are kept, and
  // anything higher is cut to 3, so 7 is stored as 3.
  for (const auto& [sent, kept] : std::vector<std::pair<int, int>>{{-1, 2}, {0, 2}, {1, 1}, {3, 3}, {7, 3}}) {
    SCOPED_TRACE(sent);
    auto r = put({{"sensitivity", sent}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(psql("SELECT sensitivity FROM app_configs WHERE app_id = '" + appID + "'"), std::to_string(kept));
    EXPECT_EQ(stored(), "{}");  // no document sent: the empty one
  }
  // One for each of the five saves in the loop, including those whose value was adjusted.
  EXPECT_EQ(psql("SELECT generation FROM app_configs WHERE app_id = '" + appID + "'"), "5");
  auto meta = json::parse(psql("SELECT metadata::text FROM agent_audit WHERE action = 'waf.app_config_updated' AND "
                               "project_id = '" + projectID + "' ORDER BY created_at DESC LIMIT 1"));
  EXPECT_EQ(meta["rules_json"], json::object());
  // The last save sent 7, so the audit records the value as stored and not as sent.
  EXPECT_EQ(meta["sensitivity"], 3);
  // The document was empty, so this threshold does not come from the request body.
  EXPECT_EQ(meta["block_threshold"], 150);

  // Refusals leave the stored document alone.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"rules_json":{"thresholds":{"block":"high"}}})", 400},
           {R"({"sensitivity":"2"})", 400},
           {R"({"sensitivity":2.5})", 400},
           {"[1]", 400},
           {"{", 400}}) {
    SCOPED_TRACE(body);
    // Wrong types inside the document, a sensitivity that is text or a fraction, a body that is
    // not an object, and cut-off JSON are all refused alike.
    EXPECT_EQ(curl("PUT", config(), body).status, status);
  }
  EXPECT_EQ(stored(), "{}");

  // A save raises the generation of every agent the app is enabled on, and pushes.
  ASSERT_TRUE(repo->WAF.AssignApp(ctx, agentID, appID, "block"));
  // Both are read after the assignment and just before the save, so the differences below belong
  // to the save alone.
  int64_t before = generation(agentID);
  size_t pushed = pushes();
  ASSERT_EQ(put(json::parse(R"({"rules_json":{"thresholds":{"block":90}}})")).status, 200);
  EXPECT_EQ(generation(agentID), before + 1);
  // Waits for one push more than before; the last one must name this project.
  EXPECT_EQ(commands->WaitForPushes(pushed + 1).back(), projectID);
}

TEST_F(AppConfigAPI, ProxyPort) {
  auto path = agents("/proxy-port");
  // The cases run in order against one agent, so the stored value also depends on the case before:
  // the refused ones expect NULL because the last accepted case cleared the port.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string stored;  // proxy_listen_port afterwards ("" for NULL)
  };
  const std::string privileged =
      R"({"error":"ports below 1024 require elevated capabilities — set them at agent startup","code":"PRIVILEGED_PORT"})";
  // Needs the j delimiter because the message contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  const std::string bad =
      R"j({"error":"port must be between 1 and 65535 (or 0/null to clear)","code":"BAD_PORT"})j";
  // Tests both sides of each limit: 1023 and 1024, 65535 and 65536. A null, a 0 and a missing port
  // all clear the setting and are answered with port 0.
  std::vector<Case> cases = {
      {R"({"port":1024})", 200, R"({"ok":true,"port":1024})", "1024"},
      {R"({"port":null})", 200, R"({"ok":true,"port":0})", ""},
      {R"({"port":65535})", 200, R"({"ok":true,"port":65535})", "65535"},
      {R"({"port":0})", 200, R"({"ok":true,"port":0})", ""},
      {"{}", 200, R"({"ok":true,"port":0})", ""},
      {R"({"port":80})", 400, privileged, ""},
      {R"({"port":1023})", 400, privileged, ""},
      {R"({"port":65536})", 400, bad, ""},
      {R"({"port":-1})", 400, bad, ""},
      {R"({"port":"8080"})", 400, R"({"error":"invalid body"})", ""},
  };
  // Counts from 0, so it relies on nothing having been pushed earlier in this test.
  size_t pushed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t before = generation(agentID);
    auto r = curl("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(psql("SELECT coalesce(proxy_listen_port::text, '') FROM agents WHERE id = '" + agentID + "'"), c.stored);
    // An accepted request raises the generation by exactly one, even when it clears a port that is
    // already clear; a refused one leaves it alone.
    EXPECT_EQ(generation(agentID), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      ++pushed;
      EXPECT_EQ(commands->WaitForPushes(pushed).size(), pushed);
    }
  }
  // The oldest record belongs to the first case, hence 1024.
  EXPECT_EQ(json::parse(psql("SELECT metadata::text FROM agent_audit WHERE action = 'waf.agent_proxy_port_updated' "
                             "AND target_id = '" + agentID + "' ORDER BY created_at LIMIT 1")),
            (json{{"port", 1024}}));

  // Only WAF agents have one, whatever the body.
  auto host = newAgent(projectID, "ebpf");
  // The body is not valid JSON, yet the answer is about the agent's kind, so the kind is checked
  // before the body is parsed.
  auto r = curl("PUT", project("/agents/" + host + "/proxy-port"), "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"proxy port can only be set for WAF agents","code":"AGENT_KIND_UNSUPPORTED"})");
  auto foreign = newAgent(newProject(user, "owner"));
  // The port is acceptable here, so the refusal can only come from the agent belonging to another
  // project.
  EXPECT_EQ(curl("PUT", project("/agents/" + foreign + "/proxy-port"), R"({"port":2000})").body,
            R"({"error":"agent not found"})");
}

}  // namespace
}  // namespace quarn::api::testing
