#pragma once
// Server-side check of what the JavaScript challenge posts: the "token" field is the nonce, "|"
// and a base64 proof "nonce:milliseconds:b:codes"; "hless" is the script's headless flag.
#include <string_view>

#include "engine/challenge/challenge_tokens.h"

namespace quarn::engine {

// True only when the nonce is valid, the proof decodes and repeats that nonce, its time lies
// within the nonce's lifetime, every signal code is one the script sends (each at most once),
// and hless is "1" exactly when a code that marks a headless browser is present.
bool ValidateJSChallengeToken(std::string_view secret, std::string_view token, std::string_view hless,
                              const ChallengeEnv& env = DefaultChallengeEnv());

}  // namespace quarn::engine
