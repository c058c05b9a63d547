#include "agent/service/pipeline_seam.h"

#include "application/analyze.h"
#include "common/unicode.h"
#include "engine/document/rules_parse.h"

namespace quarn::agent {

Result<engine::LoadResult> loadRuleConfig(const std::string& rulesPath) {
  std::string path(common::TrimSpace(rulesPath));
  if (!path.empty()) return engine::LoadRuleMapFromFile(path);
  return engine::parseRuleMapJSON(engine::DefaultRulesJSON());
}

AnalyzeFn DefaultAnalyze() {
  return [](const domain::Context& ctx, const domain::IncomingRequest& req, const AnalyzeConfig& cfg) {
    return application::Analyze(ctx, req, cfg);
  };
}

}  // namespace quarn::agent
