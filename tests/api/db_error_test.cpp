// The database-error mapping, fed with errors that PostgreSQL itself raised through the pool
// where the test cluster can raise them.
#include "api/db_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <pqxx/pqxx>

#include "common/log.h"
#include "repository/pool.h"
#include "support/pg_database.h"

namespace quarn::api {
namespace {

// The tests feed error values to ResolveDBError and check the HTTP status, user message and code
// word it answers with. One test builds the errors by hand from SQLSTATE codes, the other runs
// failing statements on a real database through the pool and passes on what comes back. A log sink
// in the fixture gathers all logged text in one string, which both tests compare at their end, so
// a stray warning fails them too.
class DBErrorMapping : public ::testing::Test {
 protected:
  // The search starts at index 11, past a date of ten characters and its space. With a prefix like
  // 2024/01/02 15:04:05 it finds the space at index 19 and keeps what follows.
  void SetUp() override {
    // the message without the logger's date
    log::SetSink([this](std::string_view line) { logged += std::string(line.substr(line.find(' ', 11) + 1)); });
  }
  // The sink captures this fixture, so it has to be gone before the fixture is destroyed.
  void TearDown() override { log::SetSink(nullptr); }
  std::string logged;
};

TEST_F(DBErrorMapping, CodesAndContexts) {
  struct Case {
    std::string code;
    std::string context;
    int status;
    std::string message;
    std::string word;
  };
  const std::string internal =
      "An error occurred while processing your request. Please try again or contact support.";
  const std::string session = "Your session is no longer valid. Please sign in again.";
  const std::string badRef = "The request references invalid or missing data. Please refresh and try again.";
  // For 23503 the context decides between a lost session and a bad reference, and the comparison
  // is case-sensitive: "project" gives 401, "Project" gives 400.
  const Case cases[] = {
      {"28P01", "auth", 503, "Service temporarily unavailable. Please try again later.", "SERVICE_UNAVAILABLE"},
      {"3D000", "user", 500, internal, "INTERNAL_ERROR"},
      {"23503", "project", 401, session, "SESSION_INVALID"},
      {"23503", "config", 401, session, "SESSION_INVALID"},
      {"23503", "mtls", 401, session, "SESSION_INVALID"},
      {"23503", "app", 400, badRef, "INVALID_REFERENCE"},
      {"23503", "Project", 400, badRef, "INVALID_REFERENCE"},
      {"23505", "profile", 409, "A resource with this value already exists.", "CONFLICT"},
      {"23505", "host", 409, "A resource with this value already exists.", "CONFLICT"},
      // not PostgreSQL's: no row, a cancelled request, a lost connection
      {"no-rows", "user", 500, internal, "INTERNAL_ERROR"},
      {"canceled", "user", 500, internal, "INTERNAL_ERROR"},
      {"", "user", 500, internal, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.context);
    // Wrapping the error checks that the code survives added context. The private text must not
    // show up, since the whole message is compared below.
    auto a = ResolveDBError(Error("get row: server said something private", c.code).Wrap("load"), c.context);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Message, c.message);
    EXPECT_EQ(a.Code, c.word);
  }
  EXPECT_EQ(logged, "") << "only PostgreSQL errors without a row of their own are logged";

  auto none = ResolveDBError(nullptr, "user");
  EXPECT_EQ(none.Status, 500);
  EXPECT_EQ(none.Message, "An error occurred. Please try again.");
  EXPECT_EQ(none.Code, "");
}

TEST_F(DBErrorMapping, ErrorsRaisedByPostgreSQL) {
  std::unique_ptr<quarn::testing::PgDatabase> db;
  QUARN_REQUIRE_PG(db, "dberror");
  domain::Context ctx;
  auto pool = repository::Pool::Open(ctx, {.DSN = db->DSN()});
  ASSERT_TRUE(pool) << pool.error().message;
  // A statement that unexpectedly succeeds fails the test here and yields an empty Error, so
  // error() is not read from a success.
  auto run = [&](const std::string& sql) {
    auto st = (*pool)->Run(ctx, repository::Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { tx.exec(sql); });
    EXPECT_FALSE(st) << sql;
    return st ? Error() : st.error();
  };
  // This row makes the first case below collide on the email.
  ASSERT_TRUE((*pool)->Run(ctx, repository::Pool::Mode::Autocommit, [](pqxx::transaction_base& tx) {
    tx.exec("INSERT INTO users (email) VALUES ('taken@example.test')");
  }));

  struct Case {
    std::string sql;
    std::string context;
    int status;
    std::string word;
  };
  // The two host inserts are the same statement with random ids that match no parent row, so only
  // the context explains 401 against 400.
  const Case cases[] = {
      {"INSERT INTO users (email) VALUES ('taken@example.test')", "user", 409, "CONFLICT"},
      {"INSERT INTO hosts (user_id, project_id, name, host_key_prefix, host_key_hash) "
       "VALUES (gen_random_uuid(), gen_random_uuid(), 'h', 'p', 'h')", "project", 401, "SESSION_INVALID"},
      {"INSERT INTO hosts (user_id, project_id, name, host_key_prefix, host_key_hash) "
       "VALUES (gen_random_uuid(), gen_random_uuid(), 'h', 'p', 'h')", "host", 400, "INVALID_REFERENCE"},
      {"SELECT * FROM users WHERE id = 'not-a-uuid'", "app", 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto a = ResolveDBError(run(c.sql), c.context);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Code, c.word);
    EXPECT_EQ(a.Message.find("duplicate"), std::string::npos) << "the server's own text stays inside";
  }
  // Equality with a single line also shows that the three mapped errors logged nothing.
  EXPECT_EQ(logged, "level=WARN msg=unmapped_db_error code=22P02 context=\"app\"\n");
  (*pool)->Close();
}

}  // namespace
}  // namespace quarn::api
