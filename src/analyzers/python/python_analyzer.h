#pragma once
// Python code-injection analyzer: normalises a payload, gates it, collects token, pattern,
// encoding and decoded-payload evidence and scores it against the Python policy.
#include <string>
#include <string_view>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kPyDefaultBlock = 3.0;
inline constexpr double kPyDefaultSoft = 1.5;
inline constexpr size_t kPyMaxEvidence = 24;

PySemanticPolicy defaultPySemanticPolicy();

// policy may be null: the default policy applies. Never fails.
PySemanticResult AnalyzePySemantic(std::string_view payload, std::string_view method, std::string_view route,
                                   std::string_view location, const PySemanticPolicy* policy);

// Thresholds in force; route keys match anywhere inside the route. When several route keys
// match, shorter keys apply first so the longest one wins.
ResolvedThresholds resolvePyThresholds(const PySemanticPolicy& policy, std::string_view method,
                                       std::string_view route);
double resolvePyRiskMultiplier(const PySemanticPolicy& policy, std::string_view method);
std::string_view pySeverityFromScore(double score, double blockThreshold);

std::string pySignalToMatchDetail(std::string_view signal);

}  // namespace quarn::analyzers
