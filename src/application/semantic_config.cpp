#include "application/analyze_config.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "application/clean_text_cache.h"

namespace quarn::application {

engine::SemanticConfig BuildSemanticConfig(const AnalyzeConfig& config) {
  engine::SemanticConfig c =
      engine::SemanticScanConfigFrom(config.BlockThreshold, config.RuleMap ? &*config.RuleMap : nullptr);
  c.EnableXSSSemantic = config.EnableXSSSemantic;
  c.SSRFConfig = config.SSRFConfig;
  if (config.SemanticPolicies) {
    const auto& p = *config.SemanticPolicies;
    engine::ApplySemanticPolicies(c, p.SQL, p.XSS, p.CMD, p.PHP, p.Python, p.LFI, p.SSRF, p.Java);
  }
  return c;
}

namespace {

// Per-route thresholds make a value's verdict depend on the request's path.
bool routeIndependent(const engine::SemanticConfig& c) {
  for (const auto* p : {&c.SQLSemanticPolicy, &c.XSSSemanticPolicy, &c.CMDSemanticPolicy, &c.PHPSemanticPolicy,
                        &c.PythonSemanticPolicy, &c.LFISemanticPolicy, &c.SSRFSemanticPolicy, &c.JavaSemanticPolicy}) {
    if (*p && !(*p)->RouteThreshold.empty()) return false;
  }
  return true;
}

}  // namespace

void PrecomputeSemanticConfig(AnalyzeConfig& config) {
  analyzers::EnsureSQLParserProbed();
  config.cachedSemanticConfig = BuildSemanticConfig(config);
  config.semanticRouteIndependent = routeIndependent(*config.cachedSemanticConfig);
  config.cleanHeaderTexts = config.semanticRouteIndependent ? std::make_shared<CleanTextCache>() : nullptr;
}

}  // namespace quarn::application
