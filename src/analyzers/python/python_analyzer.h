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

// The gate: the text or its normalisation is worth a closer look.
bool pyGateOpens(std::string_view bounded, std::string_view normalized);
// False only when the gate cannot open on the text nor on its normalisation: no byte that a
// branch of the gate, a serialisation marker or the normalisation needs, and none of the words
// the gate matches alone. One pass over the bytes, no copy.
bool pyGateMayOpen(std::string_view text);

}  // namespace quarn::analyzers
