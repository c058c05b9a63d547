/*
 * Keeps projects, their configuration and their memberships in PostgreSQL. Methods hand SQL with
 * numbered parameters to the pool, and readers copy result columns into structs by position, so a
 * SELECT list and its reader must change together. Single statements stand alone; creating a
 * project and the owner-keeping changes need a transaction, because their second step relies on
 * the first. The creator in projects.user_id and the "owner" role in project_members are separate
 * facts, and each query tests one or the other.
 */
#include "repository/project_repo.h"

#include <functional>

#include "repository/sql.h"
#include "repository/verified_host_keys.h"

namespace quarn::repository {

namespace {

// The order here is the index order in readProject: r[0] is the id, r[6] is updated_at. The "p."
// prefix obliges every statement using this list to name the table p, which is why the INSERT in
// Create says "AS p".
const std::string kProjectColumns =
    "p.id::text, p.user_id::text, p.name, p.code, p.description, p.created_at, p.updated_at";

Project readProject(const pqxx::row& r) {
  Project p;
  p.ID = AsText(r[0]);
  p.UserID = AsText(r[1]);
  p.Name = AsText(r[2]);
  p.Code = AsText(r[3]);
  p.Description = AsText(r[4]);
  p.CreatedAt = AsTime(r[5]);
  p.UpdatedAt = AsTime(r[6]);
  return p;
}

// No rows give an empty vector, not an error.
std::vector<Project> readProjects(const pqxx::result& res) {
  std::vector<Project> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(readProject(r));
  return out;
}

}  // namespace

Result<Project> ProjectRepo::Create(const domain::Context& ctx, const std::string& userID, const std::string& name,
                                    const std::string& code, const std::string& description) {
  return Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) {
        // RETURNING hands back the stored row with the id and times the database filled in, so no
        // second read is needed.
        auto p = readProject(OneRow(Exec(tx,
                                         "INSERT INTO projects AS p (user_id, name, code, description) "
                                         "VALUES ($1, $2, $3, $4) RETURNING " + kProjectColumns,
                                         userID, name, code, description)));
        // Must follow the project's INSERT, as p.ID is known only from its result. If this throws,
        // the transaction takes the project back too.
        Exec(tx, "INSERT INTO project_members (project_id, user_id, role) VALUES ($1, $2, 'owner')", p.ID, userID);
        return p;
      },
      Pool::Mode::Transaction);
}

Result<Project> ProjectRepo::GetByID(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // A missing project is left to OneRow; no empty Project is made up for it here.
    return readProject(OneRow(Exec(tx, "SELECT " + kProjectColumns + " FROM projects p WHERE p.id = $1", projectID)));
  });
}

Status ProjectRepo::Update(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                           const std::string& name, const std::string& description) {
  // The creator is tested in the WHERE, so no gap lies between check and write. A member whose
  // role is "owner" but who did not create the project matches no row. The code column is not in
  // the SET list and stays as it was.
  return Statement(*pool_, ctx,
                   "UPDATE projects SET name = $3, description = $4, updated_at = now() "
                   "WHERE id = $1 AND user_id = $2",
                   projectID, userID, name, description);
}

Status ProjectRepo::UpdateByID(const domain::Context& ctx, const std::string& projectID, const std::string& name,
                               const std::string& description) {
  // Without the user id the parameters move up by one against Update: name is $2 here, $3 there.
  return Statement(*pool_, ctx, "UPDATE projects SET name = $2, description = $3, updated_at = now() WHERE id = $1",
                   projectID, name, description);
}

Status ProjectRepo::Delete(const domain::Context& ctx, const std::string& projectID, const std::string& userID) {
  auto st = Statement(*pool_, ctx, "DELETE FROM projects WHERE id = $1 AND user_id = $2", projectID, userID);
  VerifiedHostKeys::Shared().DropProject(projectID);  // its hosts went with it
  return st;
}

Status ProjectRepo::DeleteByID(const domain::Context& ctx, const std::string& projectID) {
  auto st = Statement(*pool_, ctx, "DELETE FROM projects WHERE id = $1", projectID);
  VerifiedHostKeys::Shared().DropProject(projectID);  // its hosts went with it
  return st;
}

// There is no ORDER BY, so callers must not rely on the order of the ids.
Result<std::vector<std::string>> ProjectRepo::ListAllIDs(const domain::Context& ctx) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> out;
    for (const auto& r : tx.exec("SELECT id::text FROM projects")) out.push_back(AsText(r[0]));
    return out;
  });
}

