// The account stores: users, projects with their configuration and members, invitations and
// settings. psql is the independent view of what they stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "repository/errors.h"
#include "repository/invite_token_repo.h"
#include "repository/project_repo.h"
#include "repository/repo_fixture.h"
#include "repository/system_settings_repo.h"
#include "repository/user_repo.h"

namespace quarn::repository::testing {
namespace {

std::string uniqueMail(const std::string& local) {
  static int n = 0;
  return local + std::to_string(n++) + "-" + std::to_string(::getpid()) + "@example.test";
}

// Holds a user repository built on the pool of the base fixture. A test that calls Fresh must
// build the repository again afterwards.
class UserRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    users = std::make_unique<UserRepo>(pool);
  }
  std::unique_ptr<UserRepo> users;
};

TEST_F(UserRepoTest, CreateReadChangeDelete) {
  std::string mail = uniqueMail("Ada.");
  auto u = users->CreateWithRole(ctx, mail, "$2a$10$hash", "Ada", "admin");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_FALSE(u->ID.empty());
  EXPECT_EQ(u->Email, mail);
  // The repository stores the hash exactly as given; hashing is up to the caller.
  EXPECT_EQ(u->PasswordHash, "$2a$10$hash");
  EXPECT_EQ(u->Role, "admin");
  EXPECT_EQ(u->CreatedAt, u->UpdatedAt);
  EXPECT_EQ(Psql("SELECT email, password_hash, name, role FROM users WHERE id = '" + u->ID + "'"),
            mail + "|$2a$10$hash|Ada|admin");

  // Same address with a different name and hash: the address alone causes the clash.
  auto dup = users->Create(ctx, mail, "x", "Other");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  auto plain = users->Create(ctx, uniqueMail("bob"), "h", "Bob");
  ASSERT_TRUE(plain);
  // Create takes no role, and the stored user gets "user".
  EXPECT_EQ(plain->Role, "user");

  // the address is compared exactly: callers normalise it
  auto byMail = users->GetByEmail(ctx, mail);
  ASSERT_TRUE(byMail);
  EXPECT_EQ(byMail->ID, u->ID);
  // substr(4) cuts off "Ada.", so this address differs from the stored one only in the case of its
  // first letters.
  auto upper = users->GetByEmail(ctx, "ADA." + mail.substr(4));
  ASSERT_FALSE(upper);
  EXPECT_TRUE(IsNoRows(upper.error()));

  ASSERT_TRUE(users->UpdateName(ctx, u->ID, "Ada L."));
  ASSERT_TRUE(users->UpdatePassword(ctx, u->ID, "$2a$10$other"));
  ASSERT_TRUE(users->UpdateRole(ctx, u->ID, "user"));
  auto got = users->GetByID(ctx, u->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Ada L.");
  EXPECT_EQ(got->PasswordHash, "$2a$10$other");
  EXPECT_EQ(got->Role, "user");
  // Strictly greater: the updates must move UpdatedAt while CreatedAt stays.
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  ASSERT_TRUE(users->Delete(ctx, u->ID));
  auto gone = users->GetByID(ctx, u->ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
  // writes that match nothing succeed
  EXPECT_TRUE(users->UpdateName(ctx, u->ID, "x"));
  EXPECT_TRUE(users->Delete(ctx, u->ID));
}

// Needs a table with no other users, since it checks exact totals and the absence of an
// administrator; hence Fresh and a repository built again.
TEST_F(UserRepoTest, ListPagesOldestFirstAndSearchLimits) {
  Fresh("users_list");
  if (IsSkipped() || HasFatalFailure()) return;
  users = std::make_unique<UserRepo>(pool);
  auto none = users->HasAnyAdmin(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // 60 users, created a second apart so the oldest-first order is fixed
  SQL("INSERT INTO users (email, name, created_at) SELECT 'User' || lpad(i::text, 2, '0') || '@Example.test', "
      "'u' || i, now() - (60 - i) * interval '1 second' FROM generate_series(0, 59) i");
  // Changing the role of one user is enough to flip HasAnyAdmin.
  SQL("UPDATE users SET role = 'admin' WHERE email = 'User07@Example.test'");
  auto admin = users->HasAnyAdmin(ctx);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(*admin);

  // Limit 5 at offset 57 of 60 leaves rows 57, 58 and 59, so three users come back while Total
  // still counts all 60.
  auto page = users->List(ctx, 5, 57);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 60);
  ASSERT_EQ(page->Users.size(), 3u);
  EXPECT_EQ(page->Users[0].Email, "User57@Example.test");
  // An offset past the end is not an error: the page is empty and the total remains.
  auto past = users->List(ctx, 5, 100);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->Total, 60);
  EXPECT_TRUE(past->Users.empty());

  struct Case {
    std::string text;
    int64_t limit;
    size_t want;
    std::string first;
  };
  // Limits of 0, -1 and 51 all fall back to 20, while 50 is still accepted. Matching ignores case
  // and finds the text inside the address: "USER1" finds User10 to User19, ten in all.
  for (const auto& c : std::vector<Case>{
           {"", 0, 20, "User00@Example.test"},
           {"", -1, 20, "User00@Example.test"},
           {"", 51, 20, "User00@Example.test"},
           {"", 50, 50, "User00@Example.test"},
           {"example.TEST", 3, 3, "User00@Example.test"},
           {"USER1", 50, 10, "User10@Example.test"},
           {"user_5", 50, 0, ""},  // "_" is a character like any other
           {"user%", 50, 0, ""},
           {"%%", 50, 0, ""},
           {"nobody", 10, 0, ""},
           {"\\", 10, 0, ""},  // a trailing backslash is a character, not a broken pattern
       }) {
    auto found = users->SearchByEmail(ctx, c.text, c.limit);
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(found->size(), c.want) << c.text << " " << c.limit;
    // front() on an empty vector is undefined, so the first address is compared only when
    // something was found.
    if (!found->empty()) {
      EXPECT_EQ(found->front().Email, c.first) << c.text;
    }
    // Strict order also rules out duplicates. Addresses carry two-digit numbers, so sorting as
    // text agrees with sorting by number.
    for (size_t i = 1; i < found->size(); ++i) EXPECT_LT((*found)[i - 1].Email, (*found)[i].Email);
  }

  // sharing a project: User01 and User02 are members of one project, User03 of another
  SQL("WITH p AS (INSERT INTO projects (user_id, name) SELECT id, 'shared' FROM users WHERE email = "
      "'User01@Example.test' RETURNING id) INSERT INTO project_members (project_id, user_id, role) SELECT p.id, u.id, "
      "'member' FROM p, users u WHERE u.email IN ('User01@Example.test', 'User02@Example.test')");
  SQL("WITH p AS (INSERT INTO projects (user_id, name) SELECT id, 'apart' FROM users WHERE email = "
      "'User03@Example.test' RETURNING id) INSERT INTO project_members (project_id, user_id, role) SELECT p.id, u.id, "
      "'owner' FROM p, users u WHERE u.email = 'User03@Example.test'");
  // Returns an empty id after recording a failure, so a missing user does not end in reading an
  // absent value.
  auto idOf = [&](const std::string& email) {
    auto u = users->GetByEmail(ctx, email);
    EXPECT_TRUE(u) << email;
    return u ? u->ID : std::string();
  };
  // Joins the found addresses, each followed by a space, so that one comparison checks both the
  // members and their order. The fourth argument limits the search to users who share a project
  // with the given one.
  auto emails = [&](const std::string& text, const std::string& sharingWith) {
    std::string out;
    auto found = users->SearchByEmail(ctx, text, 50, sharingWith);
    EXPECT_TRUE(found) << text;
    for (const auto& u : found.value_or(std::vector<User>{})) out += u.Email + " ";
    return out;
  };
  // The searching user is part of the result. User03 matches the text too but belongs only to the
  // other project.
  EXPECT_EQ(emails("example", idOf("User01@Example.test")), "User01@Example.test User02@Example.test ");
  EXPECT_EQ(emails("user0", idOf("User03@Example.test")), "User03@Example.test ");
  EXPECT_EQ(emails("example", idOf("User04@Example.test")), "");  // in no project
}

// Pairs the project and member repositories on one pool, because creating a project also writes a
// membership.
class ProjectRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make();
  }
  // Separate from SetUp so that tests can rebuild both repositories after Fresh.
  void make() {
    projects = std::make_unique<ProjectRepo>(pool);
    members = std::make_unique<ProjectMemberRepo>(pool);
  }
  // Creates a project with a code unique to this process and call, such as PRJ-4711-0. A failure
  // is recorded without stopping the test, and an empty Project is returned.
  Project create(const std::string& user, const std::string& name) {
    static int n = 0;
    auto p = projects->Create(ctx, user, name, "PRJ-" + std::to_string(::getpid()) + "-" + std::to_string(n++), "d");
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : Project{};
  }
  std::unique_ptr<ProjectRepo> projects;
  std::unique_ptr<ProjectMemberRepo> members;
};

