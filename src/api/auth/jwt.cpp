/*
 * Issues and verifies signed tokens made of three base64url segments: header, claims and
 * signature. Signing builds the claims text, joins it to the fixed header and appends an HMAC over
 * both. Parsing splits the token, decodes header and claims, checks the algorithm, then the
 * signature, and looks at the dates last. The helpers share no state, and the clock is passed in,
 * so both directions depend only on their arguments.
 */
#include "api/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/encoding.h"

namespace quarn::api {
namespace {

using common::Base64Alphabet;
using nlohmann::json;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string b64url(std::string_view data) { return common::Base64Encode(data, Base64Alphabet::URL, false); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC accepts a null key pointer only with length 0, which an empty view may not give
  static const unsigned char empty = 0;
  // Points at a real byte when the key is empty, while the length passed stays 0.
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Quotes and escapes the text as a JSON string. With the replace handler, invalid UTF-8 turns into
// U+FFFD; the default handler would throw.
std::string jsonText(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A numeric date: an integer or a fraction of seconds; null counts as absent.
bool readDate(const json& obj, const char* key, std::optional<long double>& out) {
  auto it = obj.find(key);
  // Absent is success with out left unset; false is kept for a value of the wrong type, which
  // makes ParseJWT reject the token.
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) out = static_cast<long double>(it->get<int64_t>());
  else if (it->is_number_unsigned()) out = static_cast<long double>(it->get<uint64_t>());
  else if (it->is_number_float()) out = static_cast<long double>(it->get<double>());
  else return false;
  return true;
}

// Follows the same convention as readDate: an absent or null member leaves out as it was, so the
// claim stays an empty string.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Keeps two failures apart for the caller's messages: nullopt means the base64 was bad, a
// discarded value means the bytes were not JSON. Parsing is told not to throw.
std::optional<json> decodeSegment(std::string_view seg) {
  auto raw = common::Base64Decode(seg, Base64Alphabet::URL, false);
  if (!raw) return std::nullopt;
  json j = json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return json(json::value_t::discarded);
  return j;
}

}  // namespace

Result<std::string> SignJWT(std::string_view userID, std::string_view email, std::string_view role,
                            std::string_view secret, int64_t expireHours, const Clock& clock) {
  if (secret.empty()) return Fail("sign token: empty signing secret");
  // With 0 hours the default applies: 72 * 3600 = 259200 seconds after the issue time.
  if (expireHours < 1) expireHours = 72;
  int64_t iat = unixSeconds(clock());
  int64_t lifetime = 0, exp = 0;
  // A lifetime too large for 64 bits is pinned to the largest expiry, since signed overflow would
  // be undefined and could give a date in the past.
  if (__builtin_mul_overflow(expireHours, int64_t{3600}, &lifetime) || __builtin_add_overflow(iat, lifetime, &exp))
    exp = std::numeric_limits<int64_t>::max();
  // Written out by hand, so the members keep this order; a json object would sort them by name.
  // The texts go through jsonText, so a quote in an email cannot end its string early.
  std::string payload = "{\"user_id\":" + jsonText(userID) + ",\"email\":" + jsonText(email) +
                        ",\"role\":" + jsonText(role) + ",\"exp\":" + std::to_string(exp) +
                        ",\"iat\":" + std::to_string(iat) + "}";
  std::string signingInput = b64url(kHeader) + "." + b64url(payload);
  return signingInput + "." + b64url(hmacSHA256(secret, signingInput));
}

Result<Claims> ParseJWT(std::string_view token, std::string_view secret, const Clock& clock) {
  if (secret.empty()) return Fail("token is unverifiable: empty signing secret");
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
  // a token copied with its surrounding quotes
  if (!token.empty() && token.front() == '"' && token.back() == '"') {
    while (!token.empty() && token.front() == '"') token.remove_prefix(1);
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  }

  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required, which the three substr calls below rely on.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail("token is malformed: token contains an invalid number of segments");
  std::string_view headSeg = token.substr(0, dot1);
  std::string_view bodySeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigSeg = token.substr(dot2 + 1);

  auto header = decodeSegment(headSeg);
  if (!header) return Fail("token is malformed: could not base64 decode header");
  if (header->is_discarded() || !header->is_object()) return Fail("token is malformed: could not JSON decode header");
  auto body = decodeSegment(bodySeg);
  if (!body) return Fail("token is malformed: could not base64 decode claim");
  if (body->is_discarded() || !body->is_object()) return Fail("token is malformed: could not JSON decode claim");

  Claims claims;
  std::optional<long double> exp, iat, nbf;
  // Fills the claims before the signature is checked, but they leave this function only through
  // the final return.
  if (!readText(*body, "user_id", claims.UserID) || !readText(*body, "email", claims.Email) ||
      !readText(*body, "role", claims.Role) || !readDate(*body, "exp", exp) || !readDate(*body, "iat", iat) ||
      !readDate(*body, "nbf", nbf))
    return Fail("token is malformed: could not JSON decode claim");

  // Only HS256 is ever accepted: "none", other HMAC sizes and public-key algorithms fail before
  // any signature check.
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return Fail("token is unverifiable: error while executing keyfunc: token signature is invalid");

  auto sig = common::Base64Decode(sigSeg, Base64Alphabet::URL, false);
  // The HMAC covers the encoded header and claims exactly as received, up to the second dot.
  // Encoding them again could change the bytes and break a valid signature.
  std::string want = hmacSHA256(secret, token.substr(0, dot2));
  // The sizes must be compared first, because CRYPTO_memcmp reads want.size() bytes from both
  // sides. It takes the same time wherever the bytes differ.
  if (!sig || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return Fail("token signature is invalid: signature is invalid");

  long double now = std::chrono::duration<long double>(clock().time_since_epoch()).count();
  // Both limits are inclusive: with exp 1000, a clock at 1000.0 passes and 1000.5 fails. The clock
  // keeps its fraction, as the claims may have one.
  if (exp && now > *exp) return Fail(std::string(kErrTokenExpired));
  if (nbf && now < *nbf) return Fail("token has invalid claims: token is not valid yet");

  // Truncates a date to whole seconds, 1000.9 to 1000. Converting an out-of-range floating value
  // to int64_t is undefined, so such values are clamped first; absent or non-finite ones become 0.
  auto whole = [](const std::optional<long double>& v) -> int64_t {
    if (!v || !std::isfinite(static_cast<double>(*v))) return 0;
    if (*v >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (*v <= static_cast<long double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*v);
  };
  claims.ExpiresAt = whole(exp);
  claims.IssuedAt = whole(iat);
  return claims;
}

}  // namespace quarn::api
