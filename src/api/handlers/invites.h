#pragma once
// Global and project invitations.
#include <memory>
#include <string>

#include "api/handlers/handler.h"
#include "common/clock.h"
#include "email/email.h"

namespace quarn::api {

struct InviteHandler {
  std::shared_ptr<Storage> Repo;
  std::string BaseURL;
  email::Config SMTP;  // UseTLS stays false: the mode decides

  quarn::Status GetInviteInfo(net::Ctx& c);
  quarn::Status AcceptInvite(net::Ctx& c);
  quarn::Status ListInvites(net::Ctx& c);
  quarn::Status CreateInvite(net::Ctx& c);
  quarn::Status DeleteInvite(net::Ctx& c);
  quarn::Status CreateProjectInvite(net::Ctx& c);
};

// 32 random bytes as 64 lower-case hex digits; fails only when the random source does.
Result<std::string> generateInviteToken();
// Trimmed and lower-cased, empty as "member"; false for anything but owner, member and viewer.
std::pair<std::string, bool> normalizeInviteRole(std::string_view role);
// The invitation mail's HTML document with the link and the expiry (in UTC).
std::string buildInviteEmail(std::string_view link, TimePoint expiresAt);

}  // namespace quarn::api
