/*
 * Fills gaps in the parsed records with defaults and derives the rule map from the categories.
 * Each ApplyDefaults works in place and takes an empty text or list, or a defaulted number below
 * 1, as not given, so an explicit 0 is replaced too. Running one again changes nothing further.
 */
#include "engine/rules/rules_document.h"

#include "common/unicode.h"
#include "engine/rules/builtin_pages.h"
#include "engine/rules/default_tables.h"

namespace quarn::engine {

namespace {

// Both key-field sections fall back to the older single field, then to the client address.
void defaultKeyFields(std::vector<std::string>& keyFields, const std::string& keyField) {
  // The list wins outright: once it has entries, the single field is ignored and not merged in.
  if (!keyFields.empty()) return;
  if (!keyField.empty()) {
    keyFields.emplace_back(common::TrimSpace(keyField));
    return;
  }
  keyFields.emplace_back("remote_addr");
}

}  // namespace

void BlockPolicyConfig::ApplyDefaults() {
  defaultKeyFields(KeyFields, KeyField);
  if (BlockAfterNBlocks < 1) BlockAfterNBlocks = 5;
  if (BlockDurationSec < 1) BlockDurationSec = 3600;
}

void L7FloodConfig::ApplyDefaults() { defaultKeyFields(KeyFields, KeyField); }

void BotProtectionConfig::ApplyDefaults() {
  if (Mode.empty()) Mode = "log";
  if (BaseScore < 1) BaseScore = 100;
}

void ChallengeConfig::ApplyDefaults() {
  auto orDefault = [](std::string& field, std::string_view def) {
    // Assigning the view copies the text, so the record owns its pages and bodies.
    if (field.empty()) field = def;
  };
  orDefault(Type, "js_challenge");
  orDefault(Trigger, "always");
  if (CookieTTLSec < 1) CookieTTLSec = 3600;
  // A list with entries replaces the built-in one as a whole; the two are not merged.
  if (GoodBotAllowlist.empty()) GoodBotAllowlist.assign(defaultGoodBotAllowlist.begin(), defaultGoodBotAllowlist.end());
  orDefault(CustomJSChallengeHTML, defaultJSChallengeHTML);
  orDefault(CustomClickPuzzleHTML, defaultClickPuzzleHTML);
  orDefault(CustomIPRepBlockHTML, defaultIPRepBlockHTML);
  orDefault(CustomBlockHTML, defaultBlockHTML);
  orDefault(CustomPolicyBlockHTML, defaultPolicyBlockHTML);
  orDefault(CustomGeoBlockHTML, defaultGeoBlockHTML);
  orDefault(CustomWAFBlockJSON, defaultWAFBlockJSON);
  orDefault(CustomPolicyBlockJSON, defaultPolicyBlockJSON);
  orDefault(CustomGeoBlockJSON, defaultGeoBlockJSON);
  orDefault(CustomIPRepBlockJSON, defaultIPRepBlockJSON);
  orDefault(CustomWAFBlockXML, defaultWAFBlockXML);
  orDefault(CustomPolicyBlockXML, defaultPolicyBlockXML);
  orDefault(CustomGeoBlockXML, defaultGeoBlockXML);
  orDefault(CustomIPRepBlockXML, defaultIPRepBlockXML);
}

void PathExceptionConfig::ApplyDefaults() {
  if (Match.empty()) Match = "prefix";
}

std::string DefaultRulesJSON() { return std::string(kDefaultRulesJSON); }

quarn::engine::RuleMap BuildRuleMap(const CategoryConfig& categories) {
  quarn::engine::RuleMap out;
  // The walk follows the family table, not the document, so a category that serves several
  // families yields an entry for each, with its own copy of the settings.
  for (const auto& row : ruleFamilyCategories) {
    auto it = categories.find(std::string(row.Category));
    // A family whose category is not given gets no entry at all, rather than one with zeros, so
    // readers must expect missing keys.
    if (it == categories.end()) continue;
    out[row.Family] = RuleMeta{it->first, it->second.BaseScore, it->second.Sensitivity, it->second.Confidence};
  }
  return out;
}

}  // namespace quarn::engine
