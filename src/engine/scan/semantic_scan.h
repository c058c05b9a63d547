#pragma once
// The semantic scan: the enabled analyzers judge one text and the strongest finding wins,
// reported with the reason code of its analyzer and the analyzer's match detail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"
#include "analyzers/ssrf/ssrf_blocklist.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// The settings of one scan. Base scores come from the rule map; an analyzer other than SQL
// and XSS runs only when its base score is above 0.
struct SemanticConfig {
  int64_t BlockThreshold = 150;
  int64_t SQLiBaseScore = 0;
  std::optional<analyzers::SQLSemanticPolicy> SQLSemanticPolicy;
  std::string RequestMethod;  // handed only to analyzers whose policy sets per-method values (methodFor)
  std::string RoutePath;
  int64_t XSSBaseScore = 0;
  std::optional<analyzers::XSSSemanticPolicy> XSSSemanticPolicy;
  int64_t CmdInjectionBaseScore = 0;
  std::optional<analyzers::CMDSemanticPolicy> CMDSemanticPolicy;
  int64_t PHPBaseScore = 0;
  std::optional<analyzers::PHPSemanticPolicy> PHPSemanticPolicy;
  int64_t PythonBaseScore = 0;
  std::optional<analyzers::PySemanticPolicy> PythonSemanticPolicy;
  int64_t LFIBaseScore = 0;
  std::optional<analyzers::LFISemanticPolicy> LFISemanticPolicy;
  int64_t SSRFBaseScore = 0;
  std::optional<analyzers::SSRFSemanticPolicy> SSRFSemanticPolicy;
  int64_t JavaBaseScore = 0;
  std::optional<analyzers::JavaSemanticPolicy> JavaSemanticPolicy;
  bool EnableXSSSemantic = false;
  std::shared_ptr<const analyzers::SSRFConfig> SSRFConfig;
};

// The request method as an analyzer is handed it: only where the project gave that analyzer
// per-method thresholds or risks. The built-in method risks stay out (POST's 1.15 would lift
// harmless JSON bodies over the soft thresholds).
template <class Policy>
std::string_view methodFor(const std::optional<Policy>& policy, std::string_view method) {
  return policy && (!policy->MethodThreshold.empty() || !policy->MethodRisk.empty()) ? method : std::string_view{};
}

// The policy an analyzer is handed; none: its built-in one.
template <class Policy>
const Policy* policyPtr(const std::optional<Policy>& policy) {
  return policy ? &*policy : nullptr;
}

// Where the scans say their evidence was found.
inline constexpr std::string_view kScanLocation = "payload";

// One finding; score 0 with empty texts is the empty finding.
struct semanticResult {
  int64_t score = 0;
  std::string reason;
  std::string detail;

  bool operator==(const semanticResult&) const = default;
};

SemanticConfig SemanticScanConfigFrom(int64_t blockThreshold, const RuleMap* ruleMap);

// Replaces each analyzer policy that the override holds (the path exception's replacements, or
// the document's policies).
void ApplySemanticPolicies(SemanticConfig& config, const std::optional<SemanticPolicyJSON>& sql,
                           const std::optional<SemanticPolicyJSON>& xss, const std::optional<SemanticPolicyJSON>& cmd,
                           const std::optional<SemanticPolicyJSON>& php,
                           const std::optional<SemanticPolicyJSON>& python,
                           const std::optional<SemanticPolicyJSON>& lfi, const std::optional<SemanticPolicyJSON>& ssrf,
                           const std::optional<SemanticPolicyJSON>& java);

// Texts shorter than this run their analyzers one after another on the calling thread: the
// hand-off to the pool costs more than the analyzers do on them. The verdict is the same.
inline constexpr size_t kInlineScanBytes = 1024;

// floor > 0: the caller already holds a finding of that score, so analyzers that cannot score
// above it are skipped and a result at or below it may be empty.
semanticResult SemanticScan(std::string_view text, const SemanticConfig& config, int64_t floor = 0);

bool hasXSSPreCheckChars(std::string_view text);
bool hasSQLSpecialChars(std::string_view text);

struct NormalizedFinding {
  std::string reason;
  std::string detail;
};
NormalizedFinding NormalizeSemanticForSIEM(std::string_view reason, std::string_view detail);

struct Taxonomy {
  std::string CWE;
  std::vector<std::string> MITRETechniques;
};
Taxonomy GetTaxonomyForSemantic(std::string_view reason, std::string_view detail);

}  // namespace quarn::engine
