#pragma once
// Signed, self-contained values of the challenge flow: nonces for challenge pages, clearance
// cookies bound to the client address, and click-puzzle tokens. Nothing is kept on the server;
// every value carries its expiry and an HMAC under a key derived from the challenge secret.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace quarn::engine {

// Fills the span with unpredictable bytes or reports why it could not.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// The system's cryptographic generator (OpenSSL).
RandomSource CryptoRandom();

// Where the challenge operations read the time and random bytes; tests inject their own.
struct ChallengeEnv {
  Clock clock = SystemClock();
  RandomSource random = CryptoRandom();
};

const ChallengeEnv& DefaultChallengeEnv();

inline constexpr int64_t kChallengeNonceLifetimeSec = 300;
inline constexpr int64_t kClickPuzzleLifetimeSec = 300;

using ChallengeKey = std::array<uint8_t, 32>;

// SHA-256 over a fixed label, ":" and the secret. The secret is used as given; callers go
// through EffectiveChallengeSecret first so that an empty secret never becomes a key.
ChallengeKey deriveChallengeHMACKey(std::string_view secret);

// HMAC-SHA-256 of the message, as 64 lower-case hexadecimal digits.
std::string signHMAC(std::span<const uint8_t> key, std::string_view message);

// An empty secret would be a key anyone can compute; it is replaced by a random secret made
// once per process (with a warning). Fails only when that secret could not be made.
Result<std::string_view> EffectiveChallengeSecret(std::string_view secret);

// Equal lengths and equal bytes, compared without an early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whole Unix seconds of the environment's clock.
int64_t UnixSeconds(const ChallengeEnv& env);

// "R:E:S": 16 random bytes in hex, the expiry in Unix seconds, the signature of "R:E".
Result<std::string> GenerateChallengeNonce(std::string_view secret, const ChallengeEnv& env = DefaultChallengeEnv());
bool ValidateChallengeNonce(std::string_view secret, std::string_view nonce,
                            const ChallengeEnv& env = DefaultChallengeEnv());

// The host part of "host:port"; an address with no colon or several (IPv6) stays as it is.
std::string_view sanitizeIP(std::string_view address);

// "E:A:S": expiry, client address without port, signature of "E:A".
Result<std::string> GenerateChallengeCookieWithTTL(std::string_view secret, std::string_view clientAddr,
                                                   Duration lifetime,
                                                   const ChallengeEnv& env = DefaultChallengeEnv());
bool ValidateChallengeCookie(std::string_view secret, std::string_view value, std::string_view clientAddr,
                             const ChallengeEnv& env = DefaultChallengeEnv());

}  // namespace quarn::engine
