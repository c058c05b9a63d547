#pragma once
// What the local executor hands the analysis pipeline: the project's settings and services,
// and the pipeline itself as a function object, so the executor does not depend on how the
// pipeline is put together.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzers/ssrf/ssrf_blocklist.h"
#include "common/error.h"
#include "domain/context.h"
#include "domain/interfaces.h"
#include "domain/types.h"
#include "engine/rules/rules_document.h"

namespace quarn::agent {

struct AnalyzeConfig {
  std::shared_ptr<domain::WAFAnalyzer> WAF;
  std::shared_ptr<domain::BlockStore> BlockStore;
  std::shared_ptr<domain::RateLimitStore> RateLimitStore;
  engine::RuleMap RuleMap;
  int64_t Sensitivity = 2;
  int64_t BlockThreshold = engine::kDefaultBlockThreshold;
  int64_t LogThreshold = engine::kDefaultLogThreshold;
  std::optional<engine::BlockPolicyConfig> BlockPolicy;
  int64_t RequestBodyLimit = 0;
  std::string SIEMWebhookURL;  // empty: no SIEM delivery
  bool EnableXSSSemantic = true;
  std::shared_ptr<const analyzers::SSRFConfig> SSRFConfig;
  std::optional<engine::GeoConfig> Geo;
  std::optional<engine::L7FloodConfig> L7Flood;
  std::optional<engine::BotProtectionConfig> BotProtection;
  std::optional<engine::SemanticPoliciesConfig> SemanticPolicies;
  std::vector<engine::PathExceptionConfig> PathExceptions;
  std::shared_ptr<domain::GeoLookup> GeoLookup;
  std::string ProjectID;
  bool SkipRuleEngineWhenClean = false;
  bool DisableSemantic = false;
};

using AnalyzeFn =
    std::function<domain::AnalysisResult(const domain::Context&, const domain::IncomingRequest&, const AnalyzeConfig&)>;

// The rules document: the file at rulesPath, or the built-in document when it is blank.
Result<engine::LoadResult> loadRuleConfig(const std::string& rulesPath);

// The pipeline this build links.
AnalyzeFn DefaultAnalyze();

}  // namespace quarn::agent