TEST_F(ProjectRepoTest, CreateAddsTheOwnerAndOnlyTheCreatorEdits) {
  auto owner = NewUser("Owner");
  auto other = NewUser("Other");
  auto p = create(owner, "shop");
  EXPECT_EQ(p.UserID, owner);
  EXPECT_EQ(p.Name, "shop");
  EXPECT_EQ(p.Description, "d");
  // Create itself wrote this row; the test never called Add.
  EXPECT_EQ(Psql("SELECT user_id, role FROM project_members WHERE project_id = '" + p.ID + "'"), owner + "|owner");
  EXPECT_EQ(members->GetRole(ctx, p.ID, owner), "owner");

  // The code is what clashes here, as the name is different.
  auto clash = projects->Create(ctx, owner, "again", p.Code, "");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(IsUniqueViolation(clash.error()));

  // Update and Delete by someone other than the creator report success but change nothing. The
  // result alone therefore does not prove a write, so the row is read back.
  ASSERT_TRUE(projects->Update(ctx, p.ID, other, "taken", "x"));
  ASSERT_TRUE(projects->Delete(ctx, p.ID, other));
  EXPECT_EQ(Psql("SELECT name, description FROM projects WHERE id = '" + p.ID + "'"), "shop|d");
  ASSERT_TRUE(projects->Update(ctx, p.ID, owner, "store", "new"));
  auto got = projects->GetByID(ctx, p.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "store");
  EXPECT_EQ(got->Description, "new");
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);
  auto byCode = projects->GetByUserAndCode(ctx, owner, p.Code);
  ASSERT_TRUE(byCode);
  EXPECT_EQ(byCode->ID, p.ID);
  auto count = projects->CountByUser(ctx, owner);
  ASSERT_TRUE(count);
  // Still one: the clashing Create left no project behind.
  EXPECT_EQ(*count, 1);

  ASSERT_TRUE(projects->Delete(ctx, p.ID, owner));
  auto gone = projects->GetByID(ctx, p.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
  // Deleting the project took its membership rows with it.
  EXPECT_EQ(Psql("SELECT count(*) FROM project_members WHERE project_id = '" + p.ID + "'"), "0");
  auto q = create(owner, "other");
  // Unlike Delete, this takes no user and so makes no creator check.
  ASSERT_TRUE(projects->DeleteByID(ctx, q.ID));
  EXPECT_EQ(Psql("SELECT count(*) FROM projects WHERE id = '" + q.ID + "'"), "0");
}

