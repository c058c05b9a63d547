/*
 * Applies and rolls back migrations in a real, initially empty PostgreSQL database, and compares
 * the version row, the table list and whole schema dumps before and after. One group of tests uses
 * the project's own migration files, including the one that partitions a filled table; another
 * writes small files to a temporary directory to provoke failures, races and bad file sets. A run
 * that finds nothing to do reports an error of its own kind, so the tests tell that apart from
 * both success and real failures.
 */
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

// The source directory is compiled in, so the tests find the files from whatever directory they
// are started in.
fs::path projectMigrations() { return fs::path(QUARN_SOURCE_DIR) / "migrations"; }

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_PG_SCHEMA(db, "migrate", PgDatabase::Schema::Empty); }

  // Returns null after reporting a failure, so callers assert on the pointer before using it.
  std::unique_ptr<Migrator> open(const fs::path& dir) {
    auto m = Migrator::Open("file://" + dir.string(), db->DSN());
    EXPECT_TRUE(m) << m.error().message;
    return m ? std::move(*m) : nullptr;
  }

  // Gives "version|dirty", such as "2|t" for a failed second file, and an empty text when the
  // table has no row.
  std::string state() { return db->Psql("SELECT version, dirty FROM schema_migrations"); }

  // pg_dump's schema, without the random "\restrict" guard lines it writes on every run.
  std::string schemaDump() {
    // Standard error is merged into the output so that the failure message shows why pg_dump
    // failed.
    auto r = quarn::testing::RunCommand(quarn::testing::PgBinDir() + "/pg_dump --schema-only --no-owner '" +
                                        db->DSN() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // Without this, two dumps that both lack the tables would compare as equal and prove nothing.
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
    // Both texts are read in step and the count goes up while the lines agree, so the loop stops
    // with the differing pair in la and lb.
    int line = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
    ADD_FAILURE() << "schemas differ at line " << line << ":\n  " << la << "\n  " << lb;
  }

  // Sorted and joined into one text, so a test can compare the full set of tables in one go and an
  // unexpected extra one shows.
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
  // The files come sorted by version, so the last one is where Up must end.
  EXPECT_EQ(state(), std::to_string(files->back().Version) + "|f");
  std::string once = schemaDump();
  auto again = m->Up();
  // Nothing to do is an error here, not a success, so a caller that treats it as harmless has to
  // ask IsNoChange.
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
  // Down empties the bookkeeping table but leaves it in place. With no row in it, Version succeeds
  // and holds no value.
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
  // At least two files are needed, because a step back from the last one must land on another
  // version.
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
  // Moving past either end is a different error from moving by zero: the wanted file does not
  // exist.
  auto past = m->Steps(1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(IsNotExist(past.error()));
  // With N files applied, N steps down are possible and this asks for N + 1. The whole move is
  // refused up front; it does not roll back N files first.
  auto below = m->Steps(-static_cast<int>(files->size()) - 1);
  ASSERT_FALSE(below);
  EXPECT_TRUE(IsNotExist(below.error()));
  EXPECT_EQ(state(), version(last) + "|f");  // a refused move changes nothing

  // Rolling back one step at a time until told to stop, then up again: how "fresh" works.
  Status st;
  // The condition assigns and tests at once, so st still holds the error that ended the loop. With
  // N files there are N good steps, and step N + 1 reports that nothing is left.
  int steps = 0;
  while ((st = m->Steps(-1))) ++steps;
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().message;
  EXPECT_EQ(steps, static_cast<int>(files->size()));
  EXPECT_EQ(tables(), "schema_migrations");
  ASSERT_TRUE(m->Up());
  EXPECT_EQ(state(), version(last) + "|f");
}

// An existing decision log, seeded before the migration that partitions it by day: every row
// comes through it unchanged, new rows are numbered after them, and the down migration gives the
// plain table back, again with every row.
TEST_F(MigratorTest, TheDecisionLogIsPartitionedWithoutLosingARow) {
  auto files = ReadMigrations(projectMigrations());
  ASSERT_TRUE(files);
  // The index of version 5401 is also the number of files ahead of it, so Steps(before) stops just
  // short of the partitioning. If the version is not found, the index equals the file count and
  // the assertion below ends the test.
  int before = 0;
  while (before < static_cast<int>(files->size()) && (*files)[before].Version != 5401) ++before;
  ASSERT_LT(before, static_cast<int>(files->size()));
  auto m = open(projectMigrations());
  ASSERT_TRUE(m && m->Steps(before));

  // The series 0 to 8760 gives 8761 rows two hours apart, which spans 730 days. Deleting each id
  // divisible by 97 removes 90 of them and leaves 8671; the highest id, 8761, is not among those
  // removed.
  db->Psql(
      "INSERT INTO users (email, name) VALUES ('seed@example.test', 's');"
      "INSERT INTO projects (user_id, name) SELECT id, 'p' FROM users;"
      "INSERT INTO agents (user_id, project_id, name, kind) SELECT u.id, p.id, 'w' || g, 'waf' "
      "  FROM users u, projects p, generate_series(1, 3) g;"
      // two years of decisions up to now, every column set or left NULL now and then
      "INSERT INTO waf_decisions (agent_id, app_id, host, method, uri, remote_addr, country_code, user_agent, "
      "  content_type, action, score, categories, cwe, match_detail, analyze_method, body_size, latency_us, "
      "  body_preview, event_time, recorded_at) "
      "SELECT (SELECT id FROM agents ORDER BY name OFFSET g % 3 LIMIT 1), "
      "  CASE WHEN g % 4 = 0 THEN NULL ELSE gen_random_uuid() END, 'h' || g, 'GET', '/u/' || g, '10.0.0.' || g % 250, "
      "  CASE WHEN g % 5 = 0 THEN NULL ELSE 'DE' END, 'ua', NULL, (ARRAY['allow','block','log'])[g % 3 + 1], g, "
      "  ARRAY['sqli', 'x' || g], 'CWE-89', E'tab\\there', CASE WHEN g % 2 = 0 THEN 'semantic' END, g * 10, g, "
      "  NULL, now() - g * interval '2 hours', now() - g * interval '2 hours' - interval '1 second' "
      "FROM generate_series(0, 8760) g;"
      "DELETE FROM waf_decisions WHERE id % 97 = 0;");  // gaps in the numbering
  // Yields "count maxid md5" over all rows. The columns are named one by one, so the text of a row
  // does not depend on the order in which a table happens to hold them.
  const std::string digest =
      "SELECT count(*) || ' ' || max(id) || ' ' || md5(string_agg(t::text, E'\\n' ORDER BY id)) FROM (SELECT id, "
      "agent_id, app_id, host, method, uri, remote_addr, country_code, user_agent, content_type, action, score, "
      "categories, cwe, match_detail, analyze_method, body_size, latency_us, body_preview, event_time, recorded_at "
      "FROM waf_decisions) t";
  std::string seeded = db->Psql(digest);
  ASSERT_EQ(seeded.substr(0, seeded.find(' ')), "8671");
  std::string plainSchema = schemaDump();

  // Applies just the partitioning file, so any difference from the values taken above comes from
  // it.
  ASSERT_TRUE(m->Steps(1));
  EXPECT_EQ(db->Psql(digest), seeded);
  // In pg_class the kind is "p" for a partitioned table and "r" for an ordinary one, which the
  // check after the rollback expects.
  EXPECT_EQ(db->Psql("SELECT relkind FROM pg_class WHERE relname = 'waf_decisions'"), "p");
  // the old table is the first partition, up to the end of today; the next days and the default
  // one are made
  EXPECT_EQ(db->Psql("SELECT string_agg(DISTINCT tableoid::regclass::text, ',') FROM waf_decisions"),
            "waf_decisions_legacy");
  // The old table, the default partition and two coming days make four.
  EXPECT_EQ(db->Psql("SELECT count(*) FROM pg_inherits WHERE inhparent = 'waf_decisions'::regclass"), "4");
  // The expected bound is formatted by the same server session that prints the real one, so both
  // write the time stamp in the same time zone. The day itself is cut at midnight UTC.
  EXPECT_EQ(db->Psql("SELECT pg_get_expr(relpartbound, oid) = format('FOR VALUES FROM (MINVALUE) TO (%L)', "
                     "date_trunc('day', now(), 'UTC') + interval '1 day') FROM pg_class WHERE relname = "
                     "'waf_decisions_legacy'"),
            "t");
  // Takes the middle of the three fields, between the first and the last space: "8761" out of
  // "8671 8761" and the md5.
  std::string maxID = seeded.substr(seeded.find(' ') + 1, seeded.rfind(' ') - seeded.find(' ') - 1);
  EXPECT_EQ(db->Psql("INSERT INTO waf_decisions (agent_id, action, event_time) SELECT id, 'allow', now() FROM agents "
                     "ORDER BY name LIMIT 1 RETURNING id::text || ' ' || tableoid::regclass::text"),
            std::to_string(std::stoll(maxID) + 1) + " waf_decisions_legacy");
  // Thirty hours after today's midnight UTC is 06:00 tomorrow, whatever the time of the run, so
  // the row lies beyond the old table's bound and must land in a day's partition.
  EXPECT_EQ(db->Psql("INSERT INTO waf_decisions (agent_id, action, event_time, recorded_at) SELECT id, 'allow', now(), "
                     "date_trunc('day', now(), 'UTC') + interval '30 hours' FROM agents ORDER BY name LIMIT 1 "
                     "RETURNING tableoid::regclass::text LIKE 'waf_decisions_p%'"),
            "t");
  // deleting an agent still takes its decisions along
  EXPECT_EQ(db->Psql("WITH gone AS (DELETE FROM agents WHERE name = 'w3' RETURNING id) SELECT count(*) FROM "
                     "waf_decisions WHERE agent_id IN (SELECT id FROM gone)"),
            "2890");

  // Taken again because two rows were added and 2890 removed since; the rollback has to carry over
  // this state, not the seeded one.
  std::string partitioned = db->Psql(digest);
  ASSERT_TRUE(m->Steps(-1));
  EXPECT_EQ(db->Psql(digest), partitioned);
  EXPECT_EQ(db->Psql("SELECT relkind FROM pg_class WHERE relname = 'waf_decisions'"), "r");
  EXPECT_EQ(db->Psql("SELECT count(*) FROM waf_decisions"), std::to_string(8671 + 2 - 2890));
  expectSameSchema(plainSchema, schemaDump());
  // The two inserts above used the next two ids, so this one gets the third, 8764: the numbering
  // goes on across the rollback as well.
  EXPECT_EQ(db->Psql("INSERT INTO waf_decisions (agent_id, action, event_time) SELECT id, 'allow', now() FROM agents "
                     "ORDER BY name LIMIT 1 RETURNING id"),
            std::to_string(std::stoll(maxID) + 3));
  ASSERT_TRUE(m->Up());
}

// Gives each test a directory of its own for hand-written files, next to the empty database from
// the base class.
class MigratorFiles : public MigratorTest {
 protected:
  void write(const std::string& name, const std::string& sql) { quarn::testing::WriteFile(dir.path() / name, sql); }
  quarn::testing::TempDir dir{"migrations"};
};

TEST_F(MigratorFiles, AFailedFileLeavesTheDatabaseDirtyUntilRepaired) {
  write("000001_a.up.sql", "CREATE TABLE a (x int);");
  write("000001_a.down.sql", "DROP TABLE a;");
  // The first statement is valid and the second is not, so the test can tell whether a failing
  // file is undone as a whole.
  write("000002_b.up.sql", "CREATE TABLE b (x int);\nCREATE TABLE broken (;");
  write("000002_b.down.sql", "DROP TABLE b;");
  write("000003_c.up.sql", "CREATE TABLE c (x int);");
  write("000003_c.down.sql", "DROP TABLE c;");
  auto m = open(dir.path());
  ASSERT_TRUE(m);
  auto st = m->Up();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("000002_b.up.sql"), std::string::npos) << st.error().message;
  // The version recorded is that of the file that failed, not the last good one, and the flag
  // marks it as unfinished.
  EXPECT_EQ(state(), "2|t");
  EXPECT_EQ(tables(), "a,schema_migrations");  // the failed file's first statement went with it

  // Up and Down have the same signature, so one loop calls both through member pointers.
  for (auto op : {&Migrator::Up, &Migrator::Down}) {
    auto refused = ((*m).*op)();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("dirty at version 2"), std::string::npos) << refused.error().message;
    // A dirty database must not look like "nothing to do" or "no more files", since callers treat
    // those two as a normal end.
    EXPECT_FALSE(IsNoChange(refused.error()) || IsNotExist(refused.error()));
  }
  auto stepped = m->Steps(-1);
  ASSERT_FALSE(stepped);
  EXPECT_NE(stepped.error().message.find("dirty"), std::string::npos);
  EXPECT_EQ(tables(), "a,schema_migrations");

  // Repaired by hand: the file fixed, the version set back.
  write("000002_b.up.sql", "CREATE TABLE b (x int);");
  // Version 1 is the last file that was fully applied. The failed one left nothing behind, so the
  // next Up can run files 2 and 3 from there.
  db->Psql("UPDATE schema_migrations SET version = 1, dirty = false");
  auto reopened = open(dir.path());
  ASSERT_TRUE(reopened && reopened->Up());
  EXPECT_EQ(state(), "3|f");
  EXPECT_EQ(tables(), "a,b,c,schema_migrations");
}

