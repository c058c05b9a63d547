#include "repository/repo_fixture.h"

#include <atomic>

#include "repository/sql.h"

namespace quarn::repository::testing {

std::unique_ptr<PgDatabase> RepoTest::shared_;
std::shared_ptr<Pool> RepoTest::sharedPool_;

void RepoTest::SetUp() {
  QUARN_REQUIRE_PG(shared_, "repository");
  if (!sharedPool_) {
    auto p = Pool::Open(ctx, PoolOptions{shared_->DSN(), 4});
    ASSERT_TRUE(p) << p.error().message;
    sharedPool_ = *p;
  }
  pool = sharedPool_;
  db_ = shared_.get();
}

// Dropped when each suite ends, not by a static destructor: at exit libpq can no longer rely on
// the libraries it uses.
void RepoTest::TearDownTestSuite() {
  if (sharedPool_) sharedPool_->Close();
  sharedPool_.reset();
  shared_.reset();
}

void RepoTest::Fresh(const std::string& tag) {
  QUARN_REQUIRE_PG(own_, tag);
  auto p = Pool::Open(ctx, PoolOptions{own_->DSN(), 4});
  ASSERT_TRUE(p) << p.error().message;
  ownPool_ = *p;
  pool = ownPool_;
  db_ = own_.get();
}

std::string RepoTest::SQL(const std::string& sql) {
  auto out = Query(*pool, ctx, [&](pqxx::transaction_base& tx) {
    std::string text;
    auto r = tx.exec(sql);
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) text += '\n';
      for (pqxx::row::size_type j = 0; j < r[i].size(); ++j) {
        if (j) text += '|';
        text += AsText(r[i][j]);
      }
    }
    return text;
  });
  EXPECT_TRUE(out) << out.error().message << "\nfor: " << sql;
  return out ? *out : std::string();
}

std::string RepoTest::NewUser(const std::string& name, const std::string& email) {
  static std::atomic<int> n{0};
  std::string mail = email.empty() ? "user" + std::to_string(n++) + "-" + std::to_string(::getpid()) + "@example.test"
                                   : email;
  return SQL("INSERT INTO users (email, name) VALUES ('" + mail + "', '" + name + "') RETURNING id");
}

std::string RepoTest::NewProject(const std::string& userID) {
  return SQL("INSERT INTO projects (user_id, name) VALUES ('" + userID + "', 'p') RETURNING id");
}

}  // namespace quarn::repository::testing
