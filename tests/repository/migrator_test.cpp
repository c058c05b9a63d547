#include "repository/migrator.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "support/pg_database.h"

namespace quarn::repository {
namespace {

using quarn::testing::PgDatabase;
namespace fs = std::filesystem;

fs::path projectMigrations() { return fs::path(QUARN_SOURCE_DIR) / "migrations"; }

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_PG_SCHEMA(db, "migrate", PgDatabase::Schema::Empty); }

  std::unique_ptr<Migrator> open(const fs::path& dir) {
    auto m = Migrator::Open("file://" + dir.string(), db->DSN());
    EXPECT_TRUE(m) << m.error().message;
    return m ? std::move(*m) : nullptr;
  }

  std::string state() { return db->Psql("SELECT version, dirty FROM schema_migrations"); }

  // pg_dump's schema, without the random "\restrict" guard lines it writes on every run.
  std::string schemaDump() {
    auto r = quarn::testing::RunCommand(quarn::testing::PgBinDir() + "/pg_dump --schema-only --no-owner '" +
                                        db->DSN() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("CREATE TABLE public.hosts"), std::string::npos);
    std::istringstream in(r.output);
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("\\restrict ", 0) == 0 || line.rfind("\\unrestrict ", 0) == 0) continue;
      out += line + "\n";
    }
    return out;
  }

  // Names the first line that differs rather than printing two whole dumps.
  static void expectSameSchema(const std::string& want, const std::string& got) {
    if (want == got) return;
    std::istringstream a(want), b(got);
    std::string la, lb;
    int line = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
    ADD_FAILURE() << "schemas differ at line " << line << ":\n  " << la << "\n  " << lb;
  }

  std::string tables() {
    return db->Psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
  }

  std::unique_ptr<PgDatabase> db;
};

TEST_F(MigratorTest, UpTwiceChangesNothingTheSecondTime) {
  auto m = open(projectMigrations());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Up());
  auto files = ReadMigrations(projectMigrations());
  ASSERT_TRUE(files);
  EXPECT_EQ(state(), std::to_string(files->back().Version) + "|f");
  std::string once = schemaDump();
  auto again = m->Up();
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNoChange(again.error()));
  EXPECT_EQ(again.error().message, "no change");
  expectSameSchema(once, schemaDump());
  auto v = m->Version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, files->back().Version);
  EXPECT_FALSE(v->Dirty);
}

TEST_F(MigratorTest, DownThenUpGivesTheSameSchema) {
  auto m = open(projectMigrations());
  ASSERT_TRUE(m && m->Up());
  std::string before = schemaDump();
  ASSERT_TRUE(m->Down());
  EXPECT_EQ(tables(), "schema_migrations");
  EXPECT_EQ(state(), "");
  auto v = m->Version();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Version.has_value());
  auto empty = m->Down();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsNoChange(empty.error()));
  ASSERT_TRUE(m->Up());
  expectSameSchema(before, schemaDump());
}

