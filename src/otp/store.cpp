/*
 * Issues numeric sign-in codes per address and checks them, with one mutex over both maps.
 * SetLogin replaces a code still pending for the address, and VerifyLogin uses it up on a match,
 * on expiry or on too many wrong guesses. The send cooldown is kept apart: SetLogin does not
 * consult it, so callers ask CanSendLogin first and call RecordLoginSent themselves.
 */
#include "otp/store.h"

#include <openssl/rand.h>

#include <chrono>

namespace quarn::otp {

Store::Store(int expiryMinutes, Clock clock) : expiryMins(expiryMinutes < 1 ? 10 : expiryMinutes), clock_(std::move(clock)) {}

std::pair<bool, int64_t> Store::CanSendLogin(std::string_view email) {
  std::unique_lock lock(mu);
  auto it = lastLoginSentAt.find(email);
  if (it == lastLoginSentAt.end()) return {true, 0};
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second).count();
  // elapsed is truncated to whole seconds: after 59.9 s it is 59, so the answer is still a wait of
  // 1.
  if (elapsed < sendCooldownSec) return {false, sendCooldownSec - elapsed};
  return {true, 0};
}

void Store::RecordLoginSent(std::string_view email) {
  std::unique_lock lock(mu);
  TimePoint now = clock_();
  // Every address asked about is kept, so drop those past the cooldown to keep the map bounded.
  for (auto it = lastLoginSentAt.begin(); it != lastLoginSentAt.end();) {
    if (now - it->second >= std::chrono::seconds(sendCooldownSec)) it = lastLoginSentAt.erase(it);
    else ++it;
  }
  lastLoginSentAt.insert_or_assign(std::string(email), now);
}

// Takes no lock, since both callers already hold mu and it is not recursive. One random byte gives
// one digit, so 137 becomes '7'; as text, the code keeps its leading zeros.
Result<std::string> Store::generateLocked() {
  std::string raw(static_cast<size_t>(otpDigits), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), otpDigits) != 1) return Fail("read random bytes");
  std::string code;
  for (unsigned char b : raw) code.push_back(static_cast<char>('0' + b % 10));
  return code;
}

Result<std::string> Store::Generate() {
  std::unique_lock lock(mu);
  return generateLocked();
}

Result<std::pair<std::string, TimePoint>> Store::SetLogin(std::string_view email) {
  std::unique_lock lock(mu);
  auto code = generateLocked();
  if (!code) return Fail(code.error());
  TimePoint expires = clock_() + std::chrono::minutes(expiryMins);
  login.insert_or_assign(std::string(email), PendingLogin{std::string(email), *code, expires, 0});
  return std::make_pair(*code, expires);
}

bool Store::VerifyLogin(std::string_view email, std::string_view code) {
  std::unique_lock lock(mu);
  auto it = login.find(email);
  if (it == login.end()) return false;
  if (clock_() > it->second.ExpiresAt) {
    login.erase(it);
    return false;
  }
  if (it->second.OTP == code) {
    login.erase(it);
    return true;
  }
  // With maxAttempts at 5 the fifth wrong guess erases the code, and even the right one then
  // fails.
  if (++it->second.Attempts >= maxAttempts) login.erase(it);
  return false;
}

}  // namespace quarn::otp
