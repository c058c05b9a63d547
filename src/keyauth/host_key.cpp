/*
 * Makes host keys and checks presented ones against stored argon2id text. Generate draws random
 * bytes, encodes them and passes the finished key to Hash, which adds a fresh salt and leaves the
 * derivation and the text to HashWithSalt. Verify takes that text apart and derives again through
 * the same helper, so making and checking share one process-wide limit on memory. TagKey stands
 * apart: a cheap keyed hash with no derivation.
 */
#include "keyauth/host_key.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "common/encoding.h"
#include "common/thread_pool.h"

namespace quarn::keyauth {

namespace {

// Verify derives with these three constants and not with the values in the stored text, so
// changing one makes hashes already stored stop matching.
constexpr uint32_t kPasses = 2;
constexpr uint32_t kMemoryKiB = 64 * 1024;
constexpr uint32_t kLanes = 2;
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;
constexpr size_t kRandomBytes = 15;  // 120 bits: exactly 24 base32 characters

// Emits a character whenever five bits are ready and pads the last group with zero bits, without
// "=". One byte 0xFF gives index 31, "7"; its three left-over bits then become 11100, index 28,
// "4".
std::string base32Lower(const unsigned char* data, size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// One derivation per usable core at a time: each holds 64 MiB while it runs.
class derivationTurns {
 public:
  derivationTurns() : free_(common::UsableCPUs()) {}
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // Each Give frees one turn, so waking one waiter is enough.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// The length of out sets the digest length, which argon2 also mixes into the result, so a caller
// must size it before the call.
bool derive(std::string_view key, std::string_view salt, std::vector<unsigned char>& out) {
  static derivationTurns turns;
  turns.Take();
  bool ok = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, key.data(), key.size(), salt.data(), salt.size(),
                              out.data(), out.size()) == ARGON2_OK;
  turns.Give();
  return ok;
}

std::array<unsigned char, 32> tagSecret() {
  std::array<unsigned char, 32> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    std::random_device rd;  // getrandom(2) underneath
    for (auto& b : secret) b = static_cast<unsigned char>(rd());
  }
  return secret;
}

}  // namespace

bool ValidateFormat(std::string_view key) { return key.size() == kKeyLength && IsHostKey(key); }

bool IsHostKey(std::string_view text) { return text.substr(0, kKeyPrefix.size()) == kKeyPrefix; }

// Five of the characters are the fixed prefix and four are random, so two keys can share a short
// prefix; Verify settles the match.
std::string ShortPrefix(std::string_view key) {
  if (key.size() != kKeyLength) return {};
  return std::string(key.substr(0, kShortPrefixLength));
}

Result<GeneratedKey> Generate() {
  unsigned char raw[kRandomBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("keyauth: read random: RAND_bytes failed");
  GeneratedKey g;
  g.Key = std::string(kKeyPrefix) + base32Lower(raw, sizeof raw);
  // Only the encoded copy is needed from here on, so the raw bytes are wiped from the stack.
  OPENSSL_cleanse(raw, sizeof raw);
  g.Prefix = ShortPrefix(g.Key);
  auto h = Hash(g.Key);
  if (!h) return Fail(h.error());
  g.Hash = std::move(*h);
  return g;
}

Result<std::string> Hash(std::string_view key) {
  if (!ValidateFormat(key)) return Fail("keyauth: invalid key format");
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("keyauth: read salt: RAND_bytes failed");
  return HashWithSalt(key, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
}

Result<std::string> HashWithSalt(std::string_view key, std::string_view salt) {
  if (!ValidateFormat(key)) return Fail("keyauth: invalid key format");
  std::vector<unsigned char> digest(kDigestBytes);
  if (!derive(key, salt, digest)) return Fail("keyauth: argon2id failed");
  std::string out = "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(kMemoryKiB) +
                    ",t=" + std::to_string(kPasses) + ",p=" + std::to_string(kLanes) + "$";
  out += common::Base64Encode(salt, common::Base64Alphabet::Standard, false);
  out += '$';
  out += common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      common::Base64Alphabet::Standard, false);
  return out;
}

bool Verify(std::string_view key, std::string_view stored) {
  if (!ValidateFormat(key)) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t d = stored.find('$', start);
    parts.push_back(stored.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  // The text starts with "$", so the first of the six parts is empty and the salt and digest are
  // parts 4 and 5.
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  auto salt = common::Base64Decode(parts[4], common::Base64Alphabet::Standard, false);
  auto want = common::Base64Decode(parts[5], common::Base64Alphabet::Standard, false);
  if (!salt || !want || want->empty()) return false;
  std::vector<unsigned char> got(want->size());
  if (!derive(key, *salt, got)) return false;
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

KeyTag TagKey(std::string_view key) {
  // Drawn on the first call and kept, so equal keys give equal tags until the process ends.
  static const auto secret = tagSecret();
  KeyTag tag{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(key.data()),
       key.size(), tag.data(), &n);
  return tag;
}

}  // namespace quarn::keyauth
