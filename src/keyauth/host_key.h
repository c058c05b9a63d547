#pragma once
// Host keys: "vuvo_" and 24 lower-case base32 characters, shown once when made. The server keeps
// only an argon2id hash and the first 9 characters, which find the host's row.
#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::keyauth {

inline constexpr std::string_view kKeyPrefix = "vuvo_";
inline constexpr size_t kKeyLength = 29;
inline constexpr size_t kShortPrefixLength = 9;

struct GeneratedKey {
  std::string Key;  // the secret: shown once, never stored or logged
  std::string Prefix;
  std::string Hash;
};

Result<GeneratedKey> Generate();

// "$argon2id$v=19$m=65536,t=2,p=2$<salt>$<digest>" with a fresh 16-byte salt; 97 characters.
Result<std::string> Hash(std::string_view key);

// The same with a given salt, for comparing with other argon2 implementations.
Result<std::string> HashWithSalt(std::string_view key, std::string_view salt);

// Derives again with the stored salt (always 2 passes, 64 MiB, 2 lanes: the parameters written
// in the text are not trusted) and compares in constant time. Derivations of the whole process
// take turns, one per usable core, so a burst of checks cannot claim 64 MiB each at once.
bool Verify(std::string_view key, std::string_view stored);

// HMAC-SHA-256 of a presented key under a random secret drawn once per process: finds a key
// already verified without keeping the key itself. Means nothing to another process.
using KeyTag = std::array<unsigned char, 32>;
KeyTag TagKey(std::string_view key);

bool ValidateFormat(std::string_view key);
bool IsHostKey(std::string_view text);
// The first 9 characters of a 29-character key, else empty.
std::string ShortPrefix(std::string_view key);

}  // namespace quarn::keyauth
