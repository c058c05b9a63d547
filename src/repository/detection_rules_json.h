#pragma once
// The JSON forms of detection rules: the stored condition list and the rule document the rules
// API answers. Brings in nlohmann.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "domain/detection_rule.h"

namespace quarn::repository {

// Whole numbers go out without a fraction, so the database keeps 16 and not 16.0.
nlohmann::json RuleValueToJSON(const domain::RuleValue& v);
// Every number reads as a double, objects as null (no condition value is an object).
domain::RuleValue RuleValueFromJSON(const nlohmann::json& j);

// Fails for numbers JSON cannot carry (NaN, infinities).
Result<std::string> EncodeConditions(const std::vector<domain::RuleCondition>& conditions);
// JSON null is an empty list; anything but a list of objects with text "field" and "op" fails.
Result<std::vector<domain::RuleCondition>> DecodeConditions(const nlohmann::json& j);
Result<std::vector<domain::RuleCondition>> DecodeConditions(const std::string& text);

nlohmann::ordered_json ToJSON(const domain::DetectionRule& r);

}  // namespace quarn::repository
