#pragma once
// The challenge section's prepared parts: the good-crawler patterns that are let through
// without a challenge, the clearance cookie's lifetime, and the secret actually used.
#include <string_view>

#include "common/clock.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {

// Compiles the good-bot list (each entry on its own; one that fails is left out). With
// challenges on and no secret, also makes the process's random secret now, so the warning
// appears at start rather than at the first challenge.
void PrepareChallengeCfg(ChallengeConfig* config);

// True when any good-bot pattern matches anywhere in the (untrimmed) User-Agent.
bool IsGoodBot(const ChallengeConfig& config, std::string_view userAgent);

// CookieTTLSec seconds when above 0, otherwise one hour.
Duration CookieTTL(const ChallengeConfig& config);

}  // namespace quarn::engine
