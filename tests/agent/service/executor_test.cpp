// The local executor: request documents in, verdict documents out, and its construction from
// the configuration file and the rules document.
#include "agent/service/executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Records what the pipeline was handed and answers a fixed result.
struct Recorder {
  // Guards last and answer inside the analyze function. The tests read last without it, once
  // Analyze has returned.
  std::mutex mu;
  domain::IncomingRequest last;
  // Starts as "allow", so a test that only looks at the request need not set an answer.
  domain::AnalysisResult answer = allowResult();
  static domain::AnalysisResult allowResult() {
    domain::AnalysisResult r;
    r.Action = "allow";
    return r;
  }
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // executor and stay at its address. The tests declare it first, which destroys it last.
  AnalyzeFn fn() {
    return [this](const domain::Context&, const domain::IncomingRequest& r, const AnalyzeConfig&) {
      std::lock_guard g(mu);
      last = r;
      return answer;
    };
  }
};

localExecutor makeExec(Recorder& rec) { return localExecutor(AnalyzeConfig{}, std::nullopt, rec.fn()); }

// Any refused document still answers "allow" with an error text, so a malformed request is let
// through and not blocked. Missing fields are reported one at a time, method before uri: "{}"
// lacks both and names only method. A null document counts as an empty one, whereas an array or a
// field of the wrong type is "invalid json".
TEST(ExecutorAnalyze, RequestErrors) {
  Recorder rec;
  auto exec = makeExec(rec);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{}", R"({"action":"allow","error":"method: is required"})"},
      {"null", R"({"action":"allow","error":"method: is required"})"},
      {R"({"method":"GET"})", R"({"action":"allow","error":"uRI: is required"})"},
      {R"({"uri":"/"})", R"({"action":"allow","error":"method: is required"})"},
      {"not json", R"({"action":"allow","error":"invalid json"})"},
      {"[1,2]", R"({"action":"allow","error":"invalid json"})"},
      {R"({"method":5,"uri":"/"})", R"({"action":"allow","error":"invalid json"})"},
      {R"({"method":"GET","uri":"/","headers":{"a":"b"}})", R"({"action":"allow","error":"invalid json"})"},
      {R"({"method":"GET","uri":"/","body_size":1.5})", R"({"action":"allow","error":"invalid json"})"},
      {R"({"method":"GET","uri":"/","body_size":"7"})", R"({"action":"allow","error":"invalid json"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec.Analyze(c.in), c.want) << c.in;
}

// A body_b64 key takes precedence over body even when it cannot be decoded: "***" yields an empty
// body, not "plain". A negative body_size becomes 0, keys match in any case and unknown keys are
// ignored. The User-Agent header only fills in when the user_agent key is missing.
TEST(ExecutorAnalyze, BuildsTheRequest) {
  Recorder rec;
  auto exec = makeExec(rec);
  struct Case {
    const char* name;
    std::string doc;
    std::string body, userAgent;
    int64_t bodySize;
  } cases[] = {
      {"b64 wins", R"({"method":"POST","uri":"/","body":"plain","body_b64":"aGVsbG8="})", "hello", "", 0},
      {"bad b64 gives empty body", R"({"method":"POST","uri":"/","body":"plain","body_b64":"***"})", "", "", 0},
      {"plain body", R"({"method":"POST","uri":"/","body":"plain","body_size":5})", "plain", "", 5},
      {"negative size ignored", R"({"method":"POST","uri":"/","body_size":-3})", "", "", 0},
      {"ua from header", R"({"method":"GET","uri":"/","headers":{"user-agent":["curl/8"]}})", "", "curl/8", 0},
      {"ua key wins", R"({"method":"GET","uri":"/","user_agent":"mine","headers":{"User-Agent":["curl/8"]}})", "",
       "mine", 0},
      {"keys any case", R"({"METHOD":"GET","Uri":"/","User_Agent":"X","UNKNOWN":[1]})", "", "X", 0},
  };
  for (const auto& c : cases) {
    auto out = exec.Analyze(c.doc);
    // Checked first because rec.last is not reset between rows and could still show an earlier
    // request if this document were refused.
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(rec.last.Body, c.body) << c.name;
    EXPECT_EQ(rec.last.UserAgent, c.userAgent) << c.name;
    EXPECT_EQ(rec.last.BodySize, c.bodySize) << c.name;
  }
  exec.Analyze(R"({"method":"PUT","uri":"/a?b=1","remote_addr":"10.1.2.3:4","host":"h.example","request_id":"r1",)"
               R"("ja3":"abc","headers":{"X-A":["1","2"]}})");
  EXPECT_EQ(rec.last.Method, "PUT");
  EXPECT_EQ(rec.last.URI, "/a?b=1");
  EXPECT_EQ(rec.last.RemoteAddr, "10.1.2.3:4");
  EXPECT_EQ(rec.last.Host, "h.example");
  EXPECT_EQ(rec.last.RequestID, "r1");
  EXPECT_EQ(rec.last.JA3, "abc");
  // Repeated header values stay separate and in order.
  EXPECT_EQ(rec.last.Headers.at("X-A"), (std::vector<std::string>{"1", "2"}));
}

// Keys come out in alphabetical order. Empty lists are written as null and empty strings as "",
// while block_until is left out altogether when it is not set.
TEST(EncodeVerdict, ByteForByte) {
  domain::AnalysisResult allow;
  allow.Action = "allow";
  EXPECT_EQ(encodeVerdict(allow),
            R"({"action":"allow","analyze_method":"","categories":null,"cwe":"","match_detail":"","message":"",)"
            R"("mitre_techniques":null,"score":0})");
  domain::AnalysisResult block;
  block.Action = "block";
  block.Score = 360;
  block.Categories = {"SQLi", "XSS"};
  block.AnalyzeMethod = "semantic";
  block.MatchDetail = "' or <1>";
  block.CWE = "CWE-89";
  block.Message = "blocked \"now\"";
  block.MITRETechniques = {"T1190"};
  // Rule ids and the match source are set here to show that they do not reach the verdict
  // document.
  block.RuleIDs = {942100};
  block.MatchSource = "query";
  block.BlockUntil = TimePoint(std::chrono::seconds(1'797'465'600));  // 2026-12-17T00:00:00Z
  EXPECT_EQ(encodeVerdict(block),
            R"({"action":"block","analyze_method":"semantic","block_until":"2026-12-17T00:00:00Z",)"
            R"("categories":["SQLi","XSS"],"cwe":"CWE-89","match_detail":"' or \u003c1\u003e",)"
            R"("message":"blocked \"now\"","mitre_techniques":["T1190"],"score":360})");
}

TEST(ExecutorSettings, SensitivityAndCRSPaths) {
  // Names are trimmed and compared without regard to case; anything unrecognised, including the
  // empty string, means 2.
  struct S {
    std::string in;
    int64_t want;
  } sens[] = {{"1", 1}, {" Safe ", 1}, {"3", 3}, {"AGGRESSIVE", 3}, {"balanced", 2}, {"", 2}, {"2", 2}, {"other", 2}};
  for (const auto& s : sens) EXPECT_EQ(parseSensitivity(s.in), s.want) << s.in;
  // Only a relative path is joined to the directory. An empty path stays empty, because turning it
  // into the directory itself would make an unset file look configured. The joined result is
  // normalised: "./a/../rules/x.conf" under "/opt/crs/" loses its dot parts, and glob characters
  // pass through.
  struct P {
    std::string dir, path, want;
  } paths[] = {
      {"security-data/crs", "coreruleset/rules/*.conf", "security-data/crs/coreruleset/rules/*.conf"},
      {"security-data/crs", "/etc/crs/setup.conf", "/etc/crs/setup.conf"},
      {"security-data/crs", "", ""},
      {"", "rules/*.conf", "rules/*.conf"},
      {"/opt/crs/", "./a/../rules/x.conf", "/opt/crs/rules/x.conf"},
  };
  for (const auto& p : paths) EXPECT_EQ(resolveCRSPath(p.dir, p.path), p.want) << p.dir << " + " << p.path;
}

class BuildLocalExecutorTest : public ::testing::Test {
 protected:
  TempDir dir{"agent-exec"};
  // Overwrites config.yaml on each call, so options made earlier in the same test would load the
  // newer text. Build the executor before calling this again.
  ExecutorOptions options(const std::string& yaml) {
    WriteFile(dir.path() / "config.yaml", yaml);
    ExecutorOptions o;
    o.load.WorkingDir = dir.str();
    // Hides the real environment from the loader, so variables set on the machine cannot change
    // the outcome.
    o.load.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    return o;
  }
  std::string miniRules() const { return std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/agent/mini_rules/*.conf"; }
  // Blank paths keep the setup file, country database and bot lists out of these tests. The extra
  // text is appended at top level, so it must start in the first column.
  std::string yaml(const std::string& extra = "") const {
    return "crs:\n  default_dir: \"\"\n  setup_file: \"\"\n  rules_glob: \"" + miniRules() +
           "\"\ngeo:\n  country_db_path: \"\"\nbot_defaults:\n  ua_bad_bot_file: \"\"\n  ja3_blacklist_file: \"\"\n" +
           extra;
  }
};

TEST_F(BuildLocalExecutorTest, BuiltInDocumentAndRuleEngine) {
  Config cfg;
  cfg.Sensitivity = "aggressive";
  cfg.ProjectID = "p1";
  // With no RulesPath the built-in rules document is used, which is where the thresholds 150 and
  // 80 come from.
  auto exec = buildLocalExecutor(cfg, options(yaml()));
  ASSERT_TRUE(exec) << exec.error().message;
  const auto& c = (*exec)->cfg();
  EXPECT_EQ(c.Sensitivity, 3);
  EXPECT_EQ(c.ProjectID, "p1");
  EXPECT_EQ(c.BlockThreshold, 150);
  EXPECT_EQ(c.LogThreshold, 80);
  // On with the built-in document, but off in the next test, whose rules file does not mention it.
  EXPECT_TRUE(c.SkipRuleEngineWhenSemanticClean);
  EXPECT_TRUE(c.cachedSemanticConfig.has_value());
  EXPECT_TRUE(c.EnableXSSSemantic);
  ASSERT_TRUE(c.RuleMap.has_value());
  // The key is the leading part of a rule id: 942 covers ids such as 942100.
  EXPECT_EQ(c.RuleMap->at(942).Category, "SQLi");
  ASSERT_TRUE(c.GeoLookup && c.BlockStore && c.RateLimitStore && c.WAF);

  // Runs the real pipeline, not a Recorder. The query decodes to 1' UNION SELECT username,password
  // FROM users--.
  auto attack = (*exec)->Analyze(R"({"method":"GET","uri":"/item?id=1%27%20UNION%20SELECT%20username,password%20FROM%20users--","remote_addr":"127.0.0.1:1"})");
  EXPECT_NE(attack.find(R"("action":"block")"), std::string::npos) << attack;
  EXPECT_NE(attack.find(R"(SQLi)"), std::string::npos) << attack;
  auto benign = (*exec)->Analyze(R"({"method":"GET","uri":"/index.html","remote_addr":"127.0.0.1:1"})");
  EXPECT_NE(benign.find(R"("action":"allow")"), std::string::npos) << benign;
}

TEST_F(BuildLocalExecutorTest, RulesFileAndFailures) {
  WriteFile(dir.path() / "rules.json",
            R"({"categories":{"XSS":{"base_score":40}},"thresholds":{"block":300,"log":30},)"
            R"("ssrf":{"ssrf_blocklist":["metadata.internal"]},"challenge":{"waf_block_format":"json"}})");
  Config cfg;
  // The blanks around the path check that it is trimmed before the file is opened.
  cfg.RulesPath = "  " + (dir.path() / "rules.json").string() + " ";
  auto exec = buildLocalExecutor(cfg, options(yaml()));
  ASSERT_TRUE(exec) << exec.error().message;
  EXPECT_EQ((*exec)->cfg().BlockThreshold, 300);
  EXPECT_FALSE((*exec)->cfg().SkipRuleEngineWhenSemanticClean);
  ASSERT_TRUE((*exec)->cfg().SSRFConfig);
  ASSERT_NE((*exec)->Challenge(), nullptr);
  EXPECT_EQ((*exec)->Challenge()->WAFBlockFormat, "json");
  // The query decodes to <script>, which must land between the file's log threshold of 30 and its
  // block threshold of 300.
  auto logged = (*exec)->Analyze(R"({"method":"GET","uri":"/?q=%3Cscript%3E"})");
  EXPECT_NE(logged.find(R"("action":"log")"), std::string::npos) << logged;

  // A rules file that was named but cannot be found stops construction; falling back to the
  // built-in document would hide the mistake.
  cfg.RulesPath = (dir.path() / "missing.json").string();
  auto missing = buildLocalExecutor(cfg, options(yaml()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing.json"), std::string::npos);

  // Cleared so that the failure below can only come from the YAML.
  cfg.RulesPath.clear();
  auto badYAML = buildLocalExecutor(cfg, options("crs: [unclosed"));
  ASSERT_FALSE(badYAML);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording open.
  EXPECT_EQ(badYAML.error().message.rfind("load app config: ", 0), 0u) << badYAML.error().message;

  // The relative glob is found through default_dir, and the unknown directive must make the engine
  // refuse to start.
  WriteFile(dir.path() / "broken.conf", "SecNoSuchDirective on\n");
  auto badRules = buildLocalExecutor(
      cfg, options("crs:\n  default_dir: \"" + dir.str() + "\"\n  setup_file: \"\"\n  rules_glob: broken.conf\n"));
  ASSERT_FALSE(badRules);
  EXPECT_EQ(badRules.error().message.rfind("init local WAF engine: ", 0), 0u) << badRules.error().message;
}

// Behind a load balancer every request comes from the balancer: X-Forwarded-For names the client,
// and it is believed only from the networks of the trusted-proxies setting (flag, configuration
// key or QUARN_AGENT_TRUSTED_PROXIES; the flag wins; none by default).
TEST_F(BuildLocalExecutorTest, TrustedProxiesNameTheClient) {
  WriteFile(dir.path() / "rules.json",
            R"({"path_exceptions":[{"path":"/admin","ip_rules":{"mode":"allowlist","ips":["203.0.113.7"]}}]})");
  // The allowed client is the last address in the header, the one nearest the balancer. Taking the
  // first, which a client can write itself, would make the trusted rows fail.
  const std::string viaBalancer =
      R"({"method":"GET","uri":"/admin","remote_addr":"10.0.0.5:4711","headers":{"X-Forwarded-For":["198.51.100.1, 203.0.113.7"]}})";
  struct Case {
    const char* name;
    std::string flag, configKey, env;
    bool allowed;
    size_t networks;
  } cases[] = {
      {"nothing trusted", "", "", "", false, 0},
      {"flag", "10.0.0.0/8", "", "", true, 1},
      {"configuration key", "", "192.0.2.1, 10.0.0.0/16", "", true, 2},
      {"environment", "", "", "10.0.0.5", true, 1},
      {"flag wins over the configuration", "192.0.2.0/24", "10.0.0.0/8", "", false, 1},
      {"balancer not among them", "192.0.2.0/24", "", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.RulesPath = (dir.path() / "rules.json").string();
    cfg.TrustedProxies = c.flag;
    // The key is added only when the row sets it, so the other rows test an absent key and not an
    // empty one.
    auto o = options(yaml(c.configKey.empty() ? "" : "agent:\n  trusted_proxies: \"" + c.configKey + "\"\n"));
    // Replaces the blank environment from options with one that knows a single name, holding its
    // own copy of the value.
    o.load.Getenv = [env = c.env](const std::string& name) -> std::optional<std::string> {
      if (name == "QUARN_AGENT_TRUSTED_PROXIES" && !env.empty()) return env;
      return std::nullopt;
    };
    auto exec = buildLocalExecutor(cfg, o);
    ASSERT_TRUE(exec) << exec.error().message;
    EXPECT_EQ((*exec)->cfg().TrustedProxies.size(), c.networks);
    auto verdict = (*exec)->Analyze(viaBalancer);
    // A refusal is recognised by its message, so a block for some other reason would not pass.
    EXPECT_NE(verdict.find(c.allowed ? R"("action":"allow")" : R"("message":"IP not in path allowlist")"),
              std::string::npos)
        << verdict;
  }
  Config bad;
  // One bad entry refuses the whole list, and the error names that entry without its leading
  // blank.
  bad.TrustedProxies = "10.0.0.0/8, balancer";
  auto refused = buildLocalExecutor(bad, options(yaml()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "trusted proxies: invalid network balancer");
}

TEST_F(BuildLocalExecutorTest, ExportsBotListPathsAndSurvivesMissingGeoDB) {
  ::unsetenv("QUARN_UA_BAD_BOT_FILE");
  // The country database does not exist, yet construction must succeed. The bot list paths go into
  // the real process environment, where later tests in the same process can see them.
  auto exec = buildLocalExecutor(
      Config{}, options("crs:\n  rules_glob: \"" + miniRules() + "\"\n  setup_file: \"\"\ngeo:\n  country_db_path: " +
                        dir.str() + "/none.mmdb\nbot_defaults:\n  ua_bad_bot_file: /x/bot.txt\n  ja3_blacklist_file: /x/ja3.txt\n"));
  ASSERT_TRUE(exec) << exec.error().message;
  EXPECT_STREQ(std::getenv("QUARN_UA_BAD_BOT_FILE"), "/x/bot.txt");
  EXPECT_STREQ(std::getenv("QUARN_JA3_BLACKLIST_FILE"), "/x/ja3.txt");
  ASSERT_TRUE((*exec)->cfg().GeoLookup);
  auto country = (*exec)->cfg().GeoLookup->Country("8.8.8.8");
  // Without a database a lookup may fail or give an empty country, but must not invent one.
  EXPECT_TRUE(!country || country->empty());
}

}  // namespace
}  // namespace quarn::agent
