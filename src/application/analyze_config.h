#pragma once
// Everything Analyze needs for one project. The agent builds it once per configuration and shares
// it read-only among all requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzers/ssrf/ssrf_blocklist.h"
#include "common/clock.h"
#include "common/ip.h"
#include "domain/interfaces.h"
#include "engine/rules/rules_document.h"
#include "engine/scan/semantic_scan.h"

namespace quarn::siem {
class Sender;
}

namespace quarn::application {

class CleanTextCache;

// 1 "safe", 2 "balanced", 3 "aggressive".
using UserSensitivity = int64_t;
inline constexpr UserSensitivity kSensitivitySafe = 1;
inline constexpr UserSensitivity kSensitivityBalanced = 2;
inline constexpr UserSensitivity kSensitivityAggressive = 3;

struct AnalyzeConfig {
  std::shared_ptr<domain::WAFAnalyzer> WAF;
  std::shared_ptr<domain::BlockStore> BlockStore;
  std::shared_ptr<domain::RateLimitStore> RateLimitStore;
  std::optional<engine::RuleMap> RuleMap;
  UserSensitivity Sensitivity = kSensitivityBalanced;
  int64_t BlockThreshold = 0;  // below 1: 150
  int64_t LogThreshold = 0;    // below 1: 80
  std::optional<engine::BlockPolicyConfig> BlockPolicy;
  int64_t RequestBodyLimit = 0;  // below 1: no limit
  std::shared_ptr<siem::Sender> SIEMSender;
  bool EnableXSSSemantic = false;
  std::shared_ptr<const analyzers::SSRFConfig> SSRFConfig;
  std::optional<engine::GeoConfig> Geo;
  std::shared_ptr<domain::GeoLookup> GeoLookup;
  std::optional<engine::L7FloodConfig> L7Flood;
  std::optional<engine::BotProtectionConfig> BotProtection;
  std::string ProjectID;
  std::optional<engine::SemanticPoliciesConfig> SemanticPolicies;
  bool SkipRuleEngineWhenSemanticClean = false;
  bool DisableSemanticEngines = false;
  std::vector<engine::PathExceptionConfig> PathExceptions;

  // Peers whose X-Forwarded-For / X-Real-IP are believed. Empty: the peer address is the client,
  // so no client can claim another address by sending the header itself.
  std::vector<common::IPNetwork> TrustedProxies;

  // Time for temporary blocks; tests move it by hand.
  Clock Now = SystemClock();

  std::optional<engine::SemanticConfig> cachedSemanticConfig;
  // No analyzer policy of cachedSemanticConfig has per-route or per-method values: neither the
  // route nor the method changes a verdict, so a request without a path override scans with
  // cachedSemanticConfig as it stands.
  bool semanticRouteIndependent = false;
  // Header values already judged clean under cachedSemanticConfig; absent when the verdict on a
  // value may depend on the route.
  std::shared_ptr<CleanTextCache> cleanHeaderTexts;
};

// Fills cachedSemanticConfig (and a fresh cleanHeaderTexts) from the thresholds, rule map, XSS switch, SSRF settings and
// policies. Call once after building the configuration.
void PrecomputeSemanticConfig(AnalyzeConfig& config);

// The scan configuration PrecomputeSemanticConfig would store.
engine::SemanticConfig BuildSemanticConfig(const AnalyzeConfig& config);

}  // namespace quarn::application
