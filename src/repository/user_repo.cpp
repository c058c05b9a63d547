/*
 * Runs each account operation as SQL through Query or Statement on the shared pool. Reads and
 * inserts return the same column list, which one function turns into a User, so a created account
 * comes back as the database stored it, defaults included. Registration by invitation is the one
 * operation here that asks for a transaction, because it changes two tables.
 */
#include "repository/user_repo.h"

#include "repository/sql.h"

namespace quarn::repository {

namespace {

// readUser takes these columns by position: a change of order or number here needs the same change
// there. The id is cast to text because User keeps it as a string.
const std::string kUserColumns = "id::text, email, password_hash, name, role, created_at, updated_at";

User readUser(const pqxx::row& r) {
  User u;
  u.ID = AsText(r[0]);
  u.Email = AsText(r[1]);
  u.PasswordHash = AsText(r[2]);
  u.Name = AsText(r[3]);
  u.Role = AsText(r[4]);
  u.CreatedAt = AsTime(r[5]);
  u.UpdatedAt = AsTime(r[6]);
  return u;
}

std::vector<User> readUsers(const pqxx::result& res) {
  std::vector<User> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(readUser(r));
  return out;
}

}  // namespace

Result<User> UserRepo::CreateWithRole(const domain::Context& ctx, const std::string& email,
                                      const std::string& passwordHash, const std::string& name,
                                      const std::string& role) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readUser(OneRow(Exec(tx,
                                "INSERT INTO users (email, password_hash, name, role) VALUES ($1, $2, $3, $4) "
                                "RETURNING " + kUserColumns,
                                email, passwordHash, name, role)));
  });
}

Result<User> UserRepo::CreateWithInvite(const domain::Context& ctx, const std::string& email,
                                        const std::string& passwordHash, const std::string& name,
                                        const std::string& role, const std::string& inviteToken) {
  // Two layers come back: the outer result fails on a database error, the inner optional is empty
  // when the invitation could not be consumed.
  auto made = Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) -> std::optional<User> {
        // The row lock of this update makes a concurrent registration wait and then find it used.
        auto consumed = Exec(tx,
                             "UPDATE invite_tokens SET used_at = now() WHERE token = $1 AND used_at IS NULL "
                             "AND expires_at > now()",
                             inviteToken);
        // No row changed covers an unknown, a used and an expired token alike. Returning here
        // comes before the insert, so no user is made.
        if (consumed.affected_rows() == 0) return std::nullopt;
        return readUser(OneRow(Exec(tx,
                                    "INSERT INTO users (email, password_hash, name, role) VALUES ($1, $2, $3, $4) "
                                    "RETURNING " + kUserColumns,
                                    email, passwordHash, name, role)));
      },
      Pool::Mode::Transaction);
  if (!made) return Fail(made.error());
  if (!*made) return Fail(Error("invitation is used or expired", std::string(kInviteClosedCode)));
  return std::move(**made);
}

Result<User> UserRepo::Create(const domain::Context& ctx, const std::string& email, const std::string& passwordHash,
                              const std::string& name) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readUser(OneRow(Exec(tx,
                                "INSERT INTO users (email, password_hash, name) VALUES ($1, $2, $3) RETURNING " +
                                    kUserColumns,
                                email, passwordHash, name)));
  });
}

// An unknown address ends in NoRows from OneRow, not in an empty User; GetByID does the same for
// an unknown id.
Result<User> UserRepo::GetByEmail(const domain::Context& ctx, const std::string& email) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readUser(OneRow(Exec(tx, "SELECT " + kUserColumns + " FROM users WHERE email = $1", email)));
  });
}

Result<User> UserRepo::GetByID(const domain::Context& ctx, const std::string& userID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readUser(OneRow(Exec(tx, "SELECT " + kUserColumns + " FROM users WHERE id = $1", userID)));
  });
}

// The number of changed rows is not looked at, so an unknown id still counts as success. The same
// holds for the other updates and for Delete.
Status UserRepo::UpdateName(const domain::Context& ctx, const std::string& userID, const std::string& name) {
  return Statement(*pool_, ctx, "UPDATE users SET name = $2, updated_at = now() WHERE id = $1", userID, name);
}

Status UserRepo::UpdatePassword(const domain::Context& ctx, const std::string& userID,
                                const std::string& passwordHash) {
  return Statement(*pool_, ctx, "UPDATE users SET password_hash = $2, updated_at = now() WHERE id = $1", userID,
                   passwordHash);
}

Status UserRepo::UpdateRole(const domain::Context& ctx, const std::string& userID, const std::string& role) {
  return Statement(*pool_, ctx, "UPDATE users SET role = $2, updated_at = now() WHERE id = $1", userID, role);
}

Status UserRepo::Delete(const domain::Context& ctx, const std::string& userID) {
  return Statement(*pool_, ctx, "DELETE FROM users WHERE id = $1", userID);
}

Result<UserPage> UserRepo::List(const domain::Context& ctx, int64_t limit, int64_t offset) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    UserPage page;
    // The count takes no notice of limit and offset: an offset past the end gives an empty page
    // with the full total.
    page.Total = AsInt(OneRow(tx.exec("SELECT count(*) FROM users"))[0]);
    // The id breaks ties between equal creation times; without it, such users could change places
    // between pages and be shown twice or left out.
    page.Users = readUsers(Exec(tx,
                                "SELECT " + kUserColumns +
                                    " FROM users ORDER BY created_at ASC, id ASC LIMIT $1 OFFSET $2",
                                limit, offset));
    return page;
  });
}

Result<std::vector<User>> UserRepo::SearchByEmail(const domain::Context& ctx, const std::string& text,
                                                  int64_t limit, const std::string& sharingWith) {
  // Values out of range fall back to the default and are not clamped: 50 stays 50, while 51 and 0
  // both become 20.
  if (limit < 1 || limit > kUserSearchMaxLimit) limit = kUserSearchDefaultLimit;
  std::string pattern;
  for (char ch : text) {
    // Escapes the characters that ILIKE treats specially, the escape character included, so that
    // they match themselves: a_b becomes a\_b and no longer finds "axb".
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  // Placeholders are numbered in the order of the Add calls, so each Add must stand where its
  // value enters the text. The pattern is $1; the limit is $3 with sharingWith and $2 without it.
  Params p;
  std::string sql = "SELECT " + kUserColumns + " FROM users u WHERE email ILIKE '%' || " + p.Add(pattern) +
                    " || '%' ESCAPE '\\'";
  // An empty sharingWith leaves the filter out and searches all users. EXISTS yields a user once
  // however many projects the two share, where a plain join would repeat the row.
  if (!sharingWith.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM project_members theirs JOIN project_members mine "
           "ON mine.project_id = theirs.project_id WHERE theirs.user_id = u.id AND mine.user_id = " +
           p.Add(sharingWith) + "::uuid)";
  }
  sql += " ORDER BY email ASC LIMIT " + p.Add(limit);
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) { return readUsers(Exec(tx, sql, p)); });
}

Result<bool> UserRepo::HasAnyAdmin(const domain::Context& ctx) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // EXISTS gives one row even for an empty table, so OneRow does not throw here.
    return AsBool(OneRow(tx.exec("SELECT EXISTS (SELECT 1 FROM users WHERE role = 'admin')"))[0]);
  });
}

Status UserRepo::Ping(const domain::Context& ctx) { return pool_->Ping(ctx); }

}  // namespace quarn::repository
