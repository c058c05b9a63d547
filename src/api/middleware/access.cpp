/*
 * Builds the route steps that decide who may pass. The sign-in step turns a bearer token into a
 * user row and leaves the id, email and role as request locals; the project and admin steps read
 * those locals, so they must run after it. A refusal is answered on the spot with 401 or 403, and
 * the next step is then not called.
 */
#include "api/middleware/access.h"

#include <chrono>

#include "api/auth/jwt.h"
#include "api/reply.h"
#include "common/log.h"

namespace quarn::api {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quoted text as the debug lines show header values: printable ASCII as it is, the rest
// escaped, so a header cannot forge a log line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch >= 0x7f) {
      // A line feed, for example, comes out as \x0a.
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out + "\"";
}

}  // namespace

// The deadline is counted from this call, not from the arrival of the request: each lookup that
// asks for a new context gets its own 30 seconds.
domain::Context RequestContext() {
  domain::Context ctx;
  ctx.deadline = std::chrono::system_clock::now() + kRequestTimeout;
  return ctx;
}

net::Step RequireJWT(std::string secret, std::shared_ptr<UserLookup> users, Clock clock) {
  return [secret = std::move(secret), users = std::move(users), clock = std::move(clock)](net::Ctx& c) -> Status {
    std::string_view auth = c.Header("Authorization");
    // "Bearer" alone is what remains of "Bearer " and blanks once the header's ends are trimmed
    if (!auth.empty() && !auth.starts_with("Bearer ") && auth != "Bearer") {
      log::Printf("[JWT-DEBUG] {} {}: invalid auth format", c.Method(), c.Path());
      return ReplyError(c, 401, "invalid Authorization format");
    }
    // "Bearer " is 7 characters long. The min keeps substr in range for an empty header or the 6
    // characters of "Bearer", where a start of 7 would throw.
    std::string token(trimSpace(auth.substr(std::min<size_t>(auth.size(), 7))));
    // The query value counts only when the header gave no token; a header token wins even if it
    // proves invalid.
    if (token.empty()) token = c.Query("token");
    if (token.empty()) {
      // The Authorization text logged here is at most the scheme word and blanks, since a header
      // with a token does not reach this branch.
      log::Printf("[JWT-DEBUG] {} {}: missing token, authHeader={} ct={} origin={} referer={}", c.Method(), c.Path(),
                  quoted(auth), quoted(c.Header("Content-Type")), quoted(c.Header("Origin")),
                  quoted(c.Header("Referer")));
      return ReplyError(c, 401, "missing Authorization header");
    }
    auto claims = ParseJWT(token, secret, clock);
    if (!claims) {
      if (IsTokenExpired(claims.error())) {
        log::Printf("[JWT-DEBUG] {} {}: token expired (len={})", c.Method(), c.Path(), token.size());
        return ReplyError(c, 401, "token expired");
      }
      log::Printf("[JWT-DEBUG] {} {}: invalid token (len={}) err={}", c.Method(), c.Path(), token.size(),
                  claims.error().message);
      return ReplyError(c, 401, "invalid token");
    }
    // The token alone would keep a deleted user or a demoted administrator in for days.
    std::optional<SignedInUser> user;
    if (!claims->UserID.empty()) {
      auto row = users->UserByID(RequestContext(), claims->UserID);
      // A failed read is passed up as an error, not answered with 401: it says nothing about the
      // token.
      if (!row) return Fail(row.error().Wrap("sign-in check: read user"));
      user = std::move(*row);
    }
    // Reached without a user both when the row is gone and when the claims carry no user id, which
    // skips the lookup.
    if (!user) {
      log::Printf("[JWT-DEBUG] {} {}: invalid token (len={}) err=user no longer exists", c.Method(), c.Path(),
                  token.size());
      return ReplyError(c, 401, "invalid token");
    }
    // The role comes from the row just read, not from the token.
    c.SetLocal("user_id", std::move(claims->UserID));
    c.SetLocal("user_email", std::move(user->Email));
    c.SetLocal("user_role", std::move(user->Role));
    return c.Next();
  };
}

int roleLevel(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "member") return 2;
  if (role == "viewer") return 1;
  return 0;
}

// Level and refusal text are worked out once, when the route is built. minRole must be a name
// roleLevel knows, because level 0 is met by every role.
net::Step RequireProjectAccess(std::shared_ptr<RoleLookup> roles, std::string minRole) {
  int level = roleLevel(minRole);
  std::string refusal = minRole + " access required";
  return [roles = std::move(roles), level, refusal = std::move(refusal)](net::Ctx& c) -> Status {
    if (c.Local("user_role") == "admin") return c.Next();
    std::string role = roles->GetRole(RequestContext(), std::string(c.Param("id")), std::string(c.Local("user_id")));
    if (role.empty()) return ReplyError(c, 403, "access denied");
    // A "member" (2) on a route that wants "owner" (3) gets 403 "owner access required".
    if (roleLevel(role) < level) return ReplyError(c, 403, refusal);
    return c.Next();
  };
}

net::Step RequireAdmin() {
  return [](net::Ctx& c) -> Status {
    if (c.Local("user_role") != "admin") return ReplyError(c, 403, "admin access required");
    return c.Next();
  };
}

}  // namespace quarn::api
