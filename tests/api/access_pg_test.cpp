// The access checks over the real user and member stores on the test cluster: roles as
// PostgreSQL holds them, and changes to a user's row that take effect on the next request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/auth/jwt.h"
#include "api/middleware/access.h"
#include "api/storage.h"
#include "api_fixture.h"
#include "repository/repository.h"
#include "support/pg_database.h"

namespace quarn::api {
namespace {

// NewUser signs with this secret and the sign-in step verifies with it; if the two differed, each
// request would end in 401 before a role check ran.
constexpr const char* kAccessPGSecret = "access-pg-secret";

// Each test gets its own repository, storage and router, but the database is static and outlives
// the single test, so rows left by an earlier test are still there.
class AccessWithStores : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PG(db, "accesspg");
    auto made = repository::Repository::New(ctx, db->DSN());
    ASSERT_TRUE(made) << made.error().message;
    repo = std::move(*made);
    storage = NewStorage(repo);
    // Sign-in has to be the first step of each route, because the role checks after it work on the
    // user it has found.
    auto signIn = net::NamedStep{"sign-in", RequireJWT(kAccessPGSecret, storage->Users)};
    for (const char* level : {"viewer", "member", "owner"}) {
      router.Add("GET", std::string("/p/:id/") + level,
                 {signIn, {level, RequireProjectAccess(storage->Roles, level)}, {"who", testing::ShowLocals}});
    }
    router.Add("GET", "/admin", {signIn, {"admin", RequireAdmin()}, {"who", testing::ShowLocals}});
  }
  void TearDown() override {
    // The repository is null when SetUp stopped early. After the storage failure test this is a
    // second Close on the same repository, so Close has to tolerate being repeated.
    if (repo) repo->Close();
  }
  static void TearDownTestSuite() { db.reset(); }

  struct Account {
    std::string id, email, token;
  };
  // Creates the row and a matching token. The counter goes into the e-mail, so two tests can both
  // ask for "owner" and get, for example, owner-1 and owner-6. It uses EXPECT because ASSERT needs
  // a function that returns void.
  Account NewUser(const std::string& name, const std::string& role) {
    std::string email = name + "-" + std::to_string(++made_) + "@example.test";
    auto u = repo->User.CreateWithRole(ctx, email, "-", name, role);
    EXPECT_TRUE(u) << u.error().message;
    // the token says "admin" for everyone: only the row may decide
    return {u->ID, email, *SignJWT(u->ID, email, "admin", kAccessPGSecret, 1)};
  }
  testing::Answer Get(const Account& who, const std::string& path) {
    return testing::Call(router, "GET", path, {{"Authorization", "Bearer " + who.token}});
  }

  static inline std::unique_ptr<quarn::testing::PgDatabase> db;
  domain::Context ctx;
  std::shared_ptr<repository::Repository> repo;
  std::shared_ptr<Storage> storage;
  // Turns an error returned by a step into status 500, which is how the storage failure test tells
  // an error from a refusal.
  net::Router router{[](net::Ctx& c, const Error&) { c.Response().status = 500; }};
  static inline int made_ = 0;  // e-mails stay unique across the suite's shared database
};

TEST_F(AccessWithStores, RolesFromNonMemberToAdmin) {
  Account owner = NewUser("owner", "user"), member = NewUser("member", "user"), viewer = NewUser("viewer", "user"),
          stranger = NewUser("stranger", "user"), admin = NewUser("admin", "admin");
  // Creating the project is enough to make this user its owner; no membership is added for them
  // below.
  auto project = repo->Project.Create(ctx, owner.id, "Shop", "shop", "");
  ASSERT_TRUE(project) << project.error().message;
  const std::string p = project->ID;
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, p, member.id, "member"));
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, p, viewer.id, "viewer"));

  const std::string denied = R"({"error":"access denied"})";
  struct Case {
    const Account* who;
    std::string level;
    int status;
    std::string body;  // empty: passed with the locals from the row
  } cases[] = {
      {&stranger, "viewer", 403, denied},
      {&stranger, "owner", 403, denied},
      {&viewer, "viewer", 200, ""},
      {&viewer, "member", 403, R"({"error":"member access required"})"},
      {&member, "member", 200, ""},
      {&member, "owner", 403, R"({"error":"owner access required"})"},
      {&owner, "owner", 200, ""},
      {&admin, "owner", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who->email + " " + c.level);
    auto a = Get(*c.who, "/p/" + p + "/" + c.level);
    EXPECT_EQ(a.status, c.status);
    // ShowLocals answers with id|email|role. All the tokens claim "admin", so reading "user" here
    // proves that the role came from the row.
    std::string role = c.who == &admin ? "admin" : "user";
    EXPECT_EQ(a.body, c.body.empty() ? c.who->id + "|" + c.who->email + "|" + role : c.body);
  }
  // an id that is no UUID makes the member lookup fail: no access, not an error
  EXPECT_EQ(Get(member, "/p/not-a-uuid/viewer").body, denied);
  EXPECT_EQ(Get(admin, "/admin").status, 200);
  // Owning a project gives no global rights: the admin gate looks at the user's role, not at
  // memberships.
  EXPECT_EQ(Get(owner, "/admin").body, R"({"error":"admin access required"})");
}

TEST_F(AccessWithStores, RowChangesCountOnTheNextRequest) {
  Account owner = NewUser("owner", "user"), admin = NewUser("admin", "admin");
  auto project = repo->Project.Create(ctx, owner.id, "Shop", "shop2", "");
  ASSERT_TRUE(project) << project.error().message;
  const std::string path = "/p/" + project->ID + "/owner";
  ASSERT_EQ(Get(admin, path).status, 200);

  ASSERT_TRUE(repo->User.UpdateRole(ctx, admin.id, "user"));
  EXPECT_EQ(Get(admin, "/admin").body, R"({"error":"admin access required"})");
  // The administrator was never a member of this project, so losing the global role leaves no role
  // at all: the answer is "access denied", not "owner access required".
  EXPECT_EQ(Get(admin, path).body, R"({"error":"access denied"})");

  ASSERT_TRUE(repo->User.Delete(ctx, owner.id));
  // The token is still correctly signed and unexpired, but sign-in finds no row and answers 401
  // before the project check is reached.
  auto gone = Get(owner, path);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, R"({"error":"invalid token"})");
}

TEST_F(AccessWithStores, StorageFailureIsAnErrorNotARefusal) {
  Account ann = NewUser("ann", "user");
  // Shows that the same request gets an ordinary refusal while the store works, so the 500 below
  // can only come from closing it.
  ASSERT_EQ(Get(ann, "/admin").status, 403);
  repo->Close();
  auto a = Get(ann, "/admin");
  EXPECT_EQ(a.status, 500) << a.body;
}

}  // namespace
}  // namespace quarn::api
