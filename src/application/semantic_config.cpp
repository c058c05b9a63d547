#include "application/analyze_config.h"
#include "analyzers/sql/sql_parser_pool.h"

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

void PrecomputeSemanticConfig(AnalyzeConfig& config) {
  analyzers::EnsureSQLParserProbed();
  config.cachedSemanticConfig = BuildSemanticConfig(config);
}

}  // namespace quarn::application
