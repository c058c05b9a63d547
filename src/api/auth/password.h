#pragma once
// Password hashes: bcrypt ("$2b$", cost 10) through libcrypt.
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::api {

inline constexpr int kBcryptCost = 10;
// bcrypt reads at most 72 bytes; a longer password is refused rather than silently cut.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
// True only when the password matches the stored hash; a malformed hash never matches.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace quarn::api
