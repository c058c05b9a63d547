#include "corpus/default_config.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/rules/rules_document.h"
#include "waf/rule_engine.h"

namespace quarn::corpus {

Result<application::AnalyzeConfig> DefaultDocumentConfig(std::shared_ptr<domain::WAFAnalyzer> waf) {
  auto doc = nlohmann::json::parse(engine::DefaultRulesJSON(), nullptr, false);
  if (doc.is_discarded()) return Fail("default rules document does not parse");
  application::AnalyzeConfig c;
  engine::CategoryConfig cats;
  for (auto& [name, v] : doc.at("categories").items()) {
    cats[name] = {v.value("base_score", int64_t{0}), v.value("sensitivity", int64_t{0}), v.value("confidence", 0.0)};
  }
  c.RuleMap = engine::BuildRuleMap(cats);
  c.BlockThreshold = doc["thresholds"].value("block", int64_t{150});
  c.LogThreshold = doc["thresholds"].value("log", int64_t{80});
  const auto& sp = doc["semantic_policies"];
  c.SkipRuleEngineWhenSemanticClean = sp.value("skip_coraza_when_clean", false);
  c.DisableSemanticEngines = sp.value("disable_semantic", false);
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