// Creating a project takes two inserts, and they must succeed or fail together. A trigger refuses
// the membership row, and the project must then be gone as well.
TEST_F(ProjectRepoTest, AFailedMembershipInsertLeavesNoProject) {
  Fresh("projects_rollback");
  if (IsSkipped() || HasFatalFailure()) return;
  make();
  // The user is created before the trigger is installed, so only the project creation below meets
  // it.
  auto owner = NewUser();
  Psql(
      "CREATE FUNCTION refuse_member() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'membership refused'; END $$; "
      "CREATE TRIGGER refuse_member BEFORE INSERT ON project_members FOR EACH ROW EXECUTE FUNCTION refuse_member()");
  auto p = projects->Create(ctx, owner, "shop", "PRJ-x", "");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("membership refused"), std::string::npos) << p.error().message;
  EXPECT_EQ(Psql("SELECT count(*) FROM projects"), "0");
}

// Administrators see every project, other users only those they are members of, whether or not
// they created them. Total counts the matches before paging.
TEST_F(ProjectRepoTest, ListForUserByRole) {
  Fresh("projects_list");
  if (IsSkipped() || HasFatalFailure()) return;
  make();
  auto admin = NewUser("Admin");
  auto member = NewUser("Member");
  auto a = create(admin, "A");
  auto b = create(member, "B");
  std::string c = NewProject(admin);  // no members at all
  auto d = create(admin, "D");
  ASSERT_TRUE(members->Remove(ctx, d.ID, admin));  // its creator is no member any more
  // The member now belongs to A as viewer and to B as owner.
  ASSERT_TRUE(members->Add(ctx, a.ID, member, "viewer"));
  // fixed creation times: A oldest, D newest
  SQL("UPDATE projects SET created_at = now() - interval '4 minutes' WHERE id = '" + a.ID + "'");
  SQL("UPDATE projects SET created_at = now() - interval '3 minutes' WHERE id = '" + b.ID + "'");
  SQL("UPDATE projects SET name = 'C', created_at = now() - interval '2 minutes' WHERE id = '" + c + "'");
  SQL("UPDATE projects SET created_at = now() - interval '1 minutes' WHERE id = '" + d.ID + "'");

  struct Case {
    std::string what, user;
    bool isAdmin;
    int64_t limit, offset, total;
    std::vector<std::string> names;
  };
  // Newest first the order is D, C, B, A, so limit 2 at offset 1 gives C and B. The same
  // administrator account without the flag sees only A, having no membership in C or D.
  for (const auto& k : std::vector<Case>{
           {"administrator", admin, true, 10, 0, 4, {"D", "C", "B", "A"}},
           {"administrator page", admin, true, 2, 1, 4, {"C", "B"}},
           {"member in two projects", member, false, 10, 0, 2, {"B", "A"}},
           {"creator no longer a member", admin, false, 10, 0, 1, {"A"}},
           {"offset past the end", member, false, 10, 5, 2, {}},
       }) {
    auto page = projects->ListForUser(ctx, k.user, k.isAdmin, k.limit, k.offset);
    ASSERT_TRUE(page) << k.what;
    EXPECT_EQ(page->Total, k.total) << k.what;
    std::vector<std::string> names;
    for (const auto& p : page->Projects) names.push_back(p.Name);
    EXPECT_EQ(names, k.names) << k.what;
  }
  auto ids = projects->ListAllIDs(ctx);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 4u);
  // ListByUser goes by creator, not membership: A, C and D count, and D comes first as the newest.
  auto own = projects->ListByUser(ctx, admin, 10, 0);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 3u);
  EXPECT_EQ(own->front().Name, "D");
}

