// `quarn migrate` against a test database: an installation directory of three small migrations
// (each inserts a row, so a roll-back that goes too far shows as lost rows) and a "config" entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/cmd_fixture.h"

namespace quarn::cmd {
namespace {

using quarn::testing::PgDatabase;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;
namespace fs = std::filesystem;

class MigrateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PG_SCHEMA(db, "migrate_cmd", PgDatabase::Schema::Empty);
    fs::create_directories(install.path() / "migrations");
    fs::create_directories(install.path() / "config");
    for (const char* t : {"a", "b", "c"}) {
      std::string v = std::string("00000") + std::to_string(t[0] - 'a' + 1);
      migration(v + "_" + t, std::string("CREATE TABLE ") + t + " (x int); INSERT INTO " + t + " VALUES (1);",
                std::string("DROP TABLE ") + t + ";");
    }
  }
  void migration(const std::string& name, const std::string& up, const std::string& down) {
    WriteFile(install.path() / "migrations" / (name + ".up.sql"), up);
    WriteFile(install.path() / "migrations" / (name + ".down.sql"), down);
  }
  QuarnRun migrate(const std::string& args, const fs::path& in = {}) {
    fs::path dir = in.empty() ? install.path() : in;
    WriteDatabaseConfig(dir, db->DSN());
    return RunQuarn(dir.string(), "", "migrate " + args);
  }
  std::string state() { return db->Psql("SELECT version, dirty FROM schema_migrations"); }
  std::string tables() {
    return db->Psql(
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public' "
        "AND tablename <> 'schema_migrations'");
  }
  std::string rows() { return db->Psql("SELECT (SELECT count(*) FROM a) || ',' || (SELECT count(*) FROM b)"); }

  std::unique_ptr<PgDatabase> db;
  TempDir install{"migrate-install"};
};

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST_F(MigrateCommand, UpDownOneStepAndFresh) {
  struct Step {
    const char* args;
    const char* line;
    const char* state;
    const char* tables;
  } steps[] = {
      {"up", "migrate up: ok", "3|f", "a,b,c"},
      {"up", "migrate up: ok", "3|f", "a,b,c"},  // nothing pending
      {"down", "migrate down: ok", "2|f", "a,b"},  // only the latest one
      {"fresh", "migrate fresh: up ok", "3|f", "a,b,c"},
      {"down", "migrate down: ok", "2|f", "a,b"},
      {"down", "migrate down: ok", "1|f", "a"},
      {"down", "migrate down: ok", "", ""},
      {"down", "migrate down: ok", "", ""},  // empty schema
      {"fresh", "migrate fresh: rolled back all", "3|f", "a,b,c"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args);
    auto r = migrate(s.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, s.line)) << r.out;
    EXPECT_EQ(state(), s.state);
    EXPECT_EQ(tables(), s.tables);
  }
}

TEST_F(MigrateCommand, DownKeepsTheRowsOfEarlierMigrations) {
  ASSERT_EQ(migrate("up").status, 0);
  db->Psql("INSERT INTO a VALUES (2); INSERT INTO b VALUES (2)");
  auto r = migrate("down");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rows(), "2,2");
}

TEST_F(MigrateCommand, FindsTheInstallationFromASubFolder) {
  // without any qualifying parent, the working directory's own "migrations" serves
  TempDir bare{"migrate-bare"};
  fs::create_directories(bare.path() / "migrations");
  WriteFile(bare.path() / "migrations" / "000009_z.up.sql", "CREATE TABLE z (x int);");
  WriteFile(bare.path() / "migrations" / "000009_z.down.sql", "DROP TABLE z;");
  auto r = migrate("up", bare.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tables(), "z");
  ASSERT_EQ(migrate("down", bare.path()).status, 0);

  // a "migrations" without "config" on the way up is passed over
  fs::create_directories(install.path() / "config" / "deep" / "migrations");
  r = migrate("up", install.path() / "config" / "deep");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(state(), "3|f");
  EXPECT_EQ(tables(), "a,b,c");
}

TEST_F(MigrateCommand, TheMigrationsFlag) {
  TempDir other{"migrate-flag"};
  fs::create_directories(other.path() / "sql" / "set");
  WriteFile(other.path() / "sql" / "set" / "000007_q.up.sql", "CREATE TABLE q (x int);");
  WriteFile(other.path() / "sql" / "set" / "000007_q.down.sql", "DROP TABLE q;");
  WriteFile(other.path() / "plain", "");

  auto r = migrate("up --migrations sql/./set//", other.path());  // relative, made clean
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tables(), "q");

  r = migrate("--migrations plain up", other.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.starts_with("Error: migrations path is not a directory: plain\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Apply all migrations")) << r.out;  // the usage follows

  r = migrate("up", other.path());  // no flag, no migrations anywhere up from here
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "Error: migrations folder not found (run from project root or a subfolder of it)")) << r.out;
}

TEST_F(MigrateCommand, ADirtyDatabaseIsRefusedUnchanged) {
  ASSERT_EQ(migrate("up").status, 0);
  ASSERT_EQ(migrate("down").status, 0);
  db->Psql("UPDATE schema_migrations SET dirty = true");
  for (const char* args : {"up", "down", "fresh"}) {
    auto r = migrate(args);
    EXPECT_EQ(r.status, 1) << args << r.out;
    EXPECT_TRUE(has(r.out, "Error: database is dirty at version 2")) << r.out;
    EXPECT_FALSE(has(r.out, "project root:")) << r.out;
    EXPECT_EQ(state(), "2|t");
    EXPECT_EQ(tables(), "a,b");
  }
}

TEST_F(MigrateCommand, AMissingDatabaseGetsTheHint) {
  std::string root = install.str();
  WriteDatabaseConfig(install.path(), db->DSN(), db->Name() + "_missing");
  auto r = RunQuarn(root, "", "migrate up");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "does not exist (project root: " + root + ", source: file://" + root +
                             "/migrations) \u2014 migrations folder exists. Try: cd " + root +
                             " then ./quarn migrate fresh"))
      << r.out;
}

}  // namespace
}  // namespace quarn::cmd
