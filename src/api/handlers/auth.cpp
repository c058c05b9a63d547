// Password and one-time-code sign-in, the signed-in user's profile and password, and
// registration with an invitation.
#include "api/handlers/auth.h"

#include <thread>

#include "api/auth/jwt.h"
#include "api/auth/password.h"
#include "api/db_error.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "email/email.h"
#include "otp/login_attempts.h"
#include "otp/store.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {

namespace {

// The password has no length rule here: any non-empty text goes on to the hash comparison, and a
// short one is answered like any other wrong password.
struct LoginRequest {
  std::string Email, Password;
  static const validate::Schema<LoginRequest>& ValidationSchema() {
    static const auto s = validate::Schema<LoginRequest>()
                              .Field("Email", &LoginRequest::Email, "required,email")
                              .Field("Password", &LoginRequest::Password, "required");
    return s;
  }
};

struct LoginRequestOTPRequest {
  std::string Email;
  static const validate::Schema<LoginRequestOTPRequest>& ValidationSchema() {
    static const auto s =
        validate::Schema<LoginRequestOTPRequest>().Field("Email", &LoginRequestOTPRequest::Email, "required,email");
    return s;
  }
};

// A code that is not six characters long is answered with 400 and never reaches VerifyLogin.
struct LoginVerifyOTPRequest {
  std::string Email, OTP;
  static const validate::Schema<LoginVerifyOTPRequest>& ValidationSchema() {
    static const auto s = validate::Schema<LoginVerifyOTPRequest>()
                              .Field("Email", &LoginVerifyOTPRequest::Email, "required,email")
                              .Field("OTP", &LoginVerifyOTPRequest::OTP, "required,len=6");
    return s;
  }
};

// The minimum of eight applies to the new password only. The current one just has to be present,
// as it is judged against the stored hash.
struct ChangePasswordRequest {
  std::string CurrentPassword, NewPassword;
  static const validate::Schema<ChangePasswordRequest>& ValidationSchema() {
    static const auto s = validate::Schema<ChangePasswordRequest>()
                              .Field("CurrentPassword", &ChangePasswordRequest::CurrentPassword, "required")
                              .Field("NewPassword", &ChangePasswordRequest::NewPassword, "required,min=8");
    return s;
  }
};

// Email has no rule here because it may be left out when the invitation itself names an address;
// RegisterInvite settles which one counts.
struct RegisterInviteRequest {
  std::string Token, Email, Name, Password;
  static const validate::Schema<RegisterInviteRequest>& ValidationSchema() {
    static const auto s = validate::Schema<RegisterInviteRequest>()
                              .Field("Token", &RegisterInviteRequest::Token, "required")
                              .Field("Name", &RegisterInviteRequest::Name, "required")
                              .Field("Password", &RegisterInviteRequest::Password, "required,min=8");
    return s;
  }
};

// Used by LoginRequestOTP for known and unknown addresses alike; two different texts would tell
// which addresses have accounts.
constexpr std::string_view kNeutralOTPMessage = "If the email is registered, an OTP has been sent.";
constexpr std::string_view kSignInFailed = "Unable to complete sign in. Please try again.";
constexpr std::string_view kRegisterFailed = "Unable to complete registration. Please try again.";

// A hash of a random password: an address without an account costs the same bcrypt run as a
// wrong password, so the answer time does not tell the two apart.
const std::string& decoyHash() {
  // Hashed once on first use and kept, because a bcrypt run for every unknown address on top of
  // the comparison would make those answers slower than the others.
  static const std::string hash = [] {
    auto h = HashPassword("decoy password never used for an account");
    return h ? *h : std::string();
  }();
  return hash;
}

// The account store did not answer: the client may try again, and it is told so rather than
// that its password was wrong.
Status replyStoreUnavailable(net::Ctx& c, const Error& err) {
  // The cause goes to the log only; the client gets a general text.
  log::Printf("[auth] {} {}: user store unavailable: {}", c.Method(), c.Path(), err.message);
  return ReplyError(c, 503, "Sign-in is unavailable right now. Please try again later.", "SERVICE_UNAVAILABLE");
}

// Login answers with this both for a key that is already locked and for the failure that brings
// the lock about. The wait is in the body so that a client can show when to try again.
Status replyLocked(net::Ctx& c, int64_t seconds) {
  return SendDocument(c, 429,
                      OrderedJSON{{"error", "Too many failed login attempts. Please try again later."},
                                  {"code", "LOGIN_ATTEMPT_LOCKED"},
                                  {"retry_after_seconds", seconds}});
}

// Fields are picked by hand so that the password hash in the record stays out of answers.
OrderedJSON userDocument(const repository::User& u) {
  return OrderedJSON{{"id", u.ID}, {"email", u.Email}, {"name", u.Name}, {"role", u.Role}};
}

// The token and the user; failureText answers a signing failure.
Status replySignedIn(net::Ctx& c, const AuthHandler& h, const repository::User& u, int status,
                     std::string_view failureText) {
  auto token = SignJWT(u.ID, u.Email, u.Role, h.JWTSecret, h.JWTExpireHours, h.TokenClock);
  if (!token) return ReplyError(c, 500, failureText, "INTERNAL_ERROR");
  return SendDocument(c, status, OrderedJSON{{"token", *token}, {"user", userDocument(u)}});
}

// Validation failures answer 400 with the first failing field's message.
template <class T>
std::optional<Status> refuseInvalid(net::Ctx& c, const T& record) {
  if (auto st = validate::Struct(record); !st) return ReplyError(c, 400, st.error().message);
  return std::nullopt;
}

std::string replacePlaceholder(std::string format, const std::string& value) {
  // Replaces the first %s only and inserts the value as plain text, so a percent sign in it has no
  // effect. A format without %s comes back unchanged.
  if (auto at = format.find("%s"); at != std::string::npos) format.replace(at, 2, value);
  return format;
}

}  // namespace