// A second upsert must replace the values in the existing row, keeping CreatedAt and moving
// UpdatedAt.
TEST_F(ProjectRepoTest, UpsertConfigKeepsItsCreationTime) {
  auto p = create(NewUser(), "cfg");
  auto missing = projects->GetConfig(ctx, p.ID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  ASSERT_TRUE(projects->UpsertConfig(ctx, p.ID, R"({"mode":"block"})", "/crs/a", 1));
  auto first = projects->GetConfig(ctx, p.ID);
  ASSERT_TRUE(first);
  ASSERT_TRUE(projects->UpsertConfig(ctx, p.ID, R"({"mode":"monitor","n":[1,2]})", "/crs/b", 3));
  auto second = projects->GetConfig(ctx, p.ID);
  ASSERT_TRUE(second);
  // With a count of 1, min() simply returns the value of the only row and lets one query check
  // everything.
  EXPECT_EQ(Psql("SELECT count(*), min(crs_dir), min(sensitivity) FROM project_configs WHERE project_id = '" + p.ID +
                 "'"),
            "1|/crs/b|3");
  ASSERT_TRUE(second->RulesJSON);
  // Compared as parsed JSON, so spacing and key order in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(*second->RulesJSON), nlohmann::json::parse(R"({"mode":"monitor","n":[1,2]})"));
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);

  auto bad = projects->UpsertConfig(ctx, p.ID, "{not json", "/crs", 2);
  EXPECT_FALSE(bad);
  // The explicit length carries the text past its embedded NUL, where a plain C string would end.
  // It is refused like the malformed JSON above.
  auto nul = projects->UpsertConfig(ctx, p.ID, std::string("{\"a\":\"\0\"}", 10), "/crs", 2);
  EXPECT_FALSE(nul);
}

