#pragma once
// Sign-in, registration by invitation and the signed-in user's profile.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"
#include "common/clock.h"

namespace quarn::otp {
class Store;
class LoginAttemptStore;
}  // namespace quarn::otp

namespace quarn::api {

struct AuthHandler {
  std::shared_ptr<Storage> Repo;
  std::string JWTSecret;
  int64_t JWTExpireHours = 0;
  std::shared_ptr<otp::Store> OTP;
  std::shared_ptr<otp::LoginAttemptStore> LoginAttempts;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  bool SMTPUseTLS = false;
  std::string SMTPMode;
  Clock TokenClock = SystemClock();  // issue times of sign-in tokens

  quarn::Status RegisterInvite(net::Ctx& c);
  quarn::Status Login(net::Ctx& c);
  quarn::Status LoginRequestOTP(net::Ctx& c);
  quarn::Status LoginVerifyOTP(net::Ctx& c);
  quarn::Status GetMe(net::Ctx& c);
  quarn::Status UpdateProfile(net::Ctx& c);
  quarn::Status ChangePassword(net::Ctx& c);

  // The code mail; the error is the sender's.
  quarn::Status sendOTPEmail(const std::string& to, const std::string& code, const std::string& subjectPrefix,
                             const std::string& bodyFormat) const;
  // The same on a task of its own; a failure is only logged, under the tag.
  void sendOTPEmailAsync(const std::string& to, const std::string& code, const std::string& subjectPrefix,
                         const std::string& bodyFormat, const std::string& tag) const;
};

}  // namespace quarn::api
