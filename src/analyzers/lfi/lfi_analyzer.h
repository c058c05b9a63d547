#pragma once
// The path-traversal analyzer: does a request text try to reach files it should not?
// Directory traversal in its literal, encoded, double-encoded, overlong UTF-8 and IIS forms,
// file-inclusion stream wrappers, network-share paths, well-known sensitive files, and
// path-like query parameters whose value climbs above its root.
#include <cstdint>
#include <optional>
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

// A text that may be a path value (a path, a drive, an escape of one, a base64 token or the
// compatibility forms of "." and "/"), without "?", "&" or "=": the cheap test before the next.
bool mayNameSystemPath(std::string_view text);
// What one pass over a text tells of its shape, for the tests above without another pass.
struct PathShape {
  bool query = false;          // "?" or "&"
  bool equals = false;         // "="
  bool percent = false;        // "%"
  bool separator = false;      // "/" or "\\"
  bool compatibility = false;  // the compatibility forms of ".", "/" or "\\"
};
PathShape pathShapeOf(std::string_view text);
bool mayNameSystemPath(std::string_view text, const PathShape& shape);
// False only when nothing in the text can be a path value: no separator, escape, compatibility
// form, drive, base64 token or quote before one.
bool mayHoldPathValue(std::string_view text, const PathShape& shape);
// The same before the shape is known, eight bytes at a time.
bool mayHoldPathValue(std::string_view text);
bool holdsPathBytes(std::string_view text);
// Whether a parameter value of the text may begin as a path ("q=/etc/issue", "f=%2fetc").
bool mayHoldParameterPath(const PathShape& shape);
// A path value into the system's tree (/etc, /proc, /var, a Windows directory) or naming a
// configuration, log, credential or shell-history file: one "sensitive_*" record, or none.
std::vector<LFISemanticEvidence> collectLFISystemPathEvidence(std::string_view text, std::string_view location);
// The same for the parameter values of a query string or form body ("q=/etc/issue&page=2").
std::vector<LFISemanticEvidence> collectLFIParameterPathEvidence(std::string_view text, std::string_view location);
// One token of the base64 alphabet, padded to a multiple of four.
bool looksLikeBase64Token(std::string_view text);
// The printable text a base64 token decodes to, when it holds a "/" or "\".
std::optional<std::string> decodeBase64Path(std::string_view text);
// Whether a text holds the compatibility forms of ".", "/" or "\\" that NFKC folds to them.
bool hasCompatibilityDotOrSlash(std::string_view text);
// NFKC for a text that holds compatibility forms of ".", "/" or "\" ("‥／"); others unchanged.
std::string foldCompatibilityForms(std::string_view text);

LFISemanticEvidence newLFIEvidence(std::string_view signal, double confidence, double weight,
                                   std::string_view location, std::string_view context);
std::vector<LFISemanticEvidence> collapseLFIEvidence(std::vector<LFISemanticEvidence> evidence);
ResolvedThresholds resolveLFIThresholds(const LFISemanticPolicy& policy, std::string_view method,
                                        std::string_view route);
double resolveLFIRiskMultiplier(const LFISemanticPolicy& policy, std::string_view method);
std::string_view lfiSeverityFromScore(double score, double blockThreshold);

}  // namespace quarn::analyzers
