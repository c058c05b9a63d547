// Password and code sign-in, lock-out and cooldown on a hand-moved clock, the code read from the
// mail the relay received, and the signed-in user's profile and password.
#include "api/handlers/auth.h"
#include "api/accounts_fixture.h"
#include "common/log.h"

namespace quarn::api::testing {
namespace {

using namespace std::chrono_literals;

// The body builders go through the JSON library, so quotes and other special characters are
// escaped. Bodies that must be malformed or lack a field are written as raw strings in the tests
// instead.
std::string loginBody(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}}.dump();
}
std::string emailBody(const std::string& email) { return nlohmann::json{{"email", email}}.dump(); }
std::string verifyBody(const std::string& email, const std::string& code) {
  return nlohmann::json{{"email", email}, {"otp", code}}.dump();
}

using SignIn = AccountsAPI;

// Runs one account through a single timeline: the count and the lock carry over from row to row,
// so the rows can't be reordered or run alone.
TEST_F(SignIn, LockOutTable) {
  auto u = account("lock", "user", "right-password");
  struct Step {
    std::string what;
    std::string password;
    std::string from;
    std::chrono::seconds advance;  // before the request
    int status;
    int64_t retryAfter;  // -1: no lock answer
  };
  const std::vector<Step> steps = {
      {"first failure", "wrong", "127.0.0.1", 0s, 401, -1},
      {"second", "wrong", "127.0.0.1", 0s, 401, -1},
      {"third", "wrong", "127.0.0.1", 0s, 401, -1},
      {"fourth", "wrong", "127.0.0.1", 0s, 401, -1},
      {"fifth locks for 15 minutes", "wrong", "127.0.0.1", 0s, 429, 900},
      {"the right password while locked", "right-password", "127.0.0.1", 100s, 429, 800},
      {"another client address has its own count", "right-password", "127.0.0.2", 0s, 200, -1},
      {"one second before the end", "right-password", "127.0.0.1", 799s, 429, 1},
      {"after the lock", "right-password", "127.0.0.1", 2s, 200, -1},
  };
  for (const auto& s : steps) {
    // Advances add up over the table, since each one moves the clock on from where the previous
    // row left it.
    clock.Advance(s.advance);
    auto r = call("POST", "/api/login", loginBody(u.email, s.password), "", s.from);
    EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body;
    // The row's values choose the checks: a retryAfter of zero or more expects the lock answer, a
    // 401 the plain refusal, and anything else a full sign-in with user and token.
    if (s.retryAfter >= 0) {
      EXPECT_EQ(r.doc()["code"], "LOGIN_ATTEMPT_LOCKED") << s.what;
      EXPECT_EQ(r.doc()["retry_after_seconds"], s.retryAfter) << s.what;
    } else if (s.status == 401) {
      EXPECT_EQ(r.error(), "invalid email or password") << s.what;
    } else {
      EXPECT_EQ(r.doc()["user"]["email"], u.email) << s.what;
      // The token is parsed against the test's own clock, because by the later rows that clock has
      // been moved on by hand. The assert must precede the dereference of claims.
      auto claims = ParseJWT(r.doc()["token"].get<std::string>(), kAccountsSecret, clock.AsClock());
      ASSERT_TRUE(claims) << s.what;
      EXPECT_EQ(claims->UserID, u.id);
    }
  }
}

TEST_F(SignIn, SuccessClearsTheCountAndCaseSharesTheKey) {
  auto u = account("count", "user", "right-password");
  std::string upper = u.email;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Four failures stop one short of the lock. Had the success that follows not cleared the count,
  // the first wrong try of the next loop would be the fifth and get 429 instead of 401.
  for (int i = 0; i < 4; i++) EXPECT_EQ(call("POST", "/api/login", loginBody(u.email, "wrong")).status, 401);
  EXPECT_EQ(call("POST", "/api/login", loginBody(upper, "right-password")).status, 200);
  for (int i = 0; i < 4; i++) EXPECT_EQ(call("POST", "/api/login", loginBody(upper, "wrong")).status, 401) << i;
  // the fifth failure of the upper-case address counts on the lower-case key
  EXPECT_EQ(call("POST", "/api/login", loginBody(u.email, "wrong")).status, 429);
}

