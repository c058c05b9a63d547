#pragma once
// The OS-command analyzer: does a request text carry shell command injection? The text is
// parsed as a bash script and walked for dangerous commands and the constructs around them,
// and 36 fixed patterns add what a parse cannot see (reverse shells, encoded execution,
// PowerShell, Windows tools, separator and expansion tricks).
#include <string>
#include <string_view>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

inline constexpr double kCMDDefaultBlock = 3.0;
inline constexpr double kCMDDefaultSoft = 1.5;
inline constexpr size_t kCMDMaxPayload = 65536;
// Records per source: the tree walk and the fallback rows make at most this many each.
inline constexpr size_t kCMDMaxEvidence = 16;

// Block 3.0, soft 1.5, method risk GET 1.0, POST 1.15, PUT 1.1, PATCH 1.1, DELETE 1.1.
const CMDSemanticPolicy& defaultCMDSemanticPolicy();

// policy may be null: the default policy applies. Never fails.
CMDSemanticResult AnalyzeCMDSemantic(std::string_view payload, std::string_view method, std::string_view route,
                                     std::string_view location, const CMDSemanticPolicy* policy);

// "cmd_" and the trimmed, lower-cased signal; empty for an empty signal.
std::string cmdSignalToMatchDetail(std::string_view signal);

}  // namespace quarn::analyzers
