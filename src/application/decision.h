#pragma once
// Weighing matched rule-engine rules against the thresholds, and the texts of verdicts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/rules_document.h"

namespace quarn::application {

enum ActionCode : int { kActionAllow = 0, kActionLog = 1, kActionBlock = 2 };

struct Decision {
  int action = kActionAllow;
  int64_t score = 0;
  std::vector<int64_t> ruleIDs;        // counted, in the order first seen
  std::vector<int64_t> suppressedIDs;  // above the sensitivity
  std::vector<std::string> suppressedCategories;  // sorted, distinct
};

Decision DecisionEngine(const std::vector<int64_t>& ruleIDs, const engine::RuleMap& ruleMap, int64_t sensitivity,
                        int64_t blockThreshold, int64_t logThreshold);

std::vector<std::string> categoriesFromRuleIDs(const std::vector<int64_t>& ruleIDs, const engine::RuleMap& ruleMap);

struct SemanticBlockText {
  std::string_view category;
  std::string_view message;
};
SemanticBlockText semanticBlockResponse(std::string_view reason);

std::string_view actionString(int action);

std::string blockMessageFromCategories(const std::vector<std::string>& categories);

}  // namespace quarn::application
