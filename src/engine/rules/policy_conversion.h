#pragma once
// A document's analyzer policy turned into the analyzer's own policy record. An absent policy
// stays absent, so the analyzer keeps its built-in default.
#include <optional>

#include "analyzers/scheme/scheme.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// The one conversion all eight analyzers share; the named forms below only fix the result type.
analyzers::SemanticPolicy ToSemanticPolicy(const SemanticPolicyJSON& policy);

std::optional<analyzers::SQLSemanticPolicy> ToSQLPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::XSSSemanticPolicy> ToXSSPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::CMDSemanticPolicy> ToCMDPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::LFISemanticPolicy> ToLFIPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::SSRFSemanticPolicy> ToSSRFPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::PHPSemanticPolicy> ToPHPPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::PySemanticPolicy> ToPythonPolicy(const std::optional<SemanticPolicyJSON>& policy);
std::optional<analyzers::JavaSemanticPolicy> ToJavaPolicy(const std::optional<SemanticPolicyJSON>& policy);

}  // namespace quarn::engine