// No account is created for this address. If its failures were answered differently or never led
// to a lock, a client could tell registered addresses from unknown ones.
TEST_F(SignIn, UnknownAddressAnsweredLikeAWrongPasswordAndCounted) {
  std::string nobody = address("nobody");
  for (int i = 0; i < 4; i++) {
    auto r = call("POST", "/api/login", loginBody(nobody, "whatever1"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "invalid email or password");
  }
  EXPECT_EQ(call("POST", "/api/login", loginBody(nobody, "whatever1")).status, 429);
}

// With the account store down, a sign-in is answered as unavailable, not as a wrong password,
// and counts nothing: the right password works at once when the store is back. The liveness
// probe stays up; the readiness probe tells the outage.
TEST_F(SignIn, StoreOutageIsUnavailableAndCountsNothing) {
  auto u = account("outage", "user", "right-password");
  // Proves the store is reachable beforehand, so that the 503 answers below can be put down to the
  // outage.
  ASSERT_EQ(call("GET", "/health/ready").body, R"({"status":"ready","database":"ok"})");
  {
    // The outage lasts as long as this object lives; the closing brace of the block ends it, and
    // the checks after it rely on that.
    quarn::testing::DatabaseOutage down(*db);
    // Eight tries exceed the five failures that lock an address. If they were counted, the loop
    // would turn to 429 or the final sign-in would be refused.
    for (int i = 0; i < 8; i++) {
      auto r = call("POST", "/api/login", loginBody(u.email, "wrong"));
      EXPECT_EQ(r.status, 503) << i << " " << r.body;
      EXPECT_EQ(r.doc()["code"], "SERVICE_UNAVAILABLE") << r.body;
    }
    auto otp = call("POST", "/api/login/request-otp", emailBody(u.email));
    EXPECT_EQ(otp.status, 503) << otp.body;
    auto live = call("GET", "/health");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, R"({"status":"ok"})");
    auto ready = call("GET", "/health/ready");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, R"({"status":"unavailable","database":"unreachable"})");
  }
  EXPECT_EQ(call("GET", "/health/ready").status, 200);
  auto r = call("POST", "/api/login", loginBody(u.email, "right-password"));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Each body is refused with 400 and an exact message. No account is needed, as the checks on the