TEST_F(MigratorFiles, TwoRunnersAtOnceApplyEachFileOnce) {
  // The sleep keeps the first file running for 0.2 seconds, so that the two runners overlap.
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
  // The thread writes a, so it must be joined before a is read.
  t.join();
  EXPECT_TRUE(a || IsNoChange(a.error())) << a.error().message;
  EXPECT_TRUE(b || IsNoChange(b.error())) << b.error().message;
  // Success for both would mean that both believed they had applied the files. The version checked
  // next shows that the work was done.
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
  // The number counts, not its spelling: "2" and "000002" are the same version, so this is a
  // second down file for it.
  write("2_b_again.down.sql", "");
  auto twice = ReadMigrations(dir.path());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "migration 2: two down files");
  fs::remove(dir.path() / "2_b_again.down.sql");
  auto ok = ReadMigrations(dir.path());
  ASSERT_TRUE(ok);
  // Two versions come from four files, and README.md is passed over without an error.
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
  // Six digits, then a name in lower case, digits and underscores, then the direction. A file like
  // "2_b.up.sql" fails on the digit count.
  static const std::regex name(R"(^[0-9]{6}_[a-z0-9_]+\.(up|down)\.sql$)");
  for (const auto& e : fs::directory_iterator(projectMigrations())) {
    std::string f = e.path().filename().string();
    if (f == "README.md") continue;
    EXPECT_TRUE(std::regex_match(f, name)) << f;
  }
  auto files = ReadMigrations(projectMigrations());
  ASSERT_TRUE(files) << files.error().message;
  // The last two digits number the files within a block and start at 01: 5401 passes, since 5401 %
  // 100 is 1, while 5400 would fail.
  for (const auto& f : *files) EXPECT_GE(f.Version % 100, 1u) << f.Version;
}

}  // namespace
}  // namespace quarn::repository
