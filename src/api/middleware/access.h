#pragma once
// Who may call a route: the sign-in check, the project role check and the admin gate.
//
// Behind the sign-in check every request carries the locals "user_id", "user_email" and
// "user_role" (the global role, "admin" for administrators). The user's row is read again on
// every request, so a deleted user or a demoted administrator loses access at once rather than
// when the token runs out.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "net/router.h"

namespace quarn::api {

// What the sign-in check reads of a user's row.
struct SignedInUser {
  std::string ID;
  std::string Email;
  std::string Role;  // global role: "admin" or "user"
};

class UserLookup {
 public:
  virtual ~UserLookup() = default;
  // The user's row by primary key; none when no such user exists.
  virtual Result<std::optional<SignedInUser>> UserByID(const domain::Context& ctx, const std::string& id) = 0;
};

class RoleLookup {
 public:
  virtual ~RoleLookup() = default;
  // The user's role in the project; empty when not a member or when the lookup failed.
  virtual std::string GetRole(const domain::Context& ctx, const std::string& projectID, const std::string& userID) = 0;
};

// The context that storage calls of one request run under.
domain::Context RequestContext();

// The sign-in check: a valid token in "Authorization: Bearer ..." (or the "token" query value)
// whose user still exists.
net::Step RequireJWT(std::string secret, std::shared_ptr<UserLookup> users, Clock clock = SystemClock());

// "owner" 3, "member" 2, "viewer" 1, anything else 0 (exact, case-sensitive).
int roleLevel(std::string_view role);

// The project role check on the route parameter ":id" at minRole ("viewer", "member" or
// "owner"); administrators pass without a lookup.
net::Step RequireProjectAccess(std::shared_ptr<RoleLookup> roles, std::string minRole);

// Passes administrators only.
net::Step RequireAdmin();

}  // namespace quarn::api
