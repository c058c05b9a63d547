/*
 * Stores and redeems invitation rows in the invite_tokens table. Reads share one column list and
 * one positional row reader, so the two have to stay in step. Looking a token up or marking it
 * used does not test whether the invitation is still open. Accepting a project invitation does
 * test it, inside its own UPDATE, and runs in an explicit transaction so that closing the
 * invitation and adding the member succeed or fail together.
 */
#include "repository/invite_token_repo.h"

#include "repository/sql.h"

namespace quarn::repository {

namespace {

// readInvite picks fields by position, so a column added or moved here needs the same change
// there. The RETURNING clause in AcceptForProject depends on this order too.
const std::string kInviteColumns =
    "token, email, created_by::text, project_id::text, role, expires_at, used_at, created_at";

InviteToken readInvite(const pqxx::row& r) {
  InviteToken t;
  t.Token = AsText(r[0]);
  t.Email = AsText(r[1]);
  t.CreatedBy = AsText(r[2]);
  t.ProjectID = AsText(r[3]);
  t.Role = AsText(r[4]);
  t.ExpiresAt = AsTime(r[5]);
  t.UsedAt = AsOptTime(r[6]);
  t.CreatedAt = AsTime(r[7]);
  return t;
}

}  // namespace

Status InviteTokenRepo::Create(const domain::Context& ctx, const std::string& token, const std::string& email,
                               const std::string& createdBy, const std::string& projectID, const std::string& role,
                               TimePoint expiresAt) {
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    Params p;
    // used_at and created_at are not listed, so the table's own defaults fill them. The project
    // goes through AddOrNull because AcceptForProject recognises project invitations by project_id
    // IS NOT NULL.
    std::string sql = "INSERT INTO invite_tokens (token, email, created_by, project_id, role, expires_at) VALUES (" +
                      p.Add(token) + ", " + p.Add(email) + ", " + p.Add(createdBy) + ", " + p.AddOrNull(projectID) +
                      ", " + p.Add(role.empty() ? std::string("member") : role) + ", " + p.Add(expiresAt) + ")";
    Exec(tx, sql, p);
  });
}

Status InviteTokenRepo::CreateForProject(const domain::Context& ctx, const std::string& token,
                                         const std::string& email, const std::string& createdBy,
                                         const std::string& projectID, const std::string& role,
                                         TimePoint expiresAt) {
  return Create(ctx, token, email, createdBy, projectID, role, expiresAt);
}

Result<InviteToken> InviteTokenRepo::GetByToken(const domain::Context& ctx, const std::string& token) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // The filter is the token alone, so used and expired invitations come back as well; UsedAt and
    // ExpiresAt tell them apart.
    return readInvite(OneRow(Exec(tx, "SELECT " + kInviteColumns + " FROM invite_tokens WHERE token = $1", token)));
  });
}

Status InviteTokenRepo::Consume(const domain::Context& ctx, const std::string& token) {
  return Statement(*pool_, ctx, "UPDATE invite_tokens SET used_at = now() WHERE token = $1", token);
}

Result<InviteToken> InviteTokenRepo::AcceptForProject(const domain::Context& ctx, const std::string& token,
                                                      const std::string& userID) {
  auto accepted = Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) -> std::optional<InviteToken> {
        // Test and mark are one statement. When two callers accept the same token, the second
        // waits on the row lock, then finds used_at set under PostgreSQL's default isolation and
        // gets no row.
        auto r = Exec(tx,
                      "UPDATE invite_tokens SET used_at = now() WHERE token = $1 AND project_id IS NOT NULL "
                      "AND used_at IS NULL AND expires_at > now() RETURNING " + kInviteColumns,
                      token);
        if (r.empty()) return std::nullopt;
        InviteToken t = readInvite(r[0]);
        // An exception here rolls back the UPDATE above as well, so the invitation stays open.
        Exec(tx,
             "INSERT INTO project_members (project_id, user_id, role) VALUES ($1, $2, $3) "
             "ON CONFLICT (project_id, user_id) DO NOTHING",
             t.ProjectID, userID, t.Role.empty() ? std::string("member") : t.Role);
        return t;
      },
      Pool::Mode::Transaction);
  if (!accepted) return Fail(accepted.error());
  // The outer result reports database failures; an empty inner optional means the UPDATE matched
  // no row.
  if (!*accepted) return Fail(Error("invitation is used or expired", std::string(kInviteClosedCode)));
  return std::move(**accepted);
}

Result<std::vector<InviteToken>> InviteTokenRepo::List(const domain::Context& ctx) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<InviteToken> out;
    // The token breaks ties between equal created_at values, which keeps the order stable from
    // call to call.
    for (const auto& r : tx.exec("SELECT " + kInviteColumns + " FROM invite_tokens ORDER BY created_at DESC, token")) {
      out.push_back(readInvite(r));
    }
    return out;
  });
}

Status InviteTokenRepo::Delete(const domain::Context& ctx, const std::string& token) {
  return Statement(*pool_, ctx, "DELETE FROM invite_tokens WHERE token = $1", token);
}

}  // namespace quarn::repository