// Add never changes an existing role; UpdateRole is the call that does.
TEST_F(ProjectRepoTest, MembersKeepTheirFirstRoleAndListOldestFirst) {
  auto owner = NewUser("Owner");
  auto p = create(owner, "team");
  auto viewer = NewUser("Vera", uniqueMail("vera"));
  ASSERT_TRUE(members->Add(ctx, p.ID, viewer, "viewer"));
  ASSERT_TRUE(members->Add(ctx, p.ID, viewer, "owner"));  // already a member: the role stays
  EXPECT_EQ(members->GetRole(ctx, p.ID, viewer), "viewer");

  struct Case {
    std::string what, project, user;
  };
  // GetRole answers with an empty string in all three cases, so its caller cannot tell a malformed
  // id from a missing membership.
  for (const auto& c : std::vector<Case>{{"no membership", p.ID, NewUser()},
                                         {"malformed ids", "not-a-uuid", viewer},
                                         {"unknown project", "00000000-0000-0000-0000-000000000000", owner}}) {
    EXPECT_EQ(members->GetRole(ctx, c.project, c.user), "") << c.what;
  }

  // Moves the second member a full second later, so the oldest-first order does not hang on how
  // close the two inserts were.
  SQL("UPDATE project_members SET created_at = created_at + interval '1 second' WHERE user_id = '" + viewer + "'");
  auto list = members->List(ctx, p.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UserID, owner);
  EXPECT_EQ((*list)[0].Role, "owner");
  EXPECT_EQ((*list)[1].UserName, "Vera");
  EXPECT_EQ((*list)[1].UserEmail, Psql("SELECT email FROM users WHERE id = '" + viewer + "'"));

  ASSERT_TRUE(members->UpdateRole(ctx, p.ID, viewer, "member"));
  // Filtering by user alone is enough, since this user belongs to one project.
  EXPECT_EQ(Psql("SELECT role FROM project_members WHERE user_id = '" + viewer + "'"), "member");
  ASSERT_TRUE(members->Remove(ctx, p.ID, viewer));
  EXPECT_EQ(members->GetRole(ctx, p.ID, viewer), "");
}

class InviteTokenRepoTest : public RepoTest {};

