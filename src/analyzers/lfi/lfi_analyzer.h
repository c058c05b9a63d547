#pragma once
// The path-traversal analyzer: does a request text try to reach files it should not?
// Directory traversal in its literal, encoded, double-encoded, overlong UTF-8 and IIS forms,
// file-inclusion stream wrappers, network-share paths, well-known sensitive files, and
// path-like query parameters whose value climbs above its root.
#include <string>
#include <string_view>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kLFIDefaultBlock = 3.0;
inline constexpr double kLFIDefaultSoft = 1.3;
inline constexpr size_t kLFIMaxPayload = 65536;

// Block 3.0, soft 1.3, method risk GET 1.0, POST 1.1, PUT 1.1, PATCH 1.1, DELETE 1.05.
const LFISemanticPolicy& defaultLFISemanticPolicy();

// policy may be null: the default policy applies. Never fails.
LFISemanticResult AnalyzeLFISemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const LFISemanticPolicy* policy);

// "lfi_" and the trimmed, lower-cased signal; empty for an empty signal.
std::string lfiSignalToMatchDetail(std::string_view signal);

// The steps, open to tests.
bool hasLFIHint(std::string_view text);
std::string recursiveDecode(std::string_view text, int passes);
// Over-long UTF-8 forms of ASCII characters ("\xC0\xAF" for "/", "\xE0\x80\xAE" for ".") as the
// ASCII characters that lax decoders make of them.
std::string foldOverlongUTF8(std::string_view text);
// recursiveDecode with two passes, over-long forms folded, back-slashes made slashes.
std::string decodeForPath(std::string_view text);
bool pathEscapesRoot(std::string_view path);
std::vector<LFISemanticEvidence> collectLFIStreamWrapperEvidence(std::string_view text, std::string_view location);
std::vector<LFISemanticEvidence> collectLFIPatternEvidence(std::string_view text, std::string_view location);
std::vector<LFISemanticEvidence> collectLFISensitivePathEvidence(std::string_view text, std::string_view location);
std::vector<LFISemanticEvidence> collectLFIStructuralEvidence(std::string_view text, std::string_view location);
std::vector<LFISemanticEvidence> collectLFINormalizedEvidence(std::string_view text, std::string_view location);

LFISemanticEvidence newLFIEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view context);
std::vector<LFISemanticEvidence> collapseLFIEvidence(std::vector<LFISemanticEvidence> evidence);
ResolvedThresholds resolveLFIThresholds(const LFISemanticPolicy& policy, std::string_view method,
                                        std::string_view route);
double resolveLFIRiskMultiplier(const LFISemanticPolicy& policy, std::string_view method);
std::string_view lfiSeverityFromScore(double score, double blockThreshold);

}  // namespace quarn::analyzers
