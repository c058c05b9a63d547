#pragma once
// Databases of their own for the storage suites, on the private cluster that scripts/test-env
// starts (QUARN_TEST_PG_DSN). A suite's database is cloned from a template that holds every
// migration of migrations/ (CREATE DATABASE ... TEMPLATE), so each suite starts from the
// migrated schema in a fraction of a second and suites running at once never share rows.
//
//   class HostsTest : public ::testing::Test {
//     void SetUp() override { QUARN_REQUIRE_PG(db, "hosts"); }
//     static void TearDownTestSuite() { db.reset(); }  // not at exit: see ~PgDatabase
//     static inline std::unique_ptr<quarn::testing::PgDatabase> db;
//   };
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace quarn::testing {

class PgDatabase {
 public:
  enum class Schema { Migrated, Empty };

  // A fresh database named after tag and this process; nullptr with *why set when no server is
  // available.
  static std::unique_ptr<PgDatabase> Create(const std::string& tag, Schema schema, std::string* why);
  // Drops the database. Release it before the program exits (a member of the test, or in
  // TearDownTestSuite): static destructors run after the client libraries have shut down.
  ~PgDatabase();

  const std::string& DSN() const { return dsn_; }
  const std::string& Name() const { return name_; }

  // Runs SQL through the psql client and returns its unaligned, tuples-only output (fields
  // separated by "|", rows by newlines, trailing newline removed); fails the test on an error.
  std::string Psql(const std::string& sql) const;
  // The same, returning psql's exit status and output instead of failing.
  CommandResult TryPsql(const std::string& sql) const;

 private:
  PgDatabase(std::string name, std::string dsn) : name_(std::move(name)), dsn_(std::move(dsn)) {}
  std::string name_;
  std::string dsn_;
};

// The project's migrations/ directory.
std::filesystem::path MigrationsDir();

// The database is down for its clients while this lives: new connections are refused and the
// open ones ended, while the cluster goes on serving every other database.
class DatabaseOutage {
 public:
  explicit DatabaseOutage(const PgDatabase& db);
  ~DatabaseOutage();  // lets connections in again
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;

 private:
  std::string name_;
};

// The superuser DSN of the test cluster, empty when none was started.
std::string TestClusterDSN();
// The DSN of another database of the same cluster.
std::string DSNForDatabase(const std::string& database);
// Directory of the cluster's client programs (pg_dump), from QUARN_PG_BIN or Debian's place.
std::string PgBinDir();

}  // namespace quarn::testing

// Creates the database in `holder` unless it exists; skips (or fails under CI) without a server.
#define QUARN_REQUIRE_PG_SCHEMA(holder, tag, schema)                                       \
  do {                                                                                     \
    if (!(holder)) {                                                                       \
      std::string why_;                                                                    \
      (holder) = ::quarn::testing::PgDatabase::Create((tag), (schema), &why_);            \
      QUARN_REQUIRE_PEER((holder) != nullptr, why_);                                       \
    }                                                                                      \
  } while (0)
#define QUARN_REQUIRE_PG(holder, tag) \
  QUARN_REQUIRE_PG_SCHEMA(holder, tag, ::quarn::testing::PgDatabase::Schema::Migrated)