Status AuthHandler::Login(net::Ctx& c) {
  LoginRequest req;
  if (!DecodeTexts(c.Body(), {{"email", &req.Email}, {"password", &req.Password}}))
    return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalid(c, req)) return *sent;
  std::string email = email::NormalizeEmail(req.Email);
  std::string key = email + "|" + c.IP();
  // Asked before the store and the hash comparison, so a locked key costs neither, and even the
  // right password is refused until the lock ends.
  if (auto [locked, wait] = LoginAttempts->IsLocked(key); locked) return replyLocked(c, wait);

  auto user = Repo->Repo->User.GetByEmail(RequestContext(), email);
  // A store that cannot answer has not judged the password: nothing is counted against the key.
  if (!user && !repository::IsNoRows(user.error())) return replyStoreUnavailable(c, user.error());
  // The order matters: CheckPassword must stand before the test of user. The other way round, &&
  // would skip the hash run for an unknown address and the answer would come back faster.
  bool match = CheckPassword(req.Password, user ? user->PasswordHash : decoyHash()) && user;
  if (!match) {
    // Unknown addresses are counted like wrong passwords, so a lock does not reveal an account
    // either. The failure that reaches the limit is answered with 429 at once, not with one more
    // 401.
    auto [locked, wait] = LoginAttempts->RecordFailure(key);
    if (locked) return replyLocked(c, wait);
    return ReplyError(c, 401, "invalid email or password");
  }
  // A successful sign-in clears the earlier failures, so scattered typing errors do not add up to
  // a lock.
  LoginAttempts->Reset(key);
  return replySignedIn(c, *this, *user, 200, kSignInFailed);
}

Status AuthHandler::LoginRequestOTP(net::Ctx& c) {
  LoginRequestOTPRequest req;
  if (!DecodeTexts(c.Body(), {{"email", &req.Email}})) return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalid(c, req)) return *sent;
  std::string email = email::NormalizeEmail(req.Email);
  // The cooldown runs for every address asked about, so a 429 does not reveal an account.
  if (auto [allowed, wait] = OTP->CanSendLogin(email); !allowed)
    return SendDocument(c, 429,
                        OrderedJSON{{"error", "Please wait before requesting a new code. Try again in a moment."},
                                    {"code", "OTP_COOLDOWN"},
                                    {"retry_after_seconds", wait}});
  auto user = Repo->Repo->User.GetByEmail(RequestContext(), email);
  if (!user && !repository::IsNoRows(user.error())) return replyStoreUnavailable(c, user.error());
  if (!user) {
    // Starts the cooldown although nothing was sent. Without it a quick second request would get
    // 200 for an unknown address and 429 for a known one.
    OTP->RecordLoginSent(email);
    return SendDocument(c, 200, OrderedJSON{{"message", kNeutralOTPMessage}});
  }
  auto code = OTP->SetLogin(email);
  // The cooldown has not been recorded yet at this point, so a user whose code could not be made
  // may ask again right away.
  if (!code) return ReplyError(c, 500, "Unable to generate OTP. Please try again.", "INTERNAL_ERROR");
  OTP->RecordLoginSent(email);
  // The mail goes out on its own thread, so the answer does not wait for the mail server. It also
  // cannot report a failed delivery, which only reaches the log.
  sendOTPEmailAsync(email, code->first, "Login", "Your Quarn login code is: %s", "login");
  return SendDocument(c, 200, OrderedJSON{{"message", kNeutralOTPMessage}});
}

