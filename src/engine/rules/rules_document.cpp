#include "engine/rules/rules_document.h"

#include "common/unicode.h"

namespace quarn::engine {

namespace {

// Both key-field sections fall back to the older single field, then to the client address.
void defaultKeyFields(std::vector<std::string>& keyFields, const std::string& keyField) {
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

void PathExceptionConfig::ApplyDefaults() {
  if (Match.empty()) Match = "prefix";
}

}  // namespace quarn::engine
