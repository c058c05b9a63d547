/*
 * Converts detection rules between their C++ form and JSON. Condition lists go to text for storage
 * and come back through a decoder that checks their shape, both using the same recursive
 * conversion of single values. The full rule document is only written here, with its keys in a
 * fixed order.
 */
#include "repository/detection_rules_json.h"

#include <cmath>
#include <limits>

#include "common/time_format.h"

namespace quarn::repository {

using domain::RuleValue;

namespace {

// Looks into nested lists too. Without this check nlohmann would write NaN or an infinity as null,
// and the condition would silently change its meaning.
bool finiteEverywhere(const RuleValue& v) {
  if (v.kind == RuleValue::Kind::Number) return std::isfinite(v.number);
  if (v.kind == RuleValue::Kind::List) {
    for (const auto& e : v.list)
      if (!finiteEverywhere(e)) return false;
  }
  return true;
}

std::string rfc3339(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

}  // namespace

nlohmann::json RuleValueToJSON(const RuleValue& v) {
  switch (v.kind) {
    case RuleValue::Kind::Null:
      return nullptr;
    case RuleValue::Kind::Bool:
      return v.boolean;
    case RuleValue::Kind::Number:
      // Below 9e15 a whole double is exact and fits int64_t, so 16.0 becomes 16, while 0.5 and
      // 1e16 stay doubles. NaN fails the first test and infinities the second, so neither reaches
      // the cast.
      if (std::trunc(v.number) == v.number && std::fabs(v.number) < 9e15) return static_cast<int64_t>(v.number);
      return v.number;
    case RuleValue::Kind::Text:
      return v.text;
    case RuleValue::Kind::List: {
      // Made as an array explicitly, so that an empty list is written as [] and not null.
      auto out = nlohmann::json::array();
      for (const auto& e : v.list) out.push_back(RuleValueToJSON(e));
      return out;
    }
  }
  return nullptr;
}

RuleValue RuleValueFromJSON(const nlohmann::json& j) {
  if (j.is_boolean()) return RuleValue::Bool(j.get<bool>());
  if (j.is_number()) return RuleValue::Number(j.get<double>());
  if (j.is_string()) return RuleValue::Text(j.get<std::string>());
  if (j.is_array()) {
    std::vector<RuleValue> items;
    items.reserve(j.size());
    for (const auto& e : j) items.push_back(RuleValueFromJSON(e));
    return RuleValue::List(std::move(items));
  }
  return {};
}

Result<std::string> EncodeConditions(const std::vector<domain::RuleCondition>& conditions) {
  auto out = nlohmann::json::array();
  for (const auto& c : conditions) {
    if (!finiteEverywhere(c.Value)) return Fail("unsupported value: a number that is not finite");
    out.push_back(nlohmann::json{{"field", c.Field}, {"op", c.Op}, {"value", RuleValueToJSON(c.Value)}});
  }
  return out.dump();
}

Result<std::vector<domain::RuleCondition>> DecodeConditions(const nlohmann::json& j) {
  std::vector<domain::RuleCondition> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("want a list of conditions");
  for (const auto& e : j) {
    if (!e.is_object()) return Fail("want a condition object");
    domain::RuleCondition c;
    // Both text members follow one rule: a missing or null key leaves the text empty, any other
    // type fails the whole list. Unknown keys are ignored.
    for (auto [key, member] : std::initializer_list<std::pair<const char*, std::string*>>{{"field", &c.Field},
                                                                                        {"op", &c.Op}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(std::string(key) + ": want a text");
      *member = it->get<std::string>();
    }
    if (auto it = e.find("value"); it != e.end()) c.Value = RuleValueFromJSON(*it);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<domain::RuleCondition>> DecodeConditions(const std::string& text) {
  // With exceptions turned off, bad input comes back as a discarded value. An empty text is bad
  // input too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return DecodeConditions(j);
}

// ordered_json keeps insertion order, so the order of the assignments is the key order of the
// document. Unset optionals are written as null, so their keys are present in every document.
nlohmann::ordered_json ToJSON(const domain::DetectionRule& r) {
  auto conditions = nlohmann::ordered_json::array();
  for (const auto& c : r.Conditions)
    conditions.push_back(nlohmann::ordered_json{{"field", c.Field}, {"op", c.Op}, {"value", nlohmann::ordered_json(RuleValueToJSON(c.Value))}});
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["project_id"] = r.ProjectID;
  j["host_id"] = r.HostID;
  j["name"] = r.Name;
  j["description"] = r.Description;
  j["enabled"] = r.Enabled;
  j["built_in"] = r.BuiltIn;
  j["action"] = r.Action;
  j["conditions"] = std::move(conditions);
  j["severity_override"] = r.SeverityOverride ? nlohmann::ordered_json(*r.SeverityOverride) : nlohmann::ordered_json(nullptr);
  j["priority"] = r.Priority;
  j["tags"] = r.Tags;
  j["hit_count"] = r.HitCount;
  j["last_hit_at"] = r.LastHitAt ? nlohmann::ordered_json(rfc3339(*r.LastHitAt)) : nlohmann::ordered_json(nullptr);
  j["created_at"] = rfc3339(r.CreatedAt);
  j["updated_at"] = rfc3339(r.UpdatedAt);
  return j;
}

}  // namespace quarn::repository
