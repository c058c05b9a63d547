// Invitations: account invitations made by administrators, project invitations made by owners,
// their mails, the public look-up and the acceptance by a signed-in user.
#include "api/handlers/invites.h"

#include <openssl/rand.h>

#include <thread>

#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/log.h"
#include "common/unicode.h"
#include "repository/errors.h"
#include "repository/repository.h"

namespace quarn::api {

namespace {

// Creates, lists, deletes, shows and accepts invitations, whose state lives in the repository
// under their token. Both create methods normalize the address, draw a token, store it, and only
// then build the link, start the mail and answer. The answer carries the token and link itself, so
// an invitation stays usable when no mail is sent or the mail fails. An empty project id marks an
// account invitation: GetInviteInfo describes both kinds, while AcceptInvite takes project
// invitations only.
constexpr auto kInviteValidity = std::chrono::seconds(604'800);

// The path brings its own leading slash, so trailing ones are cut from the base: "host/app//" with
// "/invite/" and "ab12" gives "host/app/invite/ab12".
std::string link(const std::string& baseURL, std::string_view path, const std::string& token) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path) + token;
}

OrderedJSON inviteAnswer(const std::string& token, const std::string& url, const std::string& email,
                         TimePoint expires) {
  return OrderedJSON{{"token", token}, {"invite_url", url}, {"email", email}, {"expires_at", JSONTime(expires)}};
}

// Sends on a task of its own: the answer does not wait, and a failure is only logged.
void mailInvite(const email::Config& smtp, std::string to, std::string subject, std::string url, TimePoint expires,
                const char* failureFormat) {
  // The thread is detached and can outlive both the request and the handler, so it owns copies of
  // the settings and texts. Only the pointer failureFormat is copied, so it must point to a string
  // literal or other lasting text.
  std::thread([smtp, to = std::move(to), subject = std::move(subject), url = std::move(url), expires, failureFormat] {
    auto st = email::SendHTML(to, subject, buildInviteEmail(url, expires), smtp.Host, smtp.Port, smtp.Username,
                              smtp.Password, smtp.From, smtp.UseTLS, smtp.Mode);
    // The format is not checked at compile time. It may use two arguments, the address and then
    // the error text; a third placeholder would throw, and an exception leaving a thread ends the
    // process.
    if (!st) log::Line(fmt::format(fmt::runtime(failureFormat), to, st.error().message));
  }).detach();
}

}  // namespace