TEST_F(MigratorTest, StepsMoveOneVersionAtATime) {
  auto files = ReadMigrations(projectMigrations());
  ASSERT_TRUE(files && files->size() >= 2);
  auto version = [&](size_t i) { return std::to_string((*files)[i].Version); };
  auto m = open(projectMigrations());
  ASSERT_TRUE(m && m->Up());
  size_t last = files->size() - 1;

  ASSERT_TRUE(m->Steps(-1));
  EXPECT_EQ(state(), version(last - 1) + "|f");
  ASSERT_TRUE(m->Steps(1));
  EXPECT_EQ(state(), version(last) + "|f");

  auto zero = m->Steps(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(IsNoChange(zero.error()));
  auto past = m->Steps(1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(IsNotExist(past.error()));
  auto below = m->Steps(-static_cast<int>(files->size()) - 1);
  ASSERT_FALSE(below);
  EXPECT_TRUE(IsNotExist(below.error()));
  EXPECT_EQ(state(), version(last) + "|f");  // a refused move changes nothing

  // Rolling back one step at a time until told to stop, then up again: how "fresh" works.
  Status st;
  int steps = 0;
  while ((st = m->Steps(-1))) ++steps;
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().message;
  EXPECT_EQ(steps, static_cast<int>(files->size()));
  EXPECT_EQ(tables(), "schema_migrations");
  ASSERT_TRUE(m->Up());
  EXPECT_EQ(state(), version(last) + "|f");
}

class MigratorFiles : public MigratorTest {
 protected:
  void write(const std::string& name, const std::string& sql) { quarn::testing::WriteFile(dir.path() / name, sql); }
  quarn::testing::TempDir dir{"migrations"};
};

TEST_F(MigratorFiles, AFailedFileLeavesTheDatabaseDirtyUntilRepaired) {
  write("000001_a.up.sql", "CREATE TABLE a (x int);");
  write("000001_a.down.sql", "DROP TABLE a;");
  write("000002_b.up.sql", "CREATE TABLE b (x int);\nCREATE TABLE broken (;");
  write("000002_b.down.sql", "DROP TABLE b;");
  write("000003_c.up.sql", "CREATE TABLE c (x int);");
  write("000003_c.down.sql", "DROP TABLE c;");
  auto m = open(dir.path());
  ASSERT_TRUE(m);
  auto st = m->Up();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("000002_b.up.sql"), std::string::npos) << st.error().message;
  EXPECT_EQ(state(), "2|t");
  EXPECT_EQ(tables(), "a,schema_migrations");  // the failed file's first statement went with it

  for (auto op : {&Migrator::Up, &Migrator::Down}) {
    auto refused = ((*m).*op)();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("dirty at version 2"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(IsNoChange(refused.error()) || IsNotExist(refused.error()));
  }
  auto stepped = m->Steps(-1);
  ASSERT_FALSE(stepped);
  EXPECT_NE(stepped.error().message.find("dirty"), std::string::npos);
  EXPECT_EQ(tables(), "a,schema_migrations");

  // Repaired by hand: the file fixed, the version set back.
  write("000002_b.up.sql", "CREATE TABLE b (x int);");
  db->Psql("UPDATE schema_migrations SET version = 1, dirty = false");
  auto reopened = open(dir.path());
  ASSERT_TRUE(reopened && reopened->Up());
  EXPECT_EQ(state(), "3|f");
  EXPECT_EQ(tables(), "a,b,c,schema_migrations");
}

TEST_F(MigratorFiles, TwoRunnersAtOnceApplyEachFileOnce) {
  write("000001_a.up.sql", "CREATE TABLE a (x int); SELECT pg_sleep(0.2);");
  write("000001_a.down.sql", "DROP TABLE a;");
  write("000002_b.up.sql", "CREATE TABLE b (x int);");
  write("000002_b.down.sql", "DROP TABLE b;");
  auto one = open(dir.path());
  auto two = open(dir.path());
  ASSERT_TRUE(one && two);
  Status a, b;
  std::thread t([&] { a = one->Up(); });
  b = two->Up();
  t.join();
  EXPECT_TRUE(a || IsNoChange(a.error())) << a.error().message;
  EXPECT_TRUE(b || IsNoChange(b.error())) << b.error().message;
  EXPECT_TRUE(!a || !b);  // one applied, the other found nothing to do
  EXPECT_EQ(state(), "2|f");
}

TEST_F(MigratorFiles, ReadingTheDirectory) {
  write("000001_a.up.sql", "");
  write("000001_a.down.sql", "");
  write("README.md", "ignored");
  write("000002_b.up.sql", "");
  auto missingDown = ReadMigrations(dir.path());
  ASSERT_FALSE(missingDown);
  EXPECT_EQ(missingDown.error().message, "migration 2: no down file");
  write("000002_b.down.sql", "");
  write("2_b_again.down.sql", "");
  auto twice = ReadMigrations(dir.path());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "migration 2: two down files");
  fs::remove(dir.path() / "2_b_again.down.sql");
  auto ok = ReadMigrations(dir.path());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Name, "b");

  auto gone = Migrator::Open("file://" + (dir.path() / "nowhere").string(), db->DSN());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("no such file or directory"), std::string::npos);
  auto noDatabase = Migrator::Open(dir.str(), quarn::testing::DSNForDatabase("quarn_no_such_db"));
  ASSERT_FALSE(noDatabase);
  EXPECT_NE(noDatabase.error().message.find("does not exist"), std::string::npos) << noDatabase.error().message;
}

// Every issue numbers its files by the rule in migrations/README.md, so parallel work never
// collides; a stray name would be applied out of order.
TEST(ProjectMigrations, FollowTheNumberingRule) {
  static const std::regex name(R"(^[0-9]{6}_[a-z0-9_]+\.(up|down)\.sql$)");
  for (const auto& e : fs::directory_iterator(projectMigrations())) {
    std::string f = e.path().filename().string();
    if (f == "README.md") continue;
    EXPECT_TRUE(std::regex_match(f, name)) << f;
  }
  auto files = ReadMigrations(projectMigrations());
  ASSERT_TRUE(files) << files.error().message;
  for (const auto& f : *files) EXPECT_GE(f.Version % 100, 1u) << f.Version;
}

}  // namespace
}  // namespace quarn::repository
