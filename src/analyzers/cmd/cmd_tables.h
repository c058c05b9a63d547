#pragma once
// Fixed tables of the OS-command analyzer, generated into cmd_tables_gen.cpp.
#include <array>
#include <string_view>

#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

struct cmdFallbackRule {
  const StartupPattern* pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

// Lower-case names of the commands whose presence in a script counts as evidence.
extern const std::array<std::string_view, 93> dangerousShellCommandNames;
// Redirection targets (compared with the lower-cased target) that count as evidence.
extern const std::array<std::string_view, 9> sensitiveRedirectTargets;
// The gate: shell metacharacters and Windows/PowerShell launcher words.
extern const StartupPattern cmdGatePattern;
// Patterns that judge the text whether or not it parses, in order.
extern const std::array<cmdFallbackRule, 36> cmdFallbackRules;

}  // namespace quarn::analyzers
