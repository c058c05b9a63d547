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