Status AuthHandler::LoginVerifyOTP(net::Ctx& c) {
  LoginVerifyOTPRequest req;
  if (!DecodeTexts(c.Body(), {{"email", &req.Email}, {"otp", &req.OTP}})) return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalid(c, req)) return *sent;
  std::string email = email::NormalizeEmail(req.Email);
  // The code is judged before the account is looked up, so an address without an account gets the
  // same answer as a wrong code.
  if (!OTP->VerifyLogin(email, req.OTP)) return ReplyError(c, 401, "Invalid or expired OTP.", "INVALID_OTP");
  auto user = Repo->Repo->User.GetByEmail(RequestContext(), email);
  if (!user && !repository::IsNoRows(user.error())) return replyStoreUnavailable(c, user.error());
  // Reached when a code was valid but its account no longer exists, for instance because it was
  // removed after the code was issued.
  if (!user) return ReplyError(c, 401, "invalid email or password");
  return replySignedIn(c, *this, *user, 200, kSignInFailed);
}

Status AuthHandler::GetMe(net::Ctx& c) {
  // The id comes from the request's locals, which must be set before the handler runs, and not
  // from anything in the body, so a caller can only read their own record.
  auto user = Repo->Repo->User.GetByID(RequestContext(), std::string(c.Local("user_id")));
  if (!user) return ReplyError(c, 404, "user not found");
  return SendDocument(c, 200, userDocument(*user));
}

Status AuthHandler::UpdateProfile(net::Ctx& c) {
  std::string name;
  if (!DecodeTexts(c.Body(), {{"name", &name}})) return ReplyError(c, 400, "invalid body");
  std::string id(c.Local("user_id"));
  auto ctx = RequestContext();
  if (auto st = Repo->Repo->User.UpdateName(ctx, id, name); !st) return ReplyDBError(c, st.error(), "profile");
  auto user = Repo->Repo->User.GetByID(ctx, id);
  // The new name is already stored here, so the text says that only the reading back failed; a
  // plain error would invite a needless second update.
  if (!user)
    return ReplyError(c, 500, "Profile updated, but failed to load user data. Please refresh the page.",
                      "INTERNAL_ERROR");
  // Unlike GetMe, this answer has no role.
  return SendDocument(c, 200, OrderedJSON{{"id", user->ID}, {"email", user->Email}, {"name", user->Name}});
}

Status AuthHandler::ChangePassword(net::Ctx& c) {
  ChangePasswordRequest req;
  if (!DecodeTexts(c.Body(), {{"current_password", &req.CurrentPassword}, {"new_password", &req.NewPassword}}))
    return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalid(c, req)) return *sent;
  auto ctx = RequestContext();
  auto user = Repo->Repo->User.GetByID(ctx, std::string(c.Local("user_id")));
  if (!user) return ReplyError(c, 404, "user not found");
  // Being signed in is not enough to change the password; the caller must also know the current
  // one. This runs before the new password is hashed, so a wrong guess costs one bcrypt run and
  // not two.
  if (!CheckPassword(req.CurrentPassword, user->PasswordHash))
    return ReplyError(c, 401, "Current password is incorrect.", "INVALID_PASSWORD");
  auto hash = HashPassword(req.NewPassword);
  if (!hash) return ReplyError(c, 500, "Unable to update password. Please try again.", "INTERNAL_ERROR");
  if (auto st = Repo->Repo->User.UpdatePassword(ctx, user->ID, *hash); !st)
    return ReplyDBError(c, st.error(), "profile");
  return SendDocument(c, 200, OrderedJSON{{"message", "Password has been updated."}});
}

