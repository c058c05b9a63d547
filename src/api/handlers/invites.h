#pragma once
// Global and project invitations.
#include <cstdint>
#include <memory>
#include <string>

#include "api/handlers/handler.h"

namespace quarn::api {

struct InviteHandler {
  std::shared_ptr<Storage> Repo;
  std::string BaseURL;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPass;
  std::string SMTPFrom;
  std::string SMTPMode;

  quarn::Status GetInviteInfo(net::Ctx&) { return NotBuilt(); }
  quarn::Status AcceptInvite(net::Ctx&) { return NotBuilt(); }
  quarn::Status ListInvites(net::Ctx&) { return NotBuilt(); }
  quarn::Status CreateInvite(net::Ctx&) { return NotBuilt(); }
  quarn::Status DeleteInvite(net::Ctx&) { return NotBuilt(); }
  quarn::Status CreateProjectInvite(net::Ctx&) { return NotBuilt(); }
};

}  // namespace quarn::api
