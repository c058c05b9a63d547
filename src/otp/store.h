#pragma once
// Pending one-time sign-in codes and the resend cooldown, in process memory only.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"

namespace quarn::otp {

struct PendingLogin {
  std::string Email;
  std::string OTP;
  TimePoint ExpiresAt;
  int Attempts = 0;
};

class Store {
 public:
  explicit Store(int expiryMins, Clock clock = SystemClock());

  // (allowed, seconds to wait). The cooldown covers every address asked about, with or without
  // an account, so the answer does not tell them apart.
  std::pair<bool, int64_t> CanSendLogin(std::string_view email);
  void RecordLoginSent(std::string_view email);
  Result<std::string> Generate();
  Result<std::pair<std::string, TimePoint>> SetLogin(std::string_view email);
  bool VerifyLogin(std::string_view email, std::string_view code);
  int ExpiryMinutes() const { return expiryMins; }

 private:
  Result<std::string> generateLocked();

  std::shared_mutex mu;
  std::map<std::string, PendingLogin, std::less<>> login;
  std::map<std::string, TimePoint, std::less<>> lastLoginSentAt;
  int expiryMins;
  int otpDigits = 6;
  int maxAttempts = 5;
  int sendCooldownSec = 60;
  Clock clock_;
};

Store NewStore(int expiryMins);

}  // namespace quarn::otp