// body answer first.
TEST_F(SignIn, BodyChecks) {
  struct Case {
    std::string path, body;
    std::string error;
  };
  // A wrong JSON type gives the same "invalid body" as unparsable text, while a missing field is
  // named. The address with a leading space is refused rather than trimmed, and the five-digit
  // code fails because codes have six characters.
  const std::vector<Case> cases = {
      {"/api/login", "{not json", "invalid body"},
      {"/api/login", R"({"email": 5, "password": "x"})", "invalid body"},
      {"/api/login", R"({"password": "x"})", "email: is required"},
      {"/api/login", R"({"email": "not-an-address", "password": "x"})", "email: must be a valid email"},
      {"/api/login", R"({"email": " a@example.test", "password": "x"})", "email: must be a valid email"},
      {"/api/login", R"({"email": "a@example.test"})", "password: is required"},
      {"/api/login/request-otp", "[]", "invalid body"},
      {"/api/login/request-otp", "{}", "email: is required"},
      {"/api/login/verify-otp", R"({"email": "a@example.test", "otp": "12345"})", "oTP: is invalid"},
      {"/api/login/verify-otp", R"({"email": "a@example.test"})", "oTP: is required"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
}

// One continuous timeline: each accepted request for the account adds one mail, so the index given
// to codeFrom rises from 0 to 4. An added or removed request shifts every later index.
TEST_F(SignIn, CodeTable) {
  auto u = account("code", "user", "");
  std::string nobody = address("nobody");
  const std::string neutral = "If the email is registered, an OTP has been sent.";

  auto r = call("POST", "/api/login/request-otp", emailBody(u.email));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["message"], neutral);
  // The second argument is the zero-based position among the mails to this address.
  std::string first = codeFrom(u.email, 0);
  ASSERT_EQ(first.size(), 6u);
  auto mail = mailTo(u.email)[0].data;
  EXPECT_NE(mail.find("Subject: Login - Your verification code\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Your Quarn login code is: " + first + "\r\n\r\nValid for 10 minutes."), std::string::npos)
      << mail;

  // Within the cooldown both a known and an unknown address get the same 429.
  clock.Advance(20s);
  r = call("POST", "/api/login/request-otp", emailBody(u.email));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.doc()["code"], "OTP_COOLDOWN");
  EXPECT_EQ(r.doc()["retry_after_seconds"], 40);
  // The unknown address starts its own cooldown here, 20 s after the known one, so 1 s later it
  // has 59 s left.
  r = call("POST", "/api/login/request-otp", emailBody(nobody));
  EXPECT_EQ(r.status, 200) << "the first request for an unknown address";
  EXPECT_EQ(r.doc()["message"], neutral);
  clock.Advance(1s);
  r = call("POST", "/api/login/request-otp", emailBody(nobody));
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.doc()["code"], "OTP_COOLDOWN");
  EXPECT_EQ(r.doc()["retry_after_seconds"], 59);

  // After the cooldown a new code replaces the old one.
  clock.Advance(40s);
  // 20 + 1 + 40 = 61 s have passed since the account's first request, just over the 60 s cooldown.
  ASSERT_EQ(call("POST", "/api/login/request-otp", emailBody(u.email)).status, 200);
  std::string second = codeFrom(u.email, 1);
  ASSERT_EQ(second.size(), 6u);
  // Two generated codes may happen to be equal, and then the old one would be valid; the check is
  // skipped in that case.
  if (second != first) {
    EXPECT_EQ(call("POST", "/api/login/verify-otp", verifyBody(u.email, first)).status, 401);
  }
  r = call("POST", "/api/login/verify-otp", verifyBody(u.email, second));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["user"]["id"], u.id);
  r = call("POST", "/api/login/verify-otp", verifyBody(u.email, second));
  EXPECT_EQ(r.status, 401) << "a used code";
  EXPECT_EQ(r.doc()["code"], "INVALID_OTP");

  // Five wrong tries discard the code: the right one fails afterwards.
  clock.Advance(61s);
  ASSERT_EQ(call("POST", "/api/login/request-otp", emailBody(u.email)).status, 200);
  std::string third = codeFrom(u.email, 2);
  // Picks a guess that is certain to differ from the real code.
  std::string wrong = third == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; i++) EXPECT_EQ(call("POST", "/api/login/verify-otp", verifyBody(u.email, wrong)).status, 401);
  EXPECT_EQ(call("POST", "/api/login/verify-otp", verifyBody(u.email, third)).status, 401);

  // An expired code.
  clock.Advance(61s);
  ASSERT_EQ(call("POST", "/api/login/request-otp", emailBody(u.email)).status, 200);
  std::string fourth = codeFrom(u.email, 3);
  // One second past the ten minutes of validity that the mail states.
  clock.Advance(10min + 1s);
  EXPECT_EQ(call("POST", "/api/login/verify-otp", verifyBody(u.email, fourth)).status, 401);

  // Mixed case shares the pending code.
  clock.Advance(61s);
  std::string upper = u.email;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Requested in upper case, but the mail is looked up and the code verified under the account's
  // own spelling.
  ASSERT_EQ(call("POST", "/api/login/request-otp", emailBody(upper)).status, 200);
  std::string fifth = codeFrom(u.email, 4);
  EXPECT_EQ(call("POST", "/api/login/verify-otp", verifyBody(u.email, fifth)).status, 200);

  EXPECT_TRUE(mailTo(nobody).empty()) << "no mail for an address without an account";
}

