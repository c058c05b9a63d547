// The sign-in check, the project role check and the admin gate, over in-memory user and role
// lookups.
#include "api/middleware/access.h"

#include <gtest/gtest.h>

#include "api/auth/jwt.h"
#include "api_fixture.h"
#include "common/log.h"

namespace quarn::api {
namespace {

using testing::Answer;
using testing::Call;

constexpr const char* kAccessSecret = "access-secret";

// Both routes sign in through the same in-memory users and the same manual clock, so a test can
// change a row or move time between two requests and see the effect on an unchanged token. Log
// output is collected in a string for the tests to search.
class SignInCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    users = std::make_shared<testing::MemoryUsers>();
    users->Put({"u1", "ann@example.com", "user"});
    users->Put({"a1", "root@example.com", "admin"});
    router.Add("GET", "/api/who", {{"sign-in", RequireJWT(kAccessSecret, users, clock.AsClock())}, {"who", testing::ShowLocals}});
    router.Add("GET", "/api/admin", {{"sign-in", RequireJWT(kAccessSecret, users, clock.AsClock())},
                                     {"admin", RequireAdmin()},
                                     {"ok", [](net::Ctx& c) { return c.SendJSON(200, "{}"); }}});
    // The sink captures this fixture, so TearDown must remove it before the fixture is destroyed;
    // otherwise a later log line would write into a dead object.
    log::SetSink([this](std::string_view line) { logged += std::string(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  // The token lives for one hour, counted on the manual clock and not on real time.
  std::string Token(const std::string& id, const std::string& email, const std::string& role) {
    return *SignJWT(id, email, role, kAccessSecret, 1, clock.AsClock());
  }

  ManualClock clock;
  std::shared_ptr<testing::MemoryUsers> users;
  net::Router router{[](net::Ctx& c, const Error&) { c.Response().status = 500; }};
  std::string logged;
};

TEST_F(SignInCheck, WhereTheTokenComesFrom) {
  std::string good = Token("u1", "ann@example.com", "user");
  struct Case {
    const char* name;
    // The marker is needed because an empty string would still send a header, and a missing header
    // is a case of its own.
    std::string authorization;  // header value; "-" for no header
    std::string query;
    int status;
    const char* body;
  } cases[] = {
      {"header", "Bearer " + good, "", 200, "u1|ann@example.com|user"},
      {"header with blanks around the token", "Bearer   " + good + "  ", "", 200, "u1|ann@example.com|user"},
      {"quoted token", "Bearer \"" + good + "\"", "", 200, "u1|ann@example.com|user"},
      {"query only", "-", "?token=" + good, 200, "u1|ann@example.com|user"},
      {"blank bearer, query token", "Bearer    ", "?token=" + good, 200, "u1|ann@example.com|user"},
      {"bare Bearer, query token", "Bearer", "?token=" + good, 200, "u1|ann@example.com|user"},
      {"header wins over query", "Bearer " + good, "?token=garbage", 200, "u1|ann@example.com|user"},
      {"lower-case scheme", "bearer " + good, "?token=" + good, 401, R"({"error":"invalid Authorization format"})"},
      {"other scheme", "Basic dTpw", "", 401, R"({"error":"invalid Authorization format"})"},
      {"no token", "-", "", 401, R"({"error":"missing Authorization header"})"},
      {"empty query token", "-", "?token=", 401, R"({"error":"missing Authorization header"})"},
      {"garbage", "Bearer abc.def.ghi", "", 401, R"({"error":"invalid token"})"},
  };
  // A Bearer header with nothing after it falls back to the query token. A header with another
  // scheme does not: "bearer" in lower case is refused with 401 although the query holds a good
  // token.
  for (const auto& tc : cases) {
    net::HeaderList h;
    if (tc.authorization != "-") h.emplace_back("Authorization", tc.authorization);
    Answer a = Call(router, "GET", "/api/who" + tc.query, h);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    EXPECT_EQ(a.body, tc.body) << tc.name;
  }
  // the debug lines never carry the token
  EXPECT_EQ(logged.find(good), std::string::npos);
  // These two checks also keep the search above meaningful, since it would pass trivially if
  // nothing had been logged.
  EXPECT_NE(logged.find("[JWT-DEBUG] GET /api/who: invalid auth format"), std::string::npos);
  EXPECT_NE(logged.find("[JWT-DEBUG] GET /api/who: missing token, authHeader=\"\" ct=\"\" origin=\"\" referer=\"\""),
            std::string::npos);
}

TEST_F(SignInCheck, ExpiryAndForgery) {
  std::string good = Token("u1", "ann@example.com", "user");
  clock.Advance(std::chrono::hours(1));
  // The limit is inclusive: a token signed at T is accepted at T plus one hour and refused one
  // second later.
  EXPECT_EQ(Call(router, "GET", "/api/who?token=" + good).status, 200);  // the expiry instant itself
  clock.Advance(std::chrono::seconds(1));
  Answer expired = Call(router, "GET", "/api/who?token=" + good);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, R"({"error":"token expired"})");
  // The log names the token's length in place of its text.
  EXPECT_NE(logged.find("token expired (len=" + std::to_string(good.size()) + ")"), std::string::npos);

  // Signed with a different secret on the current clock, so it is not expired and only the
  // signature can fail. The id belongs to a real administrator, which must not help.
  std::string other = *SignJWT("a1", "root@example.com", "admin", "another-secret", 1, clock.AsClock());
  EXPECT_EQ(Call(router, "GET", "/api/who?token=" + other).body, R"({"error":"invalid token"})");
}

// The token is not the last word: the user's row is read on every request.
TEST_F(SignInCheck, UserRowIsReadOnEveryRequest) {
  std::string adminToken = Token("a1", "root@example.com", "admin");
  net::HeaderList h{{"Authorization", "Bearer " + adminToken}};
  EXPECT_EQ(Call(router, "GET", "/api/admin", h).status, 200);

  // demoted: the next request is refused at the admin gate, with the token unchanged
  users->Put({"a1", "root@example.org", "user"});
  // Status 403 rather than 401 shows that sign-in still succeeds and that the refusal comes from
  // the admin gate.
  Answer demoted = Call(router, "GET", "/api/admin", h);
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(demoted.body, R"({"error":"admin access required"})");
  // The e-mail changed from .com to .org in the row as well, so this body shows that both e-mail
  // and role are read from there and not from the token.
  EXPECT_EQ(Call(router, "GET", "/api/who", h).body, "a1|root@example.org|user");

  // deleted: the token no longer signs anyone in
  users->Remove("a1");
  Answer gone = Call(router, "GET", "/api/who", h);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, R"({"error":"invalid token"})");

  // a token without a user id never reaches the store
  int reads = users->Reads();
  // The token is properly signed, so the refusal comes from its empty id; the unchanged read
  // counter proves that no lookup was made.
  EXPECT_EQ(Call(router, "GET", "/api/who?token=" + Token("", "x@y", "admin")).status, 401);
  EXPECT_EQ(users->Reads(), reads);

  // a failing store is a server error, never a sign-out
  users->FailWith("connection refused");
  // The token and the user are both valid, so the failing lookup alone causes the 500. A 401 would
  // tell the client that its token is bad.
  EXPECT_EQ(Call(router, "GET", "/api/who?token=" + Token("u1", "ann@example.com", "user")).status, 500);
}

// Names must match exactly, including case and blanks, and anything unknown is level 0, below
// viewer. "admin" is 0 too, because it is a global role and not a project role.
TEST(RoleLevel, Table) {
  struct Case {
    const char* role;
    int level;
  } cases[] = {{"owner", 3}, {"member", 2}, {"viewer", 1}, {"", 0}, {"Owner", 0}, {"admin", 0}, {"owner ", 0}};
  for (const auto& tc : cases) EXPECT_EQ(roleLevel(tc.role), tc.level) << tc.role;
}

TEST(ProjectRoleCheck, EveryRoleAgainstEveryMinimum) {
  auto roles = std::make_shared<testing::MemoryRoles>();
  roles->Set("P", "viewer-u", "viewer");
  roles->Set("P", "member-u", "member");
  roles->Set("P", "owner-u", "owner");
  // A stored role that roleLevel does not know. Its level 0 is below viewer's 1, so this member
  // gets "viewer access required", while a stranger without a row gets "access denied".
  roles->Set("P", "odd-u", "superuser");
  net::Router router([](net::Ctx& c, const Error&) { c.Response().status = 500; });
  for (const char* min : {"viewer", "member", "owner"}) {
    router.Add("GET", std::string("/api/projects/:id/") + min,
               {{"as", [](net::Ctx& c) {
                   // Sets the two locals from request headers in place of a real sign-in, so each
                   // case can choose its user and global role. It has to run before the access
                   // check, which reads them.
                   c.SetLocal("user_id", std::string(c.Header("X-User")));
                   c.SetLocal("user_role", std::string(c.Header("X-Role")));
                   return c.Next();
                 }},
                {min, RequireProjectAccess(roles, min)},
                {"ok", [](net::Ctx& c) { return c.SendJSON(200, "{}"); }}});
  }
  struct Case {
    const char* user;
    const char* globalRole;
    const char* min;
    int status;
    const char* body;
  } cases[] = {
      {"stranger", "user", "viewer", 403, R"({"error":"access denied"})"},
      {"stranger", "user", "owner", 403, R"({"error":"access denied"})"},
      {"viewer-u", "user", "viewer", 200, "{}"},
      {"viewer-u", "user", "member", 403, R"({"error":"member access required"})"},
      {"member-u", "user", "member", 200, "{}"},
      {"member-u", "user", "owner", 403, R"({"error":"owner access required"})"},
      {"owner-u", "user", "owner", 200, "{}"},
      {"odd-u", "user", "viewer", 403, R"({"error":"viewer access required"})"},
      {"stranger", "admin", "owner", 200, "{}"},
      {"stranger", "Admin", "viewer", 403, R"({"error":"access denied"})"},
  };
  for (const auto& tc : cases) {
    // The list of lookups grows over the whole loop, so the count before the call is needed to see
    // what this one request added.
    size_t before = roles->Asked().size();
    Answer a = Call(router, "GET", std::string("/api/projects/P/") + tc.min, {{"X-User", tc.user}, {"X-Role", tc.globalRole}});
    EXPECT_EQ(a.status, tc.status) << tc.user << " " << tc.min;
    EXPECT_EQ(a.body, tc.body) << tc.user << " " << tc.min;
    // administrators pass without a lookup; everyone else costs exactly one
    EXPECT_EQ(roles->Asked().size() - before, std::string(tc.globalRole) == "admin" ? 0u : 1u) << tc.user;
  }
  // The first case is the stranger on project P, so this pins the order of the arguments: the
  // project from the path first, then the user.
  EXPECT_EQ(roles->Asked().front(), (std::pair<std::string, std::string>{"P", "stranger"}));
}

}  // namespace
}  // namespace quarn::api
