#pragma once
// Sign-in tokens: compact JSON Web Tokens signed with HMAC-SHA-256 under the server's secret.
// The token carries the whole sign-in state; the server keeps no list of issued tokens.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace quarn::api {

// The token's payload. Only the expiry and the issue time of the registered claims are set.
struct Claims {
  std::string UserID;  // "user_id"
  std::string Email;   // "email"
  std::string Role;    // "role": the global role, "admin" or "user"
  int64_t ExpiresAt = 0;  // "exp", Unix seconds; 0: absent
  int64_t IssuedAt = 0;   // "iat", Unix seconds; 0: absent
};

// The text of the expired-token error; the sign-in check tells it from every other failure.
inline constexpr std::string_view kErrTokenExpired = "token expired";
inline bool IsTokenExpired(const Error& e) { return e.message == kErrTokenExpired; }

// A token for the user, valid for expireHours (72 when below 1). An empty secret is refused:
// anyone could sign tokens under it.
Result<std::string> SignJWT(std::string_view userID, std::string_view email, std::string_view role,
                            std::string_view secret, int64_t expireHours, const Clock& clock = SystemClock());

// Verifies a token (HS256 only; surrounding white space and double quotes are ignored) and
// returns its claims. An expired token fails with kErrTokenExpired, after its signature has
// been verified; an empty secret is refused.
Result<Claims> ParseJWT(std::string_view token, std::string_view secret, const Clock& clock = SystemClock());

}  // namespace quarn::api
