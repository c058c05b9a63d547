#include "agent/service/executor.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/service/text_helpers.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/path.h"
#include "common/unicode.h"
#include "geo/maxmind_lookup.h"
#include "siem/siem.h"
#include "stores/block_store.h"
#include "stores/rate_limit_store.h"
#include "validate/validate.h"
#include "waf/rule_engine.h"

namespace quarn::agent {
namespace {

using nlohmann::json;

// The fields the analysis request must carry.
struct analyzeReq {
  std::string Method;
  std::string URI;
  static const validate::Schema<analyzeReq>& ValidationSchema() {
    static const auto schema = [] {
      validate::Schema<analyzeReq> s;
      s.Field("Method", &analyzeReq::Method, "required").Field("URI", &analyzeReq::URI, "required");
      return s;
    }();
    return schema;
  }
};

bool stringMember(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::string rfc3339(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void appendStringArray(std::string& out, const std::vector<std::string>& list) {
  // A result without entries has no list at all: written as null.
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += jsonEscape(list[i]);
    out += '"';
  }
  out += ']';
}

}  // namespace

int64_t parseSensitivity(std::string_view s) {
  std::string v = common::ToLowerASCII(common::TrimSpace(s));
  if (v == "1" || v == "safe") return 1;
  if (v == "3" || v == "aggressive") return 3;
  return 2;
}

std::string resolveCRSPath(std::string_view defaultDir, std::string_view path) {
  if (path.empty() || path.front() == '/' || defaultDir.empty()) return std::string(path);
  return common::CleanPath(std::string(defaultDir) + "/" + std::string(path));
}

bool decodeAnalyzeReq(std::string_view text, domain::IncomingRequest& out, std::string& bodyB64) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (auto& [rawKey, v] : doc.items()) {
    std::string key = common::ToLowerASCII(rawKey);
    bool ok = true;
    if (key == "method") ok = stringMember(v, out.Method);
    else if (key == "uri") ok = stringMember(v, out.URI);
    else if (key == "remote_addr") ok = stringMember(v, out.RemoteAddr);
    else if (key == "host") ok = stringMember(v, out.Host);
    else if (key == "body") ok = stringMember(v, out.Body);
    else if (key == "body_b64") ok = stringMember(v, bodyB64);
    else if (key == "user_agent") ok = stringMember(v, out.UserAgent);
    else if (key == "request_id") ok = stringMember(v, out.RequestID);
    else if (key == "ja3") ok = stringMember(v, out.JA3);
    else if (key == "body_size") {
      if (v.is_number_integer()) out.BodySize = v.get<int64_t>();
      else ok = v.is_null();
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) return false;
      for (auto& [name, values] : v.items()) {
        auto& slot = out.Headers[name];
        if (values.is_null()) continue;
        if (!values.is_array()) return false;
        slot.clear();
        for (auto& one : values) {
          if (!one.is_string()) return false;
          slot.push_back(one.get<std::string>());
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

std::string encodeVerdict(const domain::AnalysisResult& r) {
  std::string out;
  out.reserve(256);
  out += "{\"action\":\"" + jsonEscape(r.Action) + "\"";
  out += ",\"analyze_method\":\"" + jsonEscape(r.AnalyzeMethod) + "\"";
  if (!IsZero(r.BlockUntil)) out += ",\"block_until\":\"" + rfc3339(r.BlockUntil) + "\"";
  out += ",\"categories\":";
  appendStringArray(out, r.Categories);
  out += ",\"cwe\":\"" + jsonEscape(r.CWE) + "\"";
  out += ",\"match_detail\":\"" + jsonEscape(r.MatchDetail) + "\"";
  out += ",\"message\":\"" + jsonEscape(r.Message) + "\"";
  out += ",\"mitre_techniques\":";
  appendStringArray(out, r.MITRETechniques);
  out += ",\"score\":" + std::to_string(r.Score) + "}";
  return out;
}

localExecutor::localExecutor(AnalyzeConfig cfg, std::optional<engine::ChallengeConfig> challenge, AnalyzeFn analyze)
    : cfg_(std::move(cfg)), challenge_(std::move(challenge)), analyze_(std::move(analyze)) {}

domain::AnalysisResult localExecutor::AnalyzeDirect(const domain::IncomingRequest& req) const {
  // The pipeline reads the configuration and never changes it, so every task shares it.
  return analyze_(domain::Context{}, req, cfg_);
}

std::string localExecutor::Analyze(std::string_view requestJSON) const {
  domain::IncomingRequest req;
  std::string bodyB64;
  if (!decodeAnalyzeReq(requestJSON, req, bodyB64)) return R"({"action":"allow","error":"invalid json"})";
  analyzeReq required{req.Method, req.URI};
  if (auto st = validate::Struct(required); !st)
    return R"({"action":"allow","error":")" + jsonEscape(st.error().message) + "\"}";
  if (req.UserAgent.empty()) req.UserAgent = headerValue(req.Headers, "User-Agent");
  if (req.BodySize < 0) req.BodySize = 0;
  if (!bodyB64.empty()) req.Body = common::Base64Decode(bodyB64).value_or(std::string());
  return encodeVerdict(AnalyzeDirect(req));
}

Result<std::shared_ptr<const localExecutor>> buildLocalExecutor(const Config& agentCfg, const ExecutorOptions& options) {
  auto appCfg = config::Load(options.load);
  if (!appCfg) return Fail(appCfg.error().Wrap("load app config"));
  if (!appCfg->BotDefaults.UABadBotFile.empty())
    ::setenv("QUARN_UA_BAD_BOT_FILE", appCfg->BotDefaults.UABadBotFile.c_str(), 1);
  if (!appCfg->BotDefaults.JA3BlacklistFile.empty())
    ::setenv("QUARN_JA3_BLACKLIST_FILE", appCfg->BotDefaults.JA3BlacklistFile.c_str(), 1);

  auto rules = loadRuleConfig(agentCfg.RulesPath);
  if (!rules) return Fail(rules.error());

  waf::WAFOptions wopts;
  wopts.setupFile = resolveCRSPath(appCfg->CRS.DefaultDir, appCfg->CRS.CRSSetup);
  wopts.rulesGlob = resolveCRSPath(appCfg->CRS.DefaultDir, appCfg->CRS.CRSRules);
  wopts.requestBodyLimit = rules->RequestBodyLimit > 0 ? rules->RequestBodyLimit : 1'048'576;
  wopts.inMemoryLimit = rules->RequestBodyInMemoryLimit > 0 ? rules->RequestBodyInMemoryLimit : 0;
  wopts.responseBodyLimit = rules->ResponseBodyLimit > 0 ? rules->ResponseBodyLimit : 0;
  auto engine = waf::NewWAF(wopts);
  if (!engine) return Fail(engine.error().Wrap("init local WAF engine"));

  std::shared_ptr<domain::GeoLookup> geo = std::make_shared<geo::NoopLookup>();
  if (!appCfg->Geo.CountryDBPath.empty()) {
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
  if (rules->SemanticPolicies) {
    cfg.SkipRuleEngineWhenSemanticClean = rules->SemanticPolicies->SkipRuleEngineWhenClean;
    cfg.DisableSemanticEngines = rules->SemanticPolicies->DisableSemantic;
  }
  if (const auto& ssrf = rules->SSRFBlocklist) {
    std::shared_ptr<analyzers::SSRFBlocklist> list;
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
  application::PrecomputeSemanticConfig(cfg);

  AnalyzeFn analyze = options.analyze ? options.analyze : DefaultAnalyze();
  return std::make_shared<const localExecutor>(std::move(cfg), rules->Challenge, std::move(analyze));
}

}  // namespace quarn::agent
