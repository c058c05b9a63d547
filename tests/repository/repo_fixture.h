#pragma once
// A migrated database and a pool over it, shared by the tests of a suite. Each test makes its
// own user and project, so tests do not see each other's rows; tests that count over whole
// tables take a database of their own (Fresh()).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "domain/context.h"
#include "repository/pool.h"
#include "support/pg_database.h"

namespace quarn::repository::testing {

using quarn::testing::PgDatabase;

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static void TearDownTestSuite();

  // A database of this test's own, with a pool over it.
  void Fresh(const std::string& tag);

  // A user and a project owned by it; ids as texts.
  std::string NewUser(const std::string& name = "Ada", const std::string& email = "");
  std::string NewProject(const std::string& userID);

  // Through the psql client: the independent view of what the stores wrote.
  std::string Psql(const std::string& sql) { return db_->Psql(sql); }
  // The same output form (fields joined by "|", rows by newlines) through the pool, for set-up
  // and for moving clock-dependent columns; much cheaper than starting psql.
  std::string SQL(const std::string& sql);

  domain::Context ctx;
  std::shared_ptr<Pool> pool;
  PgDatabase* db_ = nullptr;

 private:
  static std::unique_ptr<PgDatabase> shared_;
  static std::shared_ptr<Pool> sharedPool_;
  std::unique_ptr<PgDatabase> own_;
  std::shared_ptr<Pool> ownPool_;
};

}  // namespace quarn::repository::testing