// A relay that refuses the connection: the client still gets its 200 and the failure is logged
// under the tag.
class SignInNoRelay : public AccountsAPI {
  void configure(config::Config& cfg) override {
    uint16_t port = 0;
    // Listening first yields a port number that was free; once the descriptor is closed,
    // connections to it are refused.
    int fd = quarn::testing::ListenLoopback(port);
    ::close(fd);  // a port nobody listens on
    cfg.SMTP.Port = port;
  }
};

TEST_F(SignInNoRelay, FailedCodeMailIsOnlyLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures local variables by reference and may be called from another thread, hence
  // the mutex. It is set before the request so that no line is missed.
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto u = account("relay", "user", "");
  auto r = call("POST", "/api/login/request-otp", emailBody(u.email));
  EXPECT_EQ(r.status, 200) << r.body;
  // The failure may be logged after the 200 has been returned, so the test polls for the line
  // instead of looking once.
  bool logged = quarn::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find("[login] send OTP email failed: ") != std::string::npos) return true;
    return false;
  });
  // The sink must be removed before lines and mu go out of scope. The checks above are EXPECT, not
  // ASSERT, so a failure can't return early and skip this.
  log::SetSink(nullptr);
  EXPECT_TRUE(logged);
}

TEST_F(SignIn, ProfileAndPassword) {
  auto u = account("profile", "user", "old-password");
  auto r = call("GET", "/api/me", "", u.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(r.doc(), (nlohmann::json{{"id", u.id}, {"email", u.email}, {"name", "profile"}, {"role", "user"}}));

  r = call("PUT", "/api/me", R"({"name": ""})", u.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc(), (nlohmann::json{{"id", u.id}, {"email", u.email}, {"name", ""}}));
  // Reads the row directly, to show that the empty name was stored and not just echoed.
  EXPECT_EQ(db->Psql("SELECT name FROM users WHERE id = '" + u.id + "'"), "");
  EXPECT_EQ(call("PUT", "/api/me", "[1]", u.token).error(), "invalid body");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Order matters: only the last row changes the password, so the rows before it can still give
  // old-password as the current one. "seven77" is seven characters, one below the minimum, whereas
  // 73 characters pass that check and fail later with a 500.
  const std::vector<Case> cases = {
      {R"({"new_password": "long-enough"})", 400, "currentPassword: is required"},
      {R"({"current_password": "old-password", "new_password": "seven77"})", 400,
       "newPassword: must be at least 8 character(s)"},
      {R"({"current_password": "not-it", "new_password": "long-enough"})", 401, "Current password is incorrect."},
      {R"({"current_password": "old-password", "new_password": ")" + std::string(73, 'x') + R"("})", 500,
       "Unable to update password. Please try again."},
      {R"({"current_password": "old-password", "new_password": "new-password"})", 200, ""},
  };
  for (const auto& c : cases) {
    r = call("PUT", "/api/me/password", c.body, u.token);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  // r is declared outside the loop and still holds the answer to the last row, the successful
  // change.
  EXPECT_EQ(r.doc()["message"], "Password has been updated.");
  EXPECT_EQ(call("POST", "/api/login", loginBody(u.email, "old-password")).status, 401);
  EXPECT_EQ(call("POST", "/api/login", loginBody(u.email, "new-password")).status, 200);

  // A token whose user has gone.
  ASSERT_TRUE(repo->User.Delete(ctx, u.id));
  // The token itself is unchanged and worked before the deletion; the check leaves open which
  // refusal is given.
  EXPECT_NE(call("GET", "/api/me", "", u.token).status, 200);
}

}  // namespace
}  // namespace quarn::api::testing
