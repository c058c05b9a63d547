#pragma once
// The PHP payload analyzer: does a request text carry PHP code meant to run on the server?
#include <string>
#include <string_view>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kPHPDefaultBlock = 3.0;
inline constexpr double kPHPDefaultSoft = 1.5;
inline constexpr size_t kPHPMaxEvidence = 20;

// Block 3.0, soft 1.5, method risk GET 1.0, POST 1.15, PUT 1.1, PATCH 1.1, DELETE 1.05.
PHPSemanticPolicy defaultPHPSemanticPolicy();

// policy may be null: the default policy applies. Never fails.
PHPSemanticResult AnalyzePHPSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const PHPSemanticPolicy* policy);

// Route entries apply when the route contains their key (an empty key: every non-empty route).
ResolvedThresholds resolvePHPThresholds(const PHPSemanticPolicy& policy, std::string_view method,
                                        std::string_view route);
double resolvePHPRiskMultiplier(const PHPSemanticPolicy& policy, std::string_view method);
std::string_view phpSeverityFromScore(double score, double blockThreshold);
std::string phpSignalToMatchDetail(std::string_view signal);

// The gate: true when either text is worth a closer look.
bool phpPreFilter(std::string_view raw, std::string_view normalized);
// False only when the gate cannot open on raw nor on anything its normalisation makes of it:
// every branch of the gate needs one of a few punctuation bytes, and only a percent or a
// backslash escape can make one that raw lacks. One pass over the bytes, no copy.
bool phpGateMayOpen(std::string_view raw);

}  // namespace quarn::analyzers
