/*
 * Copies a document's analyzer policy into the record the analyzers take. ToSemanticPolicy does
 * the field work, the private convert adds the absent case, and the named functions all go through
 * convert.
 */
#include "engine/rules/policy_conversion.h"

namespace quarn::engine {

namespace {

std::map<std::string, analyzers::SemanticThresholds> convertThresholds(
    const std::map<std::string, SemanticThresholdJSON>& in) {
  std::map<std::string, analyzers::SemanticThresholds> out;
  // The thresholds are filled by position, Block before Soft, so the order must agree with the
  // analyzer's record. Keys are copied as written, without trimming or case folding.
  for (const auto& [key, t] : in) out.emplace(key, analyzers::SemanticThresholds{t.Block, t.Soft});
  return out;
}

std::optional<analyzers::SemanticPolicy> convert(const std::optional<SemanticPolicyJSON>& policy) {
  if (!policy) return std::nullopt;
  return ToSemanticPolicy(*policy);
}

}  // namespace

analyzers::SemanticPolicy ToSemanticPolicy(const SemanticPolicyJSON& policy) {
  analyzers::SemanticPolicy out;
  // No defaults are put in: a policy that is present with a threshold of 0 passes on 0, unlike an
  // absent one.
  out.BlockThreshold = policy.BlockThreshold;
  out.SoftThreshold = policy.SoftThreshold;
  // The analyzer record holds its maps by value; an empty map there means "none".
  out.MethodThreshold = convertThresholds(policy.MethodThreshold);
  out.RouteThreshold = convertThresholds(policy.RouteThreshold);
  out.MethodRisk = policy.MethodRisk;
  return out;
}

// These returns compile only while the shared policy converts to the named type; an analyzer that
// gets a differing record needs its own conversion.
std::optional<analyzers::SQLSemanticPolicy> ToSQLPolicy(const std::optional<SemanticPolicyJSON>& p) { return convert(p); }
std::optional<analyzers::XSSSemanticPolicy> ToXSSPolicy(const std::optional<SemanticPolicyJSON>& p) { return convert(p); }
std::optional<analyzers::CMDSemanticPolicy> ToCMDPolicy(const std::optional<SemanticPolicyJSON>& p) { return convert(p); }
std::optional<analyzers::LFISemanticPolicy> ToLFIPolicy(const std::optional<SemanticPolicyJSON>& p) { return convert(p); }
std::optional<analyzers::SSRFSemanticPolicy> ToSSRFPolicy(const std::optional<SemanticPolicyJSON>& p) {
  return convert(p);
}
std::optional<analyzers::PHPSemanticPolicy> ToPHPPolicy(const std::optional<SemanticPolicyJSON>& p) { return convert(p); }
std::optional<analyzers::PySemanticPolicy> ToPythonPolicy(const std::optional<SemanticPolicyJSON>& p) {
  return convert(p);
}
std::optional<analyzers::JavaSemanticPolicy> ToJavaPolicy(const std::optional<SemanticPolicyJSON>& p) {
  return convert(p);
}

}  // namespace quarn::engine