Result<ProjectPage> ProjectRepo::ListForUser(const domain::Context& ctx, const std::string& userID, bool isAdmin,
                                             int64_t limit, int64_t offset) {
  // Total counts all matching projects, whatever the limit. With 45 projects, limit 20 and offset
  // 40, Total is 45 and Projects holds 5.
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    ProjectPage page;
    if (isAdmin) {
      page.Total = AsInt(OneRow(tx.exec("SELECT count(*) FROM projects"))[0]);
      // The id breaks ties between equal creation times. Without it such rows could change places
      // between calls, and a project could show up on two pages or on none.
      page.Projects = readProjects(Exec(tx,
                                        "SELECT " + kProjectColumns +
                                            " FROM projects p ORDER BY p.created_at DESC, p.id LIMIT $1 OFFSET $2",
                                        limit, offset));
      return page;
    }
    // Uses the same join and filter as the page query below, so both speak of the same set. A
    // project counts once per user, since the ON CONFLICT in Add relies on a unique (project_id,
    // user_id).
    page.Total = AsInt(OneRow(Exec(tx,
                                   "SELECT count(*) FROM project_members m JOIN projects p ON p.id = m.project_id "
                                   "WHERE m.user_id = $1",
                                   userID))[0]);
    page.Projects = readProjects(Exec(tx,
                                      "SELECT " + kProjectColumns +
                                          " FROM project_members m JOIN projects p ON p.id = m.project_id "
                                          "WHERE m.user_id = $1 ORDER BY p.created_at DESC, p.id LIMIT $2 OFFSET $3",
                                      userID, limit, offset));
    return page;
  });
}

Result<Project> ProjectRepo::GetByUserAndCode(const domain::Context& ctx, const std::string& userID,
                                              const std::string& code) {
  // Looks among projects the user created; membership in someone else's project does not match.
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readProject(OneRow(Exec(tx,
                                   "SELECT " + kProjectColumns + " FROM projects p WHERE p.user_id = $1 AND p.code = $2",
                                   userID, code)));
  });
}

Result<int64_t> ProjectRepo::CountByUser(const domain::Context& ctx, const std::string& userID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // count(*) yields one row even when nothing matches, so a user without projects gets 0. This
    // counts created projects and can differ from the Total of ListForUser, which counts
    // memberships.
    return AsInt(OneRow(Exec(tx, "SELECT count(*) FROM projects WHERE user_id = $1", userID))[0]);
  });
}

Result<std::vector<Project>> ProjectRepo::ListByUser(const domain::Context& ctx, const std::string& userID,
                                                     int64_t limit, int64_t offset) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readProjects(Exec(tx,
                             "SELECT " + kProjectColumns +
                                 " FROM projects p WHERE p.user_id = $1 ORDER BY p.created_at DESC, p.id "
                                 "LIMIT $2 OFFSET $3",
                             userID, limit, offset));
  });
}

Result<ProjectConfig> ProjectRepo::GetConfig(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx,
                         "SELECT project_id::text, rules_json::text, crs_dir, sensitivity, created_at, updated_at "
                         "FROM project_configs WHERE project_id = $1",
                         projectID));
    ProjectConfig c;
    c.ProjectID = AsText(r[0]);
    // The one column read as optional: a SQL NULL has to stay distinct from a stored document.
    c.RulesJSON = AsOptText(r[1]);
    c.CRSDir = AsText(r[2]);
    c.Sensitivity = AsInt(r[3]);
    c.CreatedAt = AsTime(r[4]);
    c.UpdatedAt = AsTime(r[5]);
    return c;
  });
}

Status ProjectRepo::UpsertConfig(const domain::Context& ctx, const std::string& projectID,
                                 const std::string& rulesJSON, const std::string& crsDir, int64_t sensitivity) {
  // Params are built inside the unit of work: a refused value comes back as an error.
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    Params p;
    // Each Add result is placed where its value belongs, so the placeholders fit their values in
    // whatever order the operands of + are evaluated. The document travels as text and the server
    // casts it to jsonb; text that is not JSON fails there and comes back in the Status. ON
    // CONFLICT lets two first saves at once both succeed, the later one overwriting.
    std::string sql = "INSERT INTO project_configs (project_id, rules_json, crs_dir, sensitivity) VALUES (" +
                      p.Add(projectID) + ", " + p.AddOrNull(rulesJSON) + "::jsonb, " + p.Add(crsDir) + ", " +
                      p.Add(sensitivity) +
                      ") ON CONFLICT (project_id) DO UPDATE SET rules_json = EXCLUDED.rules_json, "
                      "crs_dir = EXCLUDED.crs_dir, sensitivity = EXCLUDED.sensitivity, updated_at = now()";
    Exec(tx, sql, p);
  });
}

Status ProjectMemberRepo::Add(const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                              const std::string& role) {
  // Adding a "viewer" again as "owner" leaves "viewer"; changing a role takes UpdateRole.
  return Statement(*pool_, ctx,
                   "INSERT INTO project_members (project_id, user_id, role) VALUES ($1, $2, $3) "
                   "ON CONFLICT (project_id, user_id) DO NOTHING",
                   projectID, userID, role);
}

Status ProjectMemberRepo::Remove(const domain::Context& ctx, const std::string& projectID,
                                 const std::string& userID) {
  // Does not look at the remaining owners; RemoveKeepingOwner is the form that does.
  return Statement(*pool_, ctx, "DELETE FROM project_members WHERE project_id = $1 AND user_id = $2", projectID,
                   userID);
}

