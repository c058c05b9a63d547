/*
 * Issues and checks the signed values of the challenge: a nonce of the form
 * random:expiry:signature and a clearance cookie of the form expiry:address:signature. Nothing
 * issued is stored; a check recomputes the signature with a key derived from the secret and
 * compares the expiry with the clock. Generating and validating must therefore use the same secret
 * and build the signed text in the same way. Clock and randomness come from ChallengeEnv, so a
 * caller can supply its own.
 */
#include "engine/challenge/challenge_tokens.h"

#include <charconv>
#include <climits>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/log.h"

namespace quarn::engine {
namespace {

// Fixed for every agent that shares a secret; changing it invalidates all outstanding values.
constexpr std::string_view kKeyLabel = "quarn-challenge-v1";
static_assert(kKeyLabel.size() == 18);

// Written as 32 hex digits in the nonce.
constexpr size_t kNonceRandomBytes = 16;

// Runs at most once, as the initialiser of the static in EffectiveChallengeSecret, so the log line
// appears at most once per process. The 32 bytes become 64 hex digits.
Result<std::string> makeProcessSecret() {
  std::array<uint8_t, 32> bytes{};
  if (auto st = CryptoRandom()(bytes); !st) return Fail(st.error().Wrap("make challenge secret"));
  log::Line(
      "[CHALLENGE] challenge secret_key is empty: using a random secret made at start; clearance cookies "
      "and open challenges end with this process and are not shared with other agents");
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool parseInt64(std::string_view text, int base, int64_t& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading '+', so it is skipped by hand; the next check keeps "+-5"
  // from passing as -5.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(first, last, out, base);
  // The whole text must be a number that fits: "15x" stops early and fails, and an overflow is
  // reported through ec.
  return ec == std::errc() && ptr == last;
}

}  // namespace

RandomSource CryptoRandom() {
  return [](std::span<uint8_t> out) -> Status {
    if (out.empty()) return {};
    // RAND_bytes takes an int length, so the size is checked before the cast.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return Fail("read random bytes: " + std::to_string(ERR_get_error()));
    }
    return {};
  };
}

const ChallengeEnv& DefaultChallengeEnv() {
  static const ChallengeEnv env;
  return env;
}

// The key is the SHA-256 digest of the label, a ':' and the secret. A change to any of the three
// makes values signed earlier fail.
ChallengeKey deriveChallengeHMACKey(std::string_view secret) {
  ChallengeKey key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // Failure here means OpenSSL cannot do SHA-256 at all: a broken installation, not an input.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, kKeyLabel.data(), kKeyLabel.size()) != 1 || EVP_DigestUpdate(ctx, ":", 1) != 1 ||
      EVP_DigestUpdate(ctx, secret.data(), secret.size()) != 1 || EVP_DigestFinal_ex(ctx, key.data(), &len) != 1) {
    // Freeing a null context is allowed, so this also covers a failed allocation.
    EVP_MD_CTX_free(ctx);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return key;
}

// HMAC-SHA256 gives 32 bytes, returned as 64 hex digits.
std::string signHMAC(std::span<const uint8_t> key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The result is a view of the caller's secret or of the process-wide one, so a passed secret must
// live as long as the result is used.
Result<std::string_view> EffectiveChallengeSecret(std::string_view secret) {
  if (!secret.empty()) return secret;
  // The first outcome is kept for the life of the process, a failure as well as a secret.
  static const Result<std::string> processSecret = makeProcessSecret();
  if (!processSecret) return Fail(processSecret.error());
  return std::string_view(*processSecret);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Takes the same time wherever the first difference lies, so timing does not tell how much of a
  // guessed signature was right. An early return on unequal sizes reveals only the length.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int64_t UnixSeconds(const ChallengeEnv& env) {
  auto since = env.clock().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

Result<std::string> GenerateChallengeNonce(std::string_view secret, const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return Fail(effective.error());
  std::array<uint8_t, kNonceRandomBytes> bytes{};
  if (auto st = env.random(bytes); !st) return Fail(st.error());
  std::string body = common::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  body += ':';
  // The expiry is part of the signed text, so it cannot be extended without the secret.
  body += std::to_string(UnixSeconds(env) + kChallengeNonceLifetimeSec);
  auto key = deriveChallengeHMACKey(*effective);
  std::string sig = signHMAC(key, body);
  return body + ":" + sig;
}

bool ValidateChallengeNonce(std::string_view secret, std::string_view nonce, const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return false;
  size_t c1 = nonce.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = nonce.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  // For "ab:100:ff" the signed part is "ab:100", the expiry "100" and the signature "ff". Further
  // colons would fall into the signature and make it differ.
  std::string_view signedPart = nonce.substr(0, c2);
  std::string_view expiry = nonce.substr(c1 + 1, c2 - c1 - 1);
  std::string_view sig = nonce.substr(c2 + 1);
  auto key = deriveChallengeHMACKey(*effective);
  if (!ConstantTimeEqual(signHMAC(key, signedPart), sig)) return false;
  int64_t exp = 0;
  if (!parseInt64(expiry, 10, exp)) return false;
  // Still valid in the expiry second itself: with expiry 100 it passes at 100 and fails at 101.
  return exp >= UnixSeconds(env);
}

std::string_view sanitizeIP(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return address;
  if (address.find(':', colon + 1) != std::string_view::npos) return address;
  return address.substr(0, colon);
}

Result<std::string> GenerateChallengeCookieWithTTL(std::string_view secret, std::string_view clientAddr,
                                                   Duration lifetime, const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return Fail(effective.error());
  // The lifetime is cut to whole seconds, so 1500 ms adds 1.
  int64_t exp = UnixSeconds(env) + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  std::string body = std::to_string(exp);
  body += ':';
  body += sanitizeIP(clientAddr);
  auto key = deriveChallengeHMACKey(*effective);
  std::string sig = signHMAC(key, body);
  return body + ":" + sig;
}

bool ValidateChallengeCookie(std::string_view secret, std::string_view value, std::string_view clientAddr,
                             const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return false;
  size_t first = value.find(':');
  // The address may hold colons itself, so the fields are cut at the first and last one:
  // "1700:2001:db8::1:ff" gives expiry "1700", address "2001:db8::1" and signature "ff". Equal
  // positions mean a field is missing.
  size_t last = value.rfind(':');
  if (first == std::string_view::npos || first == last) return false;
  std::string_view expiry = value.substr(0, first);
  std::string_view addr = value.substr(first + 1, last - first - 1);
  std::string_view sig = value.substr(last + 1);
  int64_t exp = 0;
  if (!parseInt64(expiry, 10, exp)) return false;
  if (exp < UnixSeconds(env)) return false;
  // Ties the cookie to the client's address. Generation used sanitizeIP too, so a new source port
  // does not invalidate an IPv4 client's cookie.
  if (addr != sanitizeIP(clientAddr)) return false;
  auto key = deriveChallengeHMACKey(*effective);
  // Signs the text exactly as received, up to the last colon, which is the same body that was
  // signed at issue.
  return ConstantTimeEqual(signHMAC(key, value.substr(0, last)), sig);
}

}  // namespace quarn::engine
