#pragma once
// Sign-in, registration by invitation and the signed-in user's profile.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct AuthHandler {
  std::shared_ptr<Storage> Repo;
  std::string JWTSecret;
  int64_t JWTExpireHours = 0;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  bool SMTPUseTLS = false;
  std::string SMTPMode;

  quarn::Status RegisterInvite(net::Ctx&) { return NotBuilt(); }
  quarn::Status Login(net::Ctx&) { return NotBuilt(); }
  quarn::Status LoginRequestOTP(net::Ctx&) { return NotBuilt(); }
  quarn::Status LoginVerifyOTP(net::Ctx&) { return NotBuilt(); }
  quarn::Status GetMe(net::Ctx&) { return NotBuilt(); }
  quarn::Status UpdateProfile(net::Ctx&) { return NotBuilt(); }
  quarn::Status ChangePassword(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
