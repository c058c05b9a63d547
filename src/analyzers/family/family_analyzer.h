#pragma once
// The family analyzer: attacks on what sits behind the application rather than on its own code,
// each told by the structure that carries it. A line break followed by a response header (header
// splitting) or by a mail command, an LDAP filter clause, a server-side include directive, a
// session cookie written from a value, server-side JavaScript reaching the process, PHP and Java
// payload shapes, Windows shell and PowerShell commands, a scanner's User-Agent. Each signal
// belongs to a rule family whose base score its finding takes.
#include <cstdint>
#include <string>
#include <string_view>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kFamilyDefaultBlock = 1.0;
inline constexpr double kFamilyDefaultSoft = 0.8;
inline constexpr size_t kFamilyMaxPayload = 65536;

using FamilySemanticPolicy = SemanticPolicy;
using FamilySemanticResult = SemanticResult;
using FamilySemanticEvidence = SemanticEvidence;

// Block 1.0, soft 0.8, method risk 1.0 for every method.
const FamilySemanticPolicy& defaultFamilySemanticPolicy();

// Where a text came from: the scanner signal reads only a User-Agent value.
enum class FamilyText { value, userAgent };

// policy may be null: the default policy applies. Never fails.
FamilySemanticResult AnalyzeFamilySemantic(std::string_view payload, std::string_view method, std::string_view route,
                                           std::string_view location, const FamilySemanticPolicy* policy,
                                           FamilyText kind = FamilyText::value);

// The cheap test before the analysis: false when no structure of a value family can be in the
// text (nor in its percent-decoded form).
bool mayHoldFamilyPayload(std::string_view text);

// The reason code, rule family and match detail a signal is reported with.
struct FamilyVerdict {
  std::string_view reason;
  int64_t family = 0;
  std::string detail;
};
// Empty reason for a signal of no family.
FamilyVerdict familySignalVerdict(std::string_view signal);

// The structures, one per signal, open to tests. Each reads the text as given (the analyzer
// also hands them its percent-decoded form).
bool isHeaderSplitting(std::string_view text);
bool isMailCommand(std::string_view text);
bool isLDAPFilter(std::string_view text);
bool isSSIDirective(std::string_view text);
bool isSessionFixation(std::string_view text);
bool isServerJS(std::string_view text);
bool isPHPPayload(std::string_view text);
bool isJavaPayload(std::string_view text);
bool isWindowsShell(std::string_view text);
bool isPowerShell(std::string_view text);
bool isScannerAgent(std::string_view userAgent);

}  // namespace quarn::analyzers