Result<std::vector<ProjectMember>> ProjectMemberRepo::List(const domain::Context& ctx,
                                                           const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<ProjectMember> out;
    // The inner join leaves out a membership without a user row. The id settles the order of
    // memberships created at the same time.
    for (const auto& r : Exec(tx,
                              "SELECT m.id::text, m.project_id::text, m.user_id::text, u.email, u.name, m.role, "
                              "m.created_at FROM project_members m JOIN users u ON u.id = m.user_id "
                              "WHERE m.project_id = $1 ORDER BY m.created_at ASC, m.id",
                              projectID)) {
      ProjectMember m;
      m.ID = AsText(r[0]);
      m.ProjectID = AsText(r[1]);
      m.UserID = AsText(r[2]);
      m.UserEmail = AsText(r[3]);
      m.UserName = AsText(r[4]);
      m.Role = AsText(r[5]);
      m.CreatedAt = AsTime(r[6]);
      out.push_back(std::move(m));
    }
    return out;
  });
}

std::string ProjectMemberRepo::GetRole(const domain::Context& ctx, const std::string& projectID,
                                       const std::string& userID) {
  auto role = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // Tests for an empty result instead of using OneRow, because not being a member is an ordinary
    // answer here and not a failure.
    auto r = Exec(tx, "SELECT role FROM project_members WHERE project_id = $1 AND user_id = $2", projectID, userID);
    return r.empty() ? std::string() : AsText(r[0][0]);
  });
  return role ? *role : std::string();
}

Status ProjectMemberRepo::UpdateRole(const domain::Context& ctx, const std::string& projectID,
                                     const std::string& userID, const std::string& role) {
  return Statement(*pool_, ctx, "UPDATE project_members SET role = $3 WHERE project_id = $1 AND user_id = $2",
                   projectID, userID, role);
}

namespace {

// Locks the project's owner rows; true when userID is the only owner among them. A concurrent
// change that committed meanwhile is seen, as rows locked by it are read again.
bool lastOwner(pqxx::transaction_base& tx, const std::string& projectID, const std::string& userID) {
  // Rows are fetched and counted here because PostgreSQL does not allow FOR UPDATE with count(*).
  // The ORDER BY makes concurrent callers lock in the same order, so they wait for each other
  // instead of deadlocking.
  auto owners = Exec(tx,
                     "SELECT user_id::text FROM project_members WHERE project_id = $1 AND role = 'owner' "
                     "ORDER BY id FOR UPDATE",
                     projectID);
  bool isOwner = false;
  for (const auto& r : owners) isOwner = isOwner || AsText(r[0]) == userID;
  // With owners A and B, neither is the last. If A is the only owner, the answer is true for A and
  // false for a viewer, who may leave freely.
  return isOwner && owners.size() <= 1;
}

Status keepingOwner(Pool& pool, const domain::Context& ctx, const std::string& projectID, const std::string& userID,
                    bool leavesOwnerRole, const std::function<void(pqxx::transaction_base&)>& change) {
  // Two layers of answer: the Result tells whether the database work succeeded, the bool inside
  // whether the change was refused. Transaction mode is essential, since the row locks last only
  // until commit; with Autocommit they would be gone before the change ran.
  auto refused = Query(
      pool, ctx,
      [&](pqxx::transaction_base& tx) {
        // A refusal returns normally, so the transaction commits with nothing changed and frees
        // the locks. When the change cannot cost an owner, the locking query is skipped.
        if (leavesOwnerRole && lastOwner(tx, projectID, userID)) return true;
        change(tx);
        return false;
      },
      Pool::Mode::Transaction);
  if (!refused) return Fail(refused.error());
  if (*refused) return Fail(Error("the project's last owner", std::string(kLastOwnerCode)));
  return {};
}

}  // namespace

Status ProjectMemberRepo::UpdateRoleKeepingOwner(const domain::Context& ctx, const std::string& projectID,
                                                 const std::string& userID, const std::string& role) {
  // Granting "owner" cannot lower the number of owners, so only other roles need the check.
  return keepingOwner(*pool_, ctx, projectID, userID, role != "owner", [&](pqxx::transaction_base& tx) {
    Exec(tx, "UPDATE project_members SET role = $3 WHERE project_id = $1 AND user_id = $2", projectID, userID, role);
  });
}

Status ProjectMemberRepo::RemoveKeepingOwner(const domain::Context& ctx, const std::string& projectID,
                                             const std::string& userID) {
  // Removal gives up whatever role the member had, hence true; lastOwner then lets non-owners
  // through.
  return keepingOwner(*pool_, ctx, projectID, userID, true, [&](pqxx::transaction_base& tx) {
    Exec(tx, "DELETE FROM project_members WHERE project_id = $1 AND user_id = $2", projectID, userID);
  });
}

}  // namespace quarn::repository