Status AuthHandler::RegisterInvite(net::Ctx& c) {
  RegisterInviteRequest req;
  if (!DecodeTexts(c.Body(),
                   {{"token", &req.Token}, {"email", &req.Email}, {"name", &req.Name}, {"password", &req.Password}}))
    return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalid(c, req)) return *sent;
  auto ctx = RequestContext();
  auto& repo = *Repo->Repo;
  auto invite = repo.InviteToken.GetByToken(ctx, req.Token);
  if (!invite) return ReplyError(c, 404, "invite token not found");
  // An invitation ends at its expiry moment, not after it: equal times already count as expired.
  // This is an early refusal that saves the hashing; for account invitations the transaction below
  // has the final say.
  if (invite->UsedAt || invite->ExpiresAt <= std::chrono::system_clock::now())
    return ReplyError(c, 400, "invite token is invalid or expired");

  // Both addresses are normalized before they are compared, so spellings that normalize to the
  // same text do not count as a mismatch.
  std::string inviteEmail = email::NormalizeEmail(invite->Email);
  std::string bodyEmail = email::NormalizeEmail(req.Email);
  std::string address;
  // The address in the invitation wins. The body may repeat it or leave it out, but a different
  // one is refused, so an invitation for one person cannot register another address. Only an open
  // invitation, one without an address, takes it from the body, where it is then required.
  if (!inviteEmail.empty()) {
    if (!bodyEmail.empty() && bodyEmail != inviteEmail) return ReplyError(c, 400, "email does not match the invite");
    address = inviteEmail;
  } else {
    if (bodyEmail.empty()) return ReplyError(c, 400, "email is required");
    address = bodyEmail;
  }

  // Hashing is slow on purpose, so it is done before the store is called and does not lengthen the
  // transaction that creates the user.
  auto hash = HashPassword(req.Password);
  if (!hash) return ReplyError(c, 500, kRegisterFailed, "INTERNAL_ERROR");
  // An account invitation is consumed in the transaction that creates the user, so it makes
  // one account however many registrations race; a project invitation stays open for
  // acceptance.
  auto user = invite->ProjectID.empty()
                  ? repo.User.CreateWithInvite(ctx, address, *hash, req.Name, "user", invite->Token)
                  : repo.User.CreateWithRole(ctx, address, *hash, req.Name, "user");
  if (!user) {
    // The invitation passed the check above but was closed before the user could be created, as
    // when two registrations race. The loser gets the same text as for an invitation that had
    // already been used.
    if (user.error().code == repository::kInviteClosedCode)
      return ReplyError(c, 400, "invite token is invalid or expired");
    if (repository::IsUniqueViolation(user.error()))
      return ReplyError(c, 409, "This email is already registered.", "CONFLICT");
    return ReplyDBError(c, user.error(), "auth");
  }
  // The new user is signed in directly, with 201 for the created account. If signing the token
  // fails, the account exists all the same.
  return replySignedIn(c, *this, *user, 201, kRegisterFailed);
}

Status AuthHandler::sendOTPEmail(const std::string& to, const std::string& code, const std::string& subjectPrefix,
                                 const std::string& bodyFormat) const {
  // With a code of 123456 and an expiry of 10 minutes, the login text becomes "Your Quarn login
  // code is: 123456", a blank line, then "Valid for 10 minutes."
  std::string body = replacePlaceholder(bodyFormat, code) + "\n\nValid for " + std::to_string(OTP->ExpiryMinutes()) +
                     " minutes.";
  return email::Send(to, subjectPrefix + " - Your verification code", body, SMTPHost, static_cast<int>(SMTPPort),
                     SMTPUser, SMTPPass, SMTPFrom, SMTPUseTLS, SMTPMode);
}

// The texts are captured by value for the same reason as the settings: references to the caller's
// strings would dangle once the handler returns. The thread is detached, so nothing waits for it,
// and a failure is logged under tag without the code or the recipient being added.
void AuthHandler::sendOTPEmailAsync(const std::string& to, const std::string& code, const std::string& subjectPrefix,
                                    const std::string& bodyFormat, const std::string& tag) const {
  // A copy of the settings: the task may outlive the request.
  std::thread([self = *this, to, code, subjectPrefix, bodyFormat, tag] {
    if (auto st = self.sendOTPEmail(to, code, subjectPrefix, bodyFormat); !st)
      log::Printf("[{}] send OTP email failed: {}", tag, st.error().message);
  }).detach();
}

}  // namespace quarn::api