// Covers account and project invitations from creation to deletion. The process id ends each
// token, so the checks can pick out the rows of this run.
TEST_F(InviteTokenRepoTest, DefaultsConsumeListDelete) {
  InviteTokenRepo invites(pool);
  auto user = NewUser();
  auto project = NewProject(user);
  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
  std::string tag = std::to_string(::getpid());

  // storedProject holds psql's answer to "project_id IS NULL": "t" for an account invitation, "f"
  // for a project one.
  struct Case {
    std::string token, project, role, storedProject, storedRole;
  };
  // An empty project is stored as NULL and an empty role as "member".
  std::vector<Case> cases{
      {"acct-" + tag, "", "", "t", "member"},
      {"proj-" + tag, project, "viewer", "f", "viewer"},
      {"proj2-" + tag, project, "", "f", "member"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(invites.Create(ctx, c.token, "new@example.test", user, c.project, c.role, expiry)) << c.token;
    EXPECT_EQ(Psql("SELECT project_id IS NULL, role FROM invite_tokens WHERE token = '" + c.token + "'"),
              c.storedProject + "|" + c.storedRole);
    auto got = invites.GetByToken(ctx, c.token);
    ASSERT_TRUE(got) << c.token;
    // The NULL project reads back as an empty string, the same value that was passed in.
    EXPECT_EQ(got->ProjectID, c.project);
    EXPECT_EQ(got->CreatedBy, user);
    EXPECT_FALSE(got->UsedAt);
    // PostgreSQL keeps microseconds, while the system clock may be finer, so both sides are cut to
    // microseconds before comparing.
    EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(got->ExpiresAt),
              std::chrono::floor<std::chrono::microseconds>(expiry));
  }
  ASSERT_TRUE(invites.CreateForProject(ctx, "again-" + tag, "", user, project, "owner", expiry));
  // The token must be unique across both kinds of invitation, even when everything else differs.
  EXPECT_FALSE(invites.Create(ctx, "again-" + tag, "", user, "", "", expiry));

  ASSERT_TRUE(invites.Consume(ctx, cases[0].token));
  auto used = invites.GetByToken(ctx, cases[0].token);
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->UsedAt);
  // Consuming an unknown token succeeds as well, so success does not show that the token existed.
  // The count below shows that only one row was marked.
  EXPECT_TRUE(invites.Consume(ctx, "no-such-token"));
  EXPECT_EQ(Psql("SELECT count(*) FROM invite_tokens WHERE used_at IS NOT NULL AND token LIKE '%" + tag + "'"), "1");

  // An hour in the future makes this invitation newer than any other row, and List must put it
  // first.
  SQL("UPDATE invite_tokens SET created_at = now() + interval '1 hour' WHERE token = 'proj-" + tag + "'");
  auto all = invites.List(ctx);
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->front().Token, "proj-" + tag);

  ASSERT_TRUE(invites.Delete(ctx, cases[1].token));
  auto gone = invites.GetByToken(ctx, cases[1].token);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
  // Deleting the same token twice is not an error.
  EXPECT_TRUE(invites.Delete(ctx, cases[1].token));
}

class SystemSettingsRepoTest : public RepoTest {};

// Follows one key from missing to overwritten. The target starts with content so that "left alone"
// and "replaced" can be told apart.
TEST_F(SystemSettingsRepoTest, ValuesRoundTripAndMissingKeysLeaveTheTarget) {
  SystemSettingsRepo settings(pool);
  std::string key = "smtp-" + std::to_string(::getpid());
  nlohmann::json target = {{"kept", true}};
  ASSERT_TRUE(settings.GetJSON(ctx, key, target));
  EXPECT_EQ(target, (nlohmann::json{{"kept", true}}));

  ASSERT_TRUE(settings.SetJSON(ctx, key, {{"host", "mail.local"}, {"port", 587}}));
  // The second write replaces the whole value instead of merging into it: the port from the first
  // write is gone afterwards.
  ASSERT_TRUE(settings.SetJSON(ctx, key, {{"host", "relay.local"}}));
  EXPECT_EQ(Psql("SELECT count(*), min(value->>'host') FROM system_settings WHERE key = '" + key + "'"),
            "1|relay.local");
  // Reading a present key replaces the target too, so "kept" disappears.
  ASSERT_TRUE(settings.GetJSON(ctx, key, target));
  EXPECT_EQ(target, (nlohmann::json{{"host", "relay.local"}}));

  // not valid UTF-8: refused before anything is written
  auto bad = settings.SetJSON(ctx, key + "-bad", nlohmann::json(std::string("\xff\xfe")));
  EXPECT_FALSE(bad);
  EXPECT_EQ(Psql("SELECT count(*) FROM system_settings WHERE key = '" + key + "-bad'"), "0");
}

}  // namespace
}  // namespace quarn::repository::testing
