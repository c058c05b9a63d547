/*
 * Turns the project's settings into the configuration the semantic scan runs with, and prepares it
 * ahead of requests. The precompute step stores a copy, so it must run again after a setting
 * changes.
 */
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
    // Applied last, on top of the threshold, rule map and switches set above.
    engine::ApplySemanticPolicies(c, p.SQL, p.XSS, p.CMD, p.PHP, p.Python, p.LFI, p.SSRF, p.Java);
  }
  return c;
}

namespace {

// Per-route and per-method values make a value's verdict depend on the request's path and method.
bool routeIndependent(const engine::SemanticConfig& c) {
  auto independent = [](const auto& p) {
    // An analyzer without a policy cannot vary by route.
    return !p || (p->RouteThreshold.empty() && p->MethodThreshold.empty() && p->MethodRisk.empty());
  };
  return independent(c.SQLSemanticPolicy) && independent(c.XSSSemanticPolicy) && independent(c.CMDSemanticPolicy) &&
         independent(c.PHPSemanticPolicy) && independent(c.PythonSemanticPolicy) &&
         independent(c.LFISemanticPolicy) && independent(c.SSRFSemanticPolicy) && independent(c.JavaSemanticPolicy);
}

}  // namespace

void PrecomputeSemanticConfig(AnalyzeConfig& config) {
  analyzers::EnsureSQLParserProbed();
  config.cachedSemanticConfig = BuildSemanticConfig(config);
  // Reads the configuration stored just above, so the order matters.
  config.semanticRouteIndependent = routeIndependent(*config.cachedSemanticConfig);
  // A text found clean on one path could score on another, so clean header values are remembered
  // only when routes make no difference.
  config.cleanHeaderTexts = config.semanticRouteIndependent ? std::make_shared<CleanTextCache>() : nullptr;
}

}  // namespace quarn::application
