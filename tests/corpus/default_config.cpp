#include "corpus/default_config.h"

#include <filesystem>

#include "engine/document/rules_parse.h"
#include "engine/rules/rules_document.h"
#include "waf/rule_engine.h"

namespace quarn::corpus {

Result<application::AnalyzeConfig> DefaultDocumentConfig(std::shared_ptr<domain::WAFAnalyzer> waf) {
  auto loaded = engine::LoadRuleMapFromJSON(engine::DefaultRulesJSON());
  if (!loaded) return Fail("parse default rules document: " + loaded.error().message);
  engine::LoadResult& doc = *loaded;
  application::AnalyzeConfig c;
  c.RuleMap = doc.RuleMap;
  c.BlockThreshold = doc.BlockThreshold;
  c.LogThreshold = doc.LogThreshold;
  c.RequestBodyLimit = doc.RequestBodyLimit;
  c.Geo = doc.Geo;
  c.BotProtection = doc.BotProtection;
  c.SemanticPolicies = doc.SemanticPolicies;
  if (doc.SemanticPolicies) {
    c.SkipRuleEngineWhenSemanticClean = doc.SemanticPolicies->SkipRuleEngineWhenClean;
    c.DisableSemanticEngines = doc.SemanticPolicies->DisableSemantic;
  }
  c.PathExceptions = doc.PathExceptions;
  c.EnableXSSSemantic = true;  // as the agent sets it
  c.Sensitivity = application::kSensitivityBalanced;
  c.WAF = std::move(waf);
  application::PrecomputeSemanticConfig(c);
  return c;
}

domain::IncomingRequest BrowserRequest(std::string method, std::string uri, std::string body,
                                       std::string contentType) {
  domain::IncomingRequest r;
  r.Method = std::move(method);
  r.URI = std::move(uri);
  r.RemoteAddr = "198.51.100.20:40000";
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  r.Headers["Host"] = {r.Host};
  r.Headers["User-Agent"] = {r.UserAgent};
  r.Headers["Accept"] = {"text/html,application/xhtml+xml"};
  r.Headers["Accept-Language"] = {"en-US,en;q=0.5"};
  if (!body.empty()) {
    r.Headers["Content-Type"] = {std::move(contentType)};
    r.Headers["Content-Length"] = {std::to_string(body.size())};
    r.Body = std::move(body);
  }
  return r;
}

Result<std::shared_ptr<domain::WAFAnalyzer>> DebianCRS() {
  const char* setup = "/etc/modsecurity/crs/crs-setup.conf";
  if (!std::filesystem::exists(setup) || !std::filesystem::exists("/usr/share/modsecurity-crs/rules")) {
    return Fail("Debian modsecurity-crs is not installed");
  }
  auto w = waf::NewWAF({setup, "/usr/share/modsecurity-crs/rules/*.conf", 0, 0, 0, ""});
  if (!w) return Fail("load CRS: " + w.error().message);
  return std::shared_ptr<domain::WAFAnalyzer>(waf::NewRuleEngineAnalyzer(*w));
}

}  // namespace quarn::corpus
