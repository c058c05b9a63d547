/*
 * Turns the ids of matched rules into a score and an action, and supplies the wording that goes
 * with a verdict. An id divided by 1000 is the key into the rule map, so rules of one family share
 * their score, confidence and sensitivity. The functions keep no state between calls, and the
 * caller passes in the map.
 */
#include "application/decision.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

namespace quarn::application {

Decision DecisionEngine(const std::vector<int64_t>& ruleIDs, const engine::RuleMap& ruleMap, int64_t sensitivity,
                        int64_t blockThreshold, int64_t logThreshold) {
  Decision d;
  std::unordered_set<int64_t> seen;
  std::set<std::string> suppressedCats;
  for (int64_t id : ruleIDs) {
    if (seen.count(id)) continue;
    // Family 901 sets the rule set up and the x010-x018 rules only check the paranoia level.
    if (id / 1000 == 901) continue;
    int64_t rest = id % 1000;
    // 942013 leaves 13 and is skipped, while 942100 leaves 100 and goes on to be weighed.
    if (rest >= 10 && rest <= 18) continue;
    seen.insert(id);
    auto it = ruleMap.find(id / 1000);
    // An id whose family has no entry is dropped without appearing in either list.
    if (it == ruleMap.end()) continue;
    const engine::RuleMeta& meta = it->second;
    // A suppressed rule adds no score and cannot cause a log entry by itself; it is only reported.
    if (meta.Sensitivity > sensitivity) {
      d.suppressedIDs.push_back(id);
      if (!meta.Category.empty()) suppressedCats.insert(meta.Category);
      continue;
    }
    if (meta.BaseScore > 0) {
      d.ruleIDs.push_back(id);
      // The fraction is cut off for each rule, not for the sum: two rules of score 5 and
      // confidence 0.5 add 2 each, giving 4.
      d.score += static_cast<int64_t>(static_cast<double>(meta.BaseScore) * meta.Confidence);
    }
  }
  d.suppressedCategories.assign(suppressedCats.begin(), suppressedCats.end());
  // A block threshold below 1 turns blocking off. Otherwise any counted rule is logged, even if
  // its share of the score was cut to 0.
  if (blockThreshold >= 1 && d.score >= blockThreshold) {
    d.action = kActionBlock;
  } else if ((logThreshold >= 1 && d.score >= logThreshold) || !d.ruleIDs.empty()) {
    d.action = kActionLog;
  }
  return d;
}

// Unlike the decision, this ignores sensitivity and score, so suppressed rules name their category
// too. The set makes the result sorted and distinct.
std::vector<std::string> categoriesFromRuleIDs(const std::vector<int64_t>& ruleIDs, const engine::RuleMap& ruleMap) {
  std::set<std::string> cats;
  for (int64_t id : ruleIDs) {
    auto it = ruleMap.find(id / 1000);
    if (it != ruleMap.end() && !it->second.Category.empty()) cats.insert(it->second.Category);
  }
  return {cats.begin(), cats.end()};
}

// The views point at string literals, so the result stays valid after the call. An unlisted reason
// falls back to the SQLi category with a general message.
SemanticBlockText semanticBlockResponse(std::string_view reason) {
  struct Row {
    std::string_view reason;
    SemanticBlockText text;
  };
  static constexpr std::array<Row, 14> kRows{{
      {"SEMANTIC_SQL", {"SQLi", "Request blocked: potential SQL injection detected."}},
      {"SEMANTIC_XSS", {"XSS", "Request blocked: potential XSS detected."}},
      {"SEMANTIC_CMD", {"RCE", "Request blocked: potential command injection detected."}},
      {"SEMANTIC_PHP", {"PHP", "Request blocked: potential PHP injection detected."}},
      {"SEMANTIC_PYTHON", {"Python", "Request blocked: potential Python injection detected."}},
      {"SEMANTIC_LFI", {"LFI", "Request blocked: potential path traversal / local file inclusion detected."}},
      {"SEMANTIC_SSRF", {"SSRF", "Request blocked: potential server-side request forgery (SSRF) detected."}},
      {"SEMANTIC_JAVA", {"Java", "Request blocked: potential Java/EL injection detected."}},
      {"SEMANTIC_PROTOCOL", {"ProtocolAttack", "Request blocked: potential header or mail command injection detected."}},
      {"SEMANTIC_LDAP", {"ProtocolAttack", "Request blocked: potential LDAP injection detected."}},
      {"SEMANTIC_SSI", {"RCE", "Request blocked: potential server-side include injection detected."}},
      {"SEMANTIC_SESSION", {"SessionFixation", "Request blocked: potential session fixation detected."}},
      {"SEMANTIC_NODE", {"Node", "Request blocked: potential server-side JavaScript injection detected."}},
      {"SEMANTIC_SCANNER", {"Scanner", "Request blocked: security scanner detected."}},
  }};
  for (const auto& row : kRows) {
    if (row.reason == reason) return row.text;
  }
  return {"SQLi", "Request blocked: suspicious input detected."};
}

std::string_view actionString(int action) {
  switch (action) {
    case kActionLog:
      return "log";
    case kActionBlock:
      return "block";
    default:
      return "allow";
  }
}

// The categories RCE and SQLi give "Request blocked: RCE, SQLi." in the order passed in.
std::string blockMessageFromCategories(const std::vector<std::string>& categories) {
  if (categories.empty()) return "Request blocked by rules.";
  std::string out = "Request blocked: ";
  for (size_t i = 0; i < categories.size(); ++i) {
    if (i) out += ", ";
    out += categories[i];
  }
  out += ".";
  return out;
}

}  // namespace quarn::application