Result<std::string> generateInviteToken() {
  // 32 random bytes become 64 hex digits, high half first: 0xa7 gives "a7". Hex digits need no
  // escaping in a link.
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("read random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

// Returns the cleaned role even when it is refused: " Owner " gives "owner" and true, a blank
// gives "member" and true, "admin" gives "admin" and false.
std::pair<std::string, bool> normalizeInviteRole(std::string_view role) {
  std::string r = common::ToLowerUnicode(common::TrimSpace(role));
  if (r.empty()) r = "member";
  bool ok = r == "owner" || r == "member" || r == "viewer";
  return {r, ok};
}

Status InviteHandler::CreateInvite(net::Ctx& c) {
  std::string caller(c.Local("user_id"));
  std::string address;
  // Clearing the address on failure drops anything decoded before the error; the invitation is
  // then made without an address.
  if (!DecodeTexts(c.Body(), {{"email", &address}})) address.clear();  // the body is optional
  address = email::NormalizeEmail(address);
  auto token = generateInviteToken();
  if (!token) return ReplyError(c, 500, "failed to generate token");
  // 604,800 seconds are 7 × 86,400, so the invitation runs for seven days from now.
  TimePoint expires = std::chrono::system_clock::now() + kInviteValidity;
  // The empty argument is the project id, which later makes AcceptInvite refuse this token.
  if (!Repo->Repo->InviteToken.Create(RequestContext(), *token, address, caller, "", "member", expires))
    return ReplyError(c, 500, "failed to create invite");
  std::string url = link(BaseURL, "/register?token=", *token);
  // Without an address or a mail host no mail is started, and the caller has to pass on the link
  // from the answer.
  if (!address.empty() && !SMTP.Host.empty())
    mailInvite(SMTP, address, "You've been invited to Quarn", url, expires,
               "[invite] failed to send invite email to {}: {}");
  return SendDocument(c, 201, inviteAnswer(*token, url, address, expires));
}

Status InviteHandler::CreateProjectInvite(net::Ctx& c) {
  std::string projectID(c.Param("id"));
  std::string caller(c.Local("user_id"));
  std::string callerRole(c.Local("user_role"));
  std::string address, role;
  if (!DecodeTexts(c.Body(), {{"email", &address}, {"role", &role}})) return ReplyError(c, 400, "invalid body");
  address = email::NormalizeEmail(address);
  if (address.empty()) return ReplyError(c, 400, "email is required");
  auto [normalRole, accepted] = normalizeInviteRole(role);
  if (!accepted) return ReplyError(c, 400, "role must be 'viewer', 'member', or 'owner'");
  auto ctx = RequestContext();
  auto& repo = *Repo->Repo;
  // An admin skips the membership look-up; anyone else must be an owner of this very project. The
  // check comes before the project is loaded, so only admins and owners get as far as the 404.
  if (callerRole != "admin" && repo.ProjectMember.GetRole(ctx, projectID, caller) != "owner")
    return ReplyError(c, 403, "owner access required");
  auto project = repo.Project.GetByID(ctx, projectID);
  if (!project) {
    if (repository::IsNoRows(project.error())) return ReplyError(c, 404, "project not found");
    return ReplyError(c, 500, "failed to load project");
  }
  auto token = generateInviteToken();
  if (!token) return ReplyError(c, 500, "failed to generate token");
  TimePoint expires = std::chrono::system_clock::now() + kInviteValidity;
  // The token is left out, here and in the error line below, because it is what opens the
  // invitation.
  log::Printf("[invite] creating token: callerID={} callerRole={} projectID={} email={} role={}", JSONString(caller),
              JSONString(callerRole), JSONString(projectID), JSONString(address), JSONString(normalRole));
  if (auto st = repo.InviteToken.CreateForProject(ctx, *token, address, caller, projectID, normalRole, expires); !st) {
    log::Printf("[invite] CreateForProject error: {} (callerID={} projectID={} email={} role={})", st.error().message,
                caller, projectID, address, normalRole);
    return ReplyError(c, 500, "failed to create invite");
  }
  std::string url = link(BaseURL, "/invite/", *token);
  if (!SMTP.Host.empty())
    mailInvite(SMTP, address, "You've been invited to join a Quarn project", url, expires,
               "[invite] failed to send project invite email to {}: {}");
  return SendDocument(c, 201, inviteAnswer(*token, url, address, expires));
}

Status InviteHandler::ListInvites(net::Ctx& c) {
  auto invites = Repo->Repo->InviteToken.List(RequestContext());
  if (!invites) return ReplyError(c, 500, "failed to list invites");
  // Made an array explicitly, since a default JSON value would go out as null when there are no
  // invitations.
  OrderedJSON list = OrderedJSON::array();
  for (const auto& t : *invites)
    list.push_back(OrderedJSON{{"token", t.Token},
                               {"email", t.Email},
                               {"created_by", t.CreatedBy},
                               {"project_id", t.ProjectID},
                               {"role", t.Role},
                               {"expires_at", JSONTime(t.ExpiresAt)},
                               {"used_at", t.UsedAt ? OrderedJSON(JSONTime(*t.UsedAt)) : OrderedJSON(nullptr)},
                               {"created_at", JSONTime(t.CreatedAt)}});
  return SendDocument(c, 200, OrderedJSON{{"invites", std::move(list)}});
}

Status InviteHandler::DeleteInvite(net::Ctx& c) {
  if (!Repo->Repo->InviteToken.Delete(RequestContext(), std::string(c.Param("token"))))
    return ReplyError(c, 500, "failed to delete invite");
  return SendDocument(c, 200, OrderedJSON{{"ok", true}});
}

Status InviteHandler::GetInviteInfo(net::Ctx& c) {
  auto ctx = RequestContext();
  auto& repo = *Repo->Repo;
  auto invite = repo.InviteToken.GetByToken(ctx, std::string(c.Param("token")));
  if (!invite) return ReplyError(c, 404, "invite not found");
  // Tested before the expiry, so an invitation that is both used and expired is reported as used.
  if (invite->UsedAt) return ReplyError(c, 410, "invite already used");
  if (std::chrono::system_clock::now() > invite->ExpiresAt) return ReplyError(c, 410, "invite expired");
  std::string projectName;
  if (!invite->ProjectID.empty()) {
    auto project = repo.Project.GetByID(ctx, invite->ProjectID);
    if (!project) {
      // An invitation whose project is gone gets the same answer as an unknown token.
      if (repository::IsNoRows(project.error())) return ReplyError(c, 404, "invite not found");
      return ReplyError(c, 500, "failed to load invite project");
    }
    projectName = project->Name;
  }
  bool userExists = false;
  // An invitation without an address reports user_exists as false. With one, only a "no rows"
  // error means that there is no such user; other errors give 500 and are not passed off as a
  // missing account.
  if (!invite->Email.empty()) {
    auto user = repo.User.GetByEmail(ctx, email::NormalizeEmail(invite->Email));
    if (user) userExists = true;
    else if (!repository::IsNoRows(user.error())) return ReplyError(c, 500, "failed to look up invited user");
  }
  return SendDocument(c, 200,
                      OrderedJSON{{"email", invite->Email},
                                  {"project_id", invite->ProjectID},
                                  {"project_name", projectName},
                                  {"role", invite->Role},
                                  {"user_exists", userExists},
                                  {"expires_at", JSONTime(invite->ExpiresAt)}});
}

Status InviteHandler::AcceptInvite(net::Ctx& c) {
  std::string caller(c.Local("user_id"));
  if (caller.empty()) return ReplyError(c, 401, "authentication required");
  auto ctx = RequestContext();
  auto& repo = *Repo->Repo;
  auto invite = repo.InviteToken.GetByToken(ctx, std::string(c.Param("token")));
  if (!invite) return ReplyError(c, 404, "invite not found");
  if (invite->ProjectID.empty()) return ReplyError(c, 400, "invite is not a project invite");
  if (invite->UsedAt) return ReplyError(c, 410, "invite already used");
  if (std::chrono::system_clock::now() > invite->ExpiresAt) return ReplyError(c, 410, "invite expired");
  // Both sides are normalized, so spelling differences that NormalizeEmail removes do not matter.
  // An invitation without an address skips this check.
  if (!invite->Email.empty() && email::NormalizeEmail(invite->Email) != email::NormalizeEmail(c.Local("user_email")))
    return ReplyError(c, 403, "this invite was sent to a different email address");
  // Membership and consumption in one transaction: the invitation admits one acceptance.
  auto accepted = repo.InviteToken.AcceptForProject(ctx, invite->Token, caller);
  if (!accepted) {
    // Two requests can both pass the UsedAt test above; the one that finds the invitation closed
    // inside the transaction gets the same 410 as a late one.
    if (accepted.error().code == repository::kInviteClosedCode) return ReplyError(c, 410, "invite already used");
    return ReplyError(c, 500, "failed to add project member");
  }
  // Project and role come from the result of the transaction, not from the invitation read
  // earlier.
  return SendDocument(c, 200, OrderedJSON{{"project_id", accepted->ProjectID}, {"role", accepted->Role}, {"ok", true}});
}

}  // namespace quarn::api
