// Administrators' management of accounts, the user search, project members and the audit log.
#include "api/handlers/users.h"

#include <charconv>

#include "api/auth/password.h"
#include "api/db_error.h"
#include "api/handlers/json_body.h"
#include "api/middleware/access.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/unicode.h"
#include "email/email.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "validate/validate.h"

namespace quarn::api {

namespace {

// The starting values match the fallbacks ListUsers passes to userQueryNumber. The schema is a
// function-local static, so it is built once on first use and shared by later requests.
struct listUsersQuery {
  int64_t Limit = 20;
  int64_t Offset = 0;
  static const validate::Schema<listUsersQuery>& ValidationSchema() {
    static const auto s = validate::Schema<listUsersQuery>()
                              .Field("Limit", &listUsersQuery::Limit, "gte=1,lte=100")
                              .Field("Offset", &listUsersQuery::Offset, "gte=0");
    return s;
  }
};

// The role here is the account's own, admin or user, and not a role within a project, which
// projectRole checks. The eight-character minimum is repeated in resetPasswordRequest; change both
// together, or a reset would accept what a creation refuses.
struct createUserRequest {
  std::string Email, Name, Password, Role;
  static const validate::Schema<createUserRequest>& ValidationSchema() {
    static const auto s = validate::Schema<createUserRequest>()
                              .Field("Email", &createUserRequest::Email, "required,email")
                              .Field("Name", &createUserRequest::Name, "required")
                              .Field("Password", &createUserRequest::Password, "required,min=8")
                              .Field("Role", &createUserRequest::Role, "required,oneof=admin user");
    return s;
  }
};

// Both fields may be left out. An empty role passes because of omitempty, an empty name has no
// rule at all, and UpdateUser takes either one as "leave as it is".
struct updateUserRequest {
  std::string Name, Role;
  static const validate::Schema<updateUserRequest>& ValidationSchema() {
    static const auto s = validate::Schema<updateUserRequest>().Field("Role", &updateUserRequest::Role,
                                                                       "omitempty,oneof=admin user");
    return s;
  }
};

struct resetPasswordRequest {
  std::string Password;
  static const validate::Schema<resetPasswordRequest>& ValidationSchema() {
    static const auto s =
        validate::Schema<resetPasswordRequest>().Field("Password", &resetPasswordRequest::Password, "required,min=8");
    return s;
  }
};

// A present result means that the 400 has already been sent and the caller must return it at once;
// nullopt means the record passed and nothing was sent. Going on after a present result would
// answer the request twice.
template <class T>
std::optional<Status> refuseInvalidInput(net::Ctx& c, const T& record) {
  if (auto st = validate::Struct(record); !st) return ReplyError(c, 400, st.error().message);
  return std::nullopt;
}

// A query value read as a whole decimal number; anything else keeps the default.
int64_t userQueryNumber(const net::Ctx& c, std::string_view key, int64_t fallback) {
  std::string v = c.Query(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // All three tests are needed: from_chars stops at the first foreign character without an error,
  // so "20x" is caught only because end is short of the text's end, while a number too large for
  // int64_t shows in ec. A leading minus is read, so "-5" comes back as -5 and range checks are
  // left to the caller.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

// The fields sent out are named one by one, so whatever else the user record holds stays out of
// the answer until someone adds it here.
OrderedJSON listedUserDocument(const repository::User& u) {
  return OrderedJSON{
      {"id", u.ID}, {"email", u.Email}, {"name", u.Name}, {"role", u.Role}, {"created_at", JSONTime(u.CreatedAt)}};
}

// The match is exact: "Owner" or " owner" is refused. A role added here has to be added to
// kRoleRefused too, which spells out the same list for the client.
bool projectRole(std::string_view role) { return role == "viewer" || role == "member" || role == "owner"; }

constexpr std::string_view kRoleRefused = "role must be 'viewer', 'member', or 'owner'";

}  // namespace

Status UserManagementHandler::ListUsers(net::Ctx& c) {
  listUsersQuery q;
  q.Limit = userQueryNumber(c, "limit", 20);
  // An explicit 0 means the default page size and does not fail the gte=1 rule. So limit=0 and
  // limit=abc both give 20, while limit=500 is read as 500 and refused with a 400.
  if (q.Limit == 0) q.Limit = 20;
  q.Offset = userQueryNumber(c, "offset", 0);
  if (auto sent = refuseInvalidInput(c, q)) return *sent;
  auto page = Repo->Repo->User.List(RequestContext(), q.Limit, q.Offset);
  if (!page) return ReplyError(c, 500, "failed to list users");
  OrderedJSON users = OrderedJSON::array();
  for (const auto& u : page->Users) users.push_back(listedUserDocument(u));
  // The total comes from the store along with the page and is not the length of the list sent, so
  // a client can work out how many pages there are.
  return SendDocument(c, 200, OrderedJSON{{"users", std::move(users)}, {"total", page->Total}});
}

Status UserManagementHandler::CreateUser(net::Ctx& c) {
  createUserRequest req;
  if (!DecodeTexts(c.Body(),
                   {{"email", &req.Email}, {"name", &req.Name}, {"password", &req.Password}, {"role", &req.Role}}))
    return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalidInput(c, req)) return *sent;
  // The address is validated as typed but stored normalized, so that different spellings of one
  // address meet in the same unique entry.
  std::string address = email::NormalizeEmail(req.Email);
  // Hashed before the store is called: the plain password goes no further than this handler.
  auto hash = HashPassword(req.Password);
  if (!hash) return ReplyError(c, 500, "failed to hash password");
  auto user = Repo->Repo->User.CreateWithRole(RequestContext(), address, *hash, req.Name, req.Role);
  if (!user) {
    // There is no lookup beforehand. The database's unique constraint decides, so of two
    // simultaneous creations with one address one succeeds and the other gets the 409.
    if (repository::IsUniqueViolation(user.error()))
      return ReplyError(c, 409, "email already registered", "CONFLICT");
    return ReplyDBError(c, user.error(), "user");
  }
  return SendDocument(c, 201, listedUserDocument(*user));
}

Status UserManagementHandler::GetUser(net::Ctx& c) {
  auto user = Repo->Repo->User.GetByID(RequestContext(), std::string(c.Param("userId")));
  if (!user) return ReplyError(c, 404, "user not found");
  return SendDocument(c, 200, listedUserDocument(*user));
}

Status UserManagementHandler::UpdateUser(net::Ctx& c) {
  std::string caller(c.Local("user_id"));
  std::string target(c.Param("userId"));
  updateUserRequest req;
  if (!DecodeTexts(c.Body(), {{"name", &req.Name}, {"role", &req.Role}})) return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalidInput(c, req)) return *sent;
  // Only a change of the caller's own role to something other than admin is refused; renaming
  // oneself or sending "admin" again passes. It is checked before the writes, so a refused request
  // has not changed the name either.
  if (caller == target && !req.Role.empty() && req.Role != "admin")
    return ReplyError(c, 400, "cannot remove your own admin role");
  auto ctx = RequestContext();
  auto& users = Repo->Repo->User;
  // Name and role are two separate writes, and an empty one is skipped. A body with neither
  // changes nothing and simply reads the account back.
  if (!req.Name.empty())
    if (auto st = users.UpdateName(ctx, target, req.Name); !st) return ReplyError(c, 500, "failed to update user");
  if (!req.Role.empty())
    if (auto st = users.UpdateRole(ctx, target, req.Role); !st) return ReplyError(c, 500, "failed to update role");
  // Read again after the writes so that the answer shows what is stored, not what was sent.
  auto user = users.GetByID(ctx, target);
  if (!user) return ReplyError(c, 404, "user not found");
  return SendDocument(c, 200, listedUserDocument(*user));
}

Status UserManagementHandler::DeleteUser(net::Ctx& c) {
  std::string target(c.Param("userId"));
  // Compared before the store is reached, so an administrator cannot remove the account the
  // request is made with.
  if (target == c.Local("user_id")) return ReplyError(c, 400, "cannot delete yourself");
  if (auto st = Repo->Repo->User.Delete(RequestContext(), target); !st)
    return ReplyError(c, 500, "failed to delete user");
  return SendDocument(c, 200, OrderedJSON{{"ok", true}});
}

Status UserManagementHandler::ResetPassword(net::Ctx& c) {
  resetPasswordRequest req;
  if (!DecodeTexts(c.Body(), {{"password", &req.Password}})) return ReplyError(c, 400, "invalid body");
  if (auto sent = refuseInvalidInput(c, req)) return *sent;
  // As in CreateUser, only the hash reaches the store. The path names the account, and the old
  // password is not asked for, because this is an administrator's reset and not the user's own
  // change.
  auto hash = HashPassword(req.Password);
  if (!hash) return ReplyError(c, 500, "failed to hash password");
  if (auto st = Repo->Repo->User.UpdatePassword(RequestContext(), std::string(c.Param("userId")), *hash); !st)
    return ReplyError(c, 500, "failed to update password");
  return SendDocument(c, 200, OrderedJSON{{"ok", true}});
}

// Counted in characters, not bytes; see the loop in SearchUsers.
static constexpr size_t kMinUserSearchCharacters = 3;

Status UserManagementHandler::SearchUsers(net::Ctx& c) {
  std::string text = c.Query("email");
  OrderedJSON users = OrderedJSON::array();
  // A text of a character or two matches most addresses; the search finds people, it does not
  // list them.
  size_t characters = 0;
  // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so counting the bytes
  // that do not match counts the characters. "añb" is four bytes but three characters and passes;
  // "ñb" is three bytes but two characters and does not.
  for (unsigned char ch : text) characters += (ch & 0xC0) != 0x80;
  // A short text is no error: it gets a 200 with an empty list, so a client can search while the
  // user is still typing.
  if (characters < kMinUserSearchCharacters) return SendDocument(c, 200, OrderedJSON{{"users", std::move(users)}});
  // Administrators see every account; anyone else only the people they already share a project with.
  std::string sharingWith = c.Local("user_role") == "admin" ? std::string() : std::string(c.Local("user_id"));
  auto found = Repo->Repo->User.SearchByEmail(RequestContext(), text, 20, sharingWith);
  if (!found) return ReplyError(c, 500, "search failed");
  // Role and creation time are left out, unlike in listedUserDocument, because this search is open
  // to users who are not administrators.
  for (const auto& u : *found) users.push_back(OrderedJSON{{"id", u.ID}, {"email", u.Email}, {"name", u.Name}});
  return SendDocument(c, 200, OrderedJSON{{"users", std::move(users)}});
}

Status ProjectMembersHandler::ListMembers(net::Ctx& c) {
  auto members = Repo->Repo->ProjectMember.List(RequestContext(), std::string(c.Param("id")));
  if (!members) return ReplyError(c, 500, "failed to list members");
  OrderedJSON list = OrderedJSON::array();
  for (const auto& m : *members)
    list.push_back(OrderedJSON{{"id", m.ID},
                               {"project_id", m.ProjectID},
                               {"user_id", m.UserID},
                               {"user_email", m.UserEmail},
                               {"user_name", m.UserName},
                               {"role", m.Role},
                               {"created_at", JSONTime(m.CreatedAt)}});
  return SendDocument(c, 200, OrderedJSON{{"members", std::move(list)}});
}

Status ProjectMembersHandler::AddMember(net::Ctx& c) {
  std::string userID, role;
  if (!DecodeTexts(c.Body(), {{"user_id", &userID}, {"role", &role}})) return ReplyError(c, 400, "invalid body");
  if (userID.empty()) return ReplyError(c, 400, "user_id is required");
  // Checked here so that a wrong role gets a 400 with the allowed values and not the store's
  // general failure below.
  if (!projectRole(role)) return ReplyError(c, 400, kRoleRefused);
  if (auto st = Repo->Repo->ProjectMember.Add(RequestContext(), std::string(c.Param("id")), userID, role); !st)
    return ReplyError(c, 500, "failed to add member");
  return SendDocument(c, 201, OrderedJSON{{"ok", true}});
}

// A user who is no member of the path's project is not found there: nothing is changed and the
// answer says so, rather than a success that changed nothing.
static bool memberOfPath(net::Ctx& c, repository::Repository& repo) {
  // GetRole gives an empty text when it finds no role, which is read as "not a member". Both
  // handlers that change a membership ask this before they write.
  return !repo.ProjectMember.GetRole(RequestContext(), std::string(c.Param("id")), std::string(c.Param("userId"))).empty();
}

Status ProjectMembersHandler::UpdateMemberRole(net::Ctx& c) {
  std::string role;
  if (!DecodeTexts(c.Body(), {{"role", &role}})) return ReplyError(c, 400, "invalid body");
  if (!projectRole(role)) return ReplyError(c, 400, kRoleRefused);
  if (!memberOfPath(c, *Repo->Repo)) return ReplyError(c, 404, "member not found");
  // The rule that a project keeps an owner is left to this one store call. A separate count of the
  // owners here would leave a gap in which two requests could each demote one of the last two.
  auto st = Repo->Repo->ProjectMember.UpdateRoleKeepingOwner(RequestContext(), std::string(c.Param("id")),
                                                             std::string(c.Param("userId")), role);
  if (!st) {
    // Only this code means that the rule refused the change; it is the client's to resolve, hence
    // a 400. Other errors are failures of the store.
    if (st.error().code == repository::kLastOwnerCode) return ReplyError(c, 400, "cannot demote the last owner");
    return ReplyError(c, 500, "failed to update role");
  }
  return SendDocument(c, 200, OrderedJSON{{"ok", true}});
}

Status ProjectMembersHandler::RemoveMember(net::Ctx& c) {
  if (!memberOfPath(c, *Repo->Repo)) return ReplyError(c, 404, "member not found");
  // The same rule as for demotion, applied to removal: the last owner cannot leave until another
  // member has been made an owner.
  auto st = Repo->Repo->ProjectMember.RemoveKeepingOwner(RequestContext(), std::string(c.Param("id")),
                                                         std::string(c.Param("userId")));
  if (!st) {
    if (st.error().code == repository::kLastOwnerCode) return ReplyError(c, 400, "cannot remove the last owner");
    return ReplyError(c, 500, "failed to remove member");
  }
  return SendDocument(c, 200, OrderedJSON{{"ok", true}});
}

Status AuditHandler::List(net::Ctx& c) {
  std::string projectID(c.Param("id"));
  auto ctx = RequestContext();
  // Looked up first so that an unknown project gives a 404 and not an empty log.
  if (!Repo->Repo->Project.GetByID(ctx, projectID)) return ReplyError(c, 404, "project not found");
  std::vector<std::string> prefixes;
  std::string actions = c.Query("action");
  // Splits the list at its commas. The condition is <= so that a text ending in a comma stops
  // cleanly: "a,,b" yields "a" with start moving to 2, an empty part that is skipped with start
  // moving to 3, then "b", after which start is 5 and past the length of 4. An empty query runs
  // once and adds nothing.
  for (size_t start = 0; start <= actions.size();) {
    size_t comma = actions.find(',', start);
    if (comma == std::string::npos) comma = actions.size();
    auto part = common::TrimSpace(std::string_view(actions).substr(start, comma - start));
    if (!part.empty()) prefixes.emplace_back(part);
    start = comma + 1;
  }
  int64_t perPage = userQueryNumber(c, "per_page", 20);
  // A size outside 1 to 100 falls back to 20 and is not refused, unlike in ListUsers: per_page=500
  // gives 20, not 100.
  if (perPage < 1 || perPage > 100) perPage = 20;
  int64_t page = userQueryNumber(c, "page", 1);
  if (page < 1) page = 1;
  int64_t offset = 0;
  // Page 3 at 20 per page skips (3 - 1) * 20 = 40 events. Both factors are at least 0 after the
  // corrections above, so an overflow can only go upwards, and the largest offset stands in for
  // it.
  if (__builtin_mul_overflow(page - 1, perPage, &offset)) offset = INT64_MAX;  // a page past any end
  auto found = Repo->Repo->Audit.ListByProject(ctx, projectID, prefixes, perPage, offset);
  if (!found) return ReplyDBError(c, found.error(), "audit");
  // Starts as null and becomes an array with the first push_back, so a page without events is sent
  // as "events": null and not as [].
  OrderedJSON events = nullptr;
  for (const auto& e : found->Events) {
    OrderedJSON j{{"id", e.ID}, {"project_id", e.ProjectID}};
    // Leaves a key out when its text is empty, so clients must expect these keys to be missing.
    // The lambda writes into this event's object, and the order of the calls is the order of the
    // keys in the answer.
    auto optional = [&j](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    optional("actor_user_id", e.ActorUserID);
    optional("actor_name", e.ActorName);
    optional("actor_email", e.ActorEmail);
    j["action"] = e.Action;
    j["target_type"] = e.TargetType;
    optional("target_id", e.TargetID);
    optional("target_name", e.TargetName);
    optional("ip", e.IP);
    optional("user_agent", e.UserAgent);
    // The stored text is parsed so that the metadata is sent as nested JSON and not as a quoted
    // string; the last argument keeps the parser from throwing.
    if (!e.MetadataJSON.empty()) j["metadata"] = OrderedJSON::parse(e.MetadataJSON, nullptr, false);
    j["created_at"] = JSONTime(e.CreatedAt);
    events.push_back(std::move(j));
  }
  // Page and per_page go back as they were used after the corrections, so a client sees when its
  // own values were replaced.
  return SendDocument(c, 200,
                      OrderedJSON{{"events", std::move(events)}, {"total", found->Total}, {"page", page},
                                  {"per_page", perPage}});
}

}  // namespace quarn::api
