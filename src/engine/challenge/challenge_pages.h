#pragma once
// The HTML a challenged client receives. Every form posts to kChallengeVerifyPath, where the
// agent checks the posted values with the token operations.
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/challenge/challenge_tokens.h"

namespace quarn::engine {

inline constexpr std::string_view kChallengeVerifyPath = "/_quarn/challenge/verify";
inline constexpr std::string_view kChallengeInjectPlaceholder = "{{QUARN_INJECT}}";

// Fills every placeholder with the fragment; without one, puts the fragment before the last
// "</body>" (any case), or appends it.
std::string InjectCustomPage(std::string_view page, std::string_view placeholder, std::string_view fragment);

// The puzzle as a fragment for an operator's page; extraFields is program markup.
Result<std::string> BuildClickPuzzleWidget(std::string_view secret, std::string_view returnPath,
                                           std::string_view errorMessage, std::string_view extraFields,
                                           const ChallengeEnv& env = DefaultChallengeEnv());
Result<std::string> BuildClickChallengePage(std::string_view secret, std::string_view returnPath,
                                            std::string_view errorMessage,
                                            const ChallengeEnv& env = DefaultChallengeEnv());
// Second stage of the adaptive challenge.
Result<std::string> BuildAdaptiveClickChallengePage(std::string_view secret, std::string_view returnPath,
                                                    std::string_view errorMessage,
                                                    const ChallengeEnv& env = DefaultChallengeEnv());

std::string BuildJSChallengePage(std::string_view returnPath, std::string_view nonce);
std::string BuildJSChallengeInject(std::string_view returnPath, std::string_view nonce);
// First stage of the adaptive challenge.
std::string BuildAdaptiveJSChallengePage(std::string_view returnPath, std::string_view nonce);

std::string BuildTurnstileChallengePage(std::string_view siteKey, std::string_view returnPath, std::string_view nonce);
std::string BuildHCaptchaChallengePage(std::string_view siteKey, std::string_view returnPath, std::string_view nonce);

std::string BuildSimulationSuccessPage(std::string_view returnPath);

}  // namespace quarn::engine
