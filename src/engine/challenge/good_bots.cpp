/*
 * Turns the configured crawler list into case-insensitive patterns and matches User-Agents against
 * them. IsGoodBot reads just the compiled patterns, so an edit to GoodBotAllowlist has no effect
 * until PrepareChallengeCfg runs again.
 */
#include "engine/challenge/good_bots.h"

#include <re2/re2.h>

#include "common/unicode.h"
#include "engine/bot/ua_pattern.h"
#include "engine/challenge/challenge_tokens.h"
#include "engine/rules/default_tables.h"

namespace quarn::engine {

void PrepareChallengeCfg(ChallengeConfig* config) {
  if (config == nullptr) return;
  std::vector<std::string_view> entries;
  // The section's own list, or the built-in crawlers when it gives none.
  if (config->GoodBotAllowlist.empty()) {
    entries.assign(defaultGoodBotAllowlist.begin(), defaultGoodBotAllowlist.end());
  } else {
    entries.assign(config->GoodBotAllowlist.begin(), config->GoodBotAllowlist.end());
  }
  // Emptied first, so a repeated call rebuilds the list instead of appending to it.
  config->goodBotRegex.clear();
  RE2::Options opts;
  opts.set_log_errors(false);
  for (std::string_view raw : entries) {
    std::string_view entry = common::TrimSpace(raw);
    if (entry.empty()) continue;
    auto re = std::make_shared<const RE2>("(?i)" + UAEntryToRegex(entry), opts);
    if (re->ok()) config->goodBotRegex.push_back(std::move(re));
  }
  if (config->Enabled && config->SecretKey.empty()) (void)EffectiveChallengeSecret(config->SecretKey);
}

bool IsGoodBot(const ChallengeConfig& config, std::string_view userAgent) {
  // Needed because a pattern that can match empty text would otherwise let a missing User-Agent
  // through.
  if (userAgent.empty()) return false;
  const re2::StringPiece ua(userAgent.data(), userAgent.size());
  for (const auto& re : config.goodBotRegex) {
    if (re && RE2::PartialMatch(ua, *re)) return true;
  }
  return false;
}

Duration CookieTTL(const ChallengeConfig& config) {
  // A negative value counts as unset, like 0.
  if (config.CookieTTLSec > 0) return std::chrono::seconds(config.CookieTTLSec);
  return std::chrono::hours(1);
}

}  // namespace quarn::engine
