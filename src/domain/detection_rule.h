#pragma once
// A host's trace detection rules, as the store keeps them and the server's trace triage runs
// them over each trace event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace quarn::domain {

// A decoded JSON value of a rule condition: numbers are doubles, as every stored number reads.
struct RuleValue {
  enum class Kind { Null, Bool, Number, Text, List };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<RuleValue> list;

  static RuleValue Bool(bool b) {
    RuleValue v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
  static RuleValue Number(double n) {
    RuleValue v;
    v.kind = Kind::Number;
    v.number = n;
    return v;
  }
  static RuleValue Text(std::string s) {
    RuleValue v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
  }
  static RuleValue List(std::vector<RuleValue> items) {
    RuleValue v;
    v.kind = Kind::List;
    v.list = std::move(items);
    return v;
  }
  bool operator==(const RuleValue&) const = default;
};

struct RuleCondition {
  std::string Field;
  std::string Op;
  RuleValue Value;
  bool operator==(const RuleCondition&) const = default;
};

struct DetectionRule {
  std::string ID;
  std::string ProjectID;
  std::string HostID;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  bool BuiltIn = false;
  std::string Action;  // "suppress", "escalate", "downgrade" or "tag"
  std::vector<RuleCondition> Conditions;
  std::optional<int64_t> SeverityOverride;
  int64_t Priority = 0;
  std::vector<std::string> Tags;
  int64_t HitCount = 0;
  std::optional<TimePoint> LastHitAt;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

}  // namespace quarn::domain
