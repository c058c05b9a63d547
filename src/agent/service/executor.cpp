/*
 * Builds the agent's analysis setup once and runs requests through it. buildLocalExecutor merges
 * the application configuration, the agent's own settings and the rules document into one
 * AnalyzeConfig. Requests then enter through Analyze as JSON text or through Judge already
 * decoded; both complete the request, pass it to AnalyzeDirect and report to judged before the
 * result goes out. The executor is handed out as a pointer to const, so its configuration must be
 * finished before construction.
 */
#include "agent/service/executor.h"

#include <cstdlib>
#include <filesystem>

#include "agent/service/local_api_gate.h"
#include "common/log.h"
#include "common/path.h"
#include "common/unicode.h"
#include "geo/maxmind_lookup.h"
#include "siem/siem.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"
#include "waf/rule_engine.h"

namespace quarn::agent {
// Trimmed and lowercased first, so " Aggressive " gives 3. There is no error path: "", "2" and "4"
// all give 2.
int64_t parseSensitivity(std::string_view s) {
  std::string v = common::ToLowerASCII(common::TrimSpace(s));
  if (v == "1" || v == "safe") return 1;
  if (v == "3" || v == "aggressive") return 3;
  return 2;
}

std::string resolveCRSPath(std::string_view defaultDir, std::string_view path) {
  // The empty test must stay first, since front() on an empty view is undefined. With "/opt/crs"
  // and "rules/a.conf" the joined text is "/opt/crs/rules/a.conf".
  if (path.empty() || path.front() == '/' || defaultDir.empty()) return std::string(path);
  return common::CleanPath(std::string(defaultDir) + "/" + std::string(path));
}

localExecutor::localExecutor(AnalyzeConfig cfg, std::optional<engine::ChallengeConfig> challenge, AnalyzeFn analyze)
    : cfg_(std::move(cfg)), challenge_(std::move(challenge)), analyze_(std::move(analyze)) {}

domain::AnalysisResult localExecutor::AnalyzeDirect(const domain::IncomingRequest& req) const {
  // The pipeline reads the configuration and never changes it, so every task shares it.
  return analyze_(domain::Context{}, req, cfg_);
}

// Caps how far an encoded body may inflate. The sign is tested before the cast because a negative
// limit would turn into a huge size_t.
size_t localExecutor::decodedBodyLimit() const {
  return cfg_.RequestBodyLimit > 0 ? static_cast<size_t>(cfg_.RequestBodyLimit) : kDefaultDecodedBodyLimit;
}

std::string localExecutor::Analyze(std::string_view requestJSON, const JudgedFn& judged) const {
  return analyzeDocument(
      requestJSON,
      [this, &judged](const domain::IncomingRequest& req) {
        // Runs after completeRequest, so judged sees the inflated body and the filled-in user
        // agent. Capturing judged by reference holds because analyzeDocument calls the lambda
        // before it returns.
        auto result = AnalyzeDirect(req);
        if (judged) judged(req, result);
        return result;
      },
      decodedBodyLimit());
}

Result<domain::AnalysisResult> localExecutor::Judge(domain::IncomingRequest& req, const JudgedFn& judged) const {
  // The base64 argument is empty because this caller already holds the raw body. Unlike Analyze,
  // which turns a missing field into an allow verdict, this returns the error to the caller.
  if (auto st = completeRequest(req, {}, decodedBodyLimit()); !st) return Fail(st.error());
  auto result = AnalyzeDirect(req);
  if (judged) judged(req, result);
  return result;
}

Result<std::shared_ptr<const localExecutor>> buildLocalExecutor(const Config& agentCfg, const ExecutorOptions& options) {
  auto appCfg = config::Load(options.load);
  if (!appCfg) return Fail(appCfg.error().Wrap("load app config"));
  // The last argument of setenv replaces a value already in the environment; an empty setting
  // leaves that value alone. setenv must not race with other threads reading the environment, so
  // build the executor before such threads run.
  if (!appCfg->BotDefaults.UABadBotFile.empty())
    ::setenv("QUARN_UA_BAD_BOT_FILE", appCfg->BotDefaults.UABadBotFile.c_str(), 1);
  if (!appCfg->BotDefaults.JA3BlacklistFile.empty())
    ::setenv("QUARN_JA3_BLACKLIST_FILE", appCfg->BotDefaults.JA3BlacklistFile.c_str(), 1);

  // The flag wins over the configuration (file or QUARN_AGENT_TRUSTED_PROXIES).
  std::string_view trustedText = common::TrimSpace(agentCfg.TrustedProxies);
  // A flag of blanks counts as not given. trustedText is a view, so the string behind it must
  // outlive the parse below.
  if (trustedText.empty()) trustedText = common::TrimSpace(appCfg->Agent.TrustedProxies);
  auto trusted = ParseNetworkList(trustedText);
  if (!trusted) return Fail(trusted.error().Wrap("trusted proxies"));

  auto rules = loadRuleConfig(agentCfg.RulesPath);
  if (!rules) return Fail(rules.error());

  waf::WAFOptions wopts;
  wopts.setupFile = resolveCRSPath(appCfg->CRS.DefaultDir, appCfg->CRS.CRSSetup);
  wopts.rulesGlob = resolveCRSPath(appCfg->CRS.DefaultDir, appCfg->CRS.CRSRules);
  // An unset limit has three effects: the engine gets 1048576 here, cfg.RequestBodyLimit keeps the
  // unset value, and decodedBodyLimit falls back to its own default.
  wopts.requestBodyLimit = rules->RequestBodyLimit > 0 ? rules->RequestBodyLimit : 1'048'576;
  wopts.inMemoryLimit = rules->RequestBodyInMemoryLimit > 0 ? rules->RequestBodyInMemoryLimit : 0;
  wopts.responseBodyLimit = rules->ResponseBodyLimit > 0 ? rules->ResponseBodyLimit : 0;
  auto engine = waf::NewWAF(wopts);
  if (!engine) return Fail(engine.error().Wrap("init local WAF engine"));

  // Starts with a lookup object so that the pointer is set even without a database. A database
  // that fails to open is logged and the build goes on.
  std::shared_ptr<domain::GeoLookup> geo = std::make_shared<geo::NoopLookup>();
  if (!appCfg->Geo.CountryDBPath.empty()) {
    // The local variable geo does not hide the namespace here, because a name before "::" is
    // looked up among namespaces and types only.
    auto lookup = geo::NewMaxMindLookup(appCfg->Geo.CountryDBPath);
    if (lookup) geo = *lookup;
    else log::Printf("agent geo db open failed ({}): {}", appCfg->Geo.CountryDBPath, lookup.error().message);
  }

  AnalyzeConfig cfg;
  cfg.WAF = waf::NewRuleEngineAnalyzer(*engine);
  cfg.BlockStore = stores::blocklist::NewMemoryStore();
  cfg.RateLimitStore = stores::ratelimit::NewMemoryStore();
  cfg.RuleMap = rules->RuleMap;
  cfg.Sensitivity = parseSensitivity(agentCfg.Sensitivity);
  cfg.BlockThreshold = rules->BlockThreshold;
  cfg.LogThreshold = rules->LogThreshold;
  cfg.BlockPolicy = rules->BlockPolicy;
  cfg.RequestBodyLimit = rules->RequestBodyLimit;
  cfg.EnableXSSSemantic = true;
  cfg.Geo = rules->Geo;
  cfg.L7Flood = rules->L7Flood;
  cfg.BotProtection = rules->BotProtection;
  cfg.SemanticPolicies = rules->SemanticPolicies;
  cfg.PathExceptions = rules->PathExceptions;
  cfg.GeoLookup = geo;
  cfg.ProjectID = agentCfg.ProjectID;
  cfg.TrustedProxies = std::move(*trusted);
  if (rules->SemanticPolicies) {
    cfg.SkipRuleEngineWhenSemanticClean = rules->SemanticPolicies->SkipRuleEngineWhenClean;
    cfg.DisableSemanticEngines = rules->SemanticPolicies->DisableSemantic;
  }
  if (const auto& ssrf = rules->SSRFBlocklist) {
    std::shared_ptr<analyzers::SSRFBlocklist> list;
    // Inline lines win over the path: the file is read only when the inline list is empty.
    if (!ssrf->SSRFBlocklist.empty()) {
      list = analyzers::BuildSSRFBlocklistFromLines(ssrf->SSRFBlocklist);
    } else if (!ssrf->SSRFBlocklistPath.empty()) {
      auto loaded = analyzers::LoadSSRFBlocklistFromFile(ssrf->SSRFBlocklistPath);
      if (!loaded.Err) list = loaded.Blocklist;
    }
    if (list) cfg.SSRFConfig = std::make_shared<analyzers::SSRFConfig>(analyzers::SSRFConfig{list});
  }
  if (rules->SIEM && rules->SIEM->Enabled && !rules->SIEM->WebhookURL.empty())
    cfg.SIEMSender = std::make_shared<siem::WebhookSender>(rules->SIEM->WebhookURL, std::chrono::seconds(10));
  // Runs after the assignments above, since it works on the filled cfg, and before cfg is moved
  // into the const executor.
  application::PrecomputeSemanticConfig(cfg);

  AnalyzeFn analyze = options.analyze ? options.analyze : DefaultAnalyze();
  return std::make_shared<const localExecutor>(std::move(cfg), rules->Challenge, std::move(analyze));
}

}  // namespace quarn::agent
