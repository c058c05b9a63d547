/*
 * Gives each suite a database cloned from a migrated template, and takes it away again. Create
 * connects to the shared cluster, sweeps leftovers of dead processes once, has ensureTemplate
 * build or find the template, and clones it under a name unique to the process and call. Test
 * processes share the cluster, so the template is built under an advisory lock and the process id
 * in a clone's name tells whether its owner still runs. Administrative SQL goes through libpqxx,
 * while the tests' own SQL and DatabaseOutage go through the psql program.
 */
#include "support/pg_database.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include <openssl/sha.h>
#include <pqxx/pqxx>

#include "common/encoding.h"
#include "repository/migrator.h"

namespace quarn::testing {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTemplateLock = 0x71756172'6e747066;  // "quarntpf"

// The template is named after the migration files' names and contents, so a changed or added
// file gets a template of its own.
std::string templateName() {
  // The null bytes keep names and contents apart: without them "ab" then "c" would hash like "a"
  // then "bc".
  std::string all;
  auto files = repository::ReadMigrations(MigrationsDir());
  if (files) {
    for (const auto& f : *files) {
      all += f.Up.filename().string() + '\0' + ReadFile(f.Up) + '\0';
      all += f.Down.filename().string() + '\0' + ReadFile(f.Down) + '\0';
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
  // Six bytes make 12 hex digits, so each template name has 10 + 12 = 22 characters. The clean-up
  // in ensureTemplate depends on that fixed length.
  return "quarn_tpl_" + common::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 6));
}

void exec(pqxx::connection& c, const std::string& sql) {
  // CREATE, DROP and ALTER DATABASE ... RENAME are run through here, and the first two fail inside
  // a transaction block, so each statement commits by itself.
  pqxx::nontransaction tx(c);
  tx.exec(sql);
  tx.commit();
}

bool databaseExists(pqxx::connection& c, const std::string& name) {
  pqxx::nontransaction tx(c);
  auto r = tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name);
  tx.commit();
  return !r.empty();
}

std::vector<std::string> databasesLike(pqxx::connection& c, const std::string& pattern) {
  pqxx::nontransaction tx(c);
  std::vector<std::string> out;
  for (const auto& r : tx.exec_params("SELECT datname FROM pg_database WHERE datname LIKE $1", pattern)) {
    out.push_back(r[0].c_str());
  }
  tx.commit();
  return out;
}

// Databases of test processes that died before dropping them.
void dropOrphans(pqxx::connection& c) {
  // Captures the process id, the last number but one: qt_hosts_4242_0 gives 4242. Digits in the
  // tag do no harm, as the greedy part takes them.
  static const std::regex clone(R"(^qt_.*_([0-9]+)_[0-9]+$)");
  // An underscore is a wildcard in LIKE, so it is escaped to match only itself.
  for (const auto& name : databasesLike(c, "qt\\_%")) {
    std::smatch m;
    if (!std::regex_match(name, m, clone)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    // Signal 0 only probes the process. ESRCH alone proves that it is gone; EPERM, for one, means
    // it runs under another user, and its database is kept.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    try {
      exec(c, "DROP DATABASE IF EXISTS " + c.quote_name(name) + " WITH (FORCE)");
    } catch (const std::exception&) {
      // another suite is dropping it
    }
  }
}

// The mutex orders threads of this process and the advisory lock orders processes. The name is
// remembered only after success, so a failed attempt is tried again by the next caller.
Result<std::string> ensureTemplate(pqxx::connection& admin) {
  static std::mutex mu;
  static std::string made;
  std::lock_guard lk(mu);
  if (!made.empty()) return made;
  std::string tpl = templateName();
  if (!databaseExists(admin, tpl)) {
    exec(admin, "SELECT pg_advisory_lock(" + std::to_string(kTemplateLock) + ")");
    // Releases the lock on early returns and exceptions as well. It must use the same connection,
    // because a session-level advisory lock belongs to the session that took it.
    struct Unlock {
      pqxx::connection& c;
      ~Unlock() {
        try {
          exec(c, "SELECT pg_advisory_unlock(" + std::to_string(kTemplateLock) + ")");
        } catch (const std::exception&) {
        }
      }
    } unlock{admin};
    // Looks again, since another process may have finished the template while this one waited for
    // the lock.
    if (!databaseExists(admin, tpl)) {
      // Built under another name and renamed when complete: a template that exists is whole.
      std::string building = tpl + "_build";
      // A process that died halfway may have left its unfinished build behind.
      exec(admin, "DROP DATABASE IF EXISTS " + admin.quote_name(building) + " WITH (FORCE)");
      exec(admin, "CREATE DATABASE " + admin.quote_name(building));
      {
        // The inner block destroys the migrator before the rename, which PostgreSQL refuses while
        // another session is connected to the database.
        auto m = repository::Migrator::Open(MigrationsDir().string(), DSNForDatabase(building));
        if (!m) return Fail(m.error().Wrap("open migrations"));
        auto st = (*m)->Up();
        if (!st && !repository::IsNoChange(st.error())) return Fail(st.error().Wrap("migrate template"));
      }
      exec(admin, "ALTER DATABASE " + admin.quote_name(building) + " RENAME TO " + admin.quote_name(tpl));
      for (const auto& old : databasesLike(admin, "quarn\\_tpl\\_%")) {
        // Drops templates of other migration contents only. Names of another length, such as a
        // 28-character one ending in _build, are left alone.
        if (old == tpl || old.size() != tpl.size()) continue;
        try {
          exec(admin, "DROP DATABASE IF EXISTS " + admin.quote_name(old) + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
      }
    }
  }
  made = tpl;
  return made;
}

// Makes a tag fit for a name: "Hosts-API" becomes "hosts_api". With the cap of 24, the name in
// Create has at most 3 + 24 + 1 + 10 + 1 + 10 = 49 characters, below PostgreSQL's limit of 63,
// past which names are cut.
std::string sanitize(const std::string& tag) {
  std::string out;
  for (char c : tag) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else out += '_';
    if (out.size() >= 24) break;
  }
  return out;
}

}  // namespace

fs::path MigrationsDir() {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  return fs::path(src && *src ? src : QUARN_SUPPORT_SOURCE_DIR) / "migrations";
}

std::string TestClusterDSN() {
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  return dsn ? dsn : "";
}

std::string DSNForDatabase(const std::string& database) {
  std::string dsn = TestClusterDSN();
  auto scheme = dsn.find("://");
  // Keyword form: libpq takes the last value of a repeated keyword, so the added dbname wins over
  // an earlier one.
  if (scheme == std::string::npos) return dsn + " dbname=" + database;
  auto slash = dsn.find('/', scheme + 3);
  auto query = dsn.find('?', scheme + 3);
  std::string tail = query == std::string::npos ? "" : dsn.substr(query);
  std::string head = dsn.substr(0, slash == std::string::npos ? (query == std::string::npos ? dsn.size() : query) : slash);
  return head + "/" + database + tail;
}

std::string PgBinDir() {
  const char* bin = std::getenv("QUARN_PG_BIN");
  return bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
}

std::unique_ptr<PgDatabase> PgDatabase::Create(const std::string& tag, Schema schema, std::string* why) {
  std::string cluster = TestClusterDSN();
  if (cluster.empty()) {
    *why = "QUARN_TEST_PG_DSN is not set: run the suite through scripts/test-env (make test)";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::string name = "qt_" + sanitize(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  try {
    pqxx::connection admin(cluster);
    static std::once_flag swept;
    std::call_once(swept, [&] { dropOrphans(admin); });
    if (schema == Schema::Migrated) {
      auto tpl = ensureTemplate(admin);
      if (!tpl) {
        *why = tpl.error().message;
        return nullptr;
      }
      exec(admin, "CREATE DATABASE " + admin.quote_name(name) + " TEMPLATE " + admin.quote_name(*tpl));
    } else {
      exec(admin, "CREATE DATABASE " + admin.quote_name(name));
    }
  } catch (const std::exception& e) {
    *why = std::string("test cluster: ") + e.what();
    return nullptr;
  }
  return std::unique_ptr<PgDatabase>(new PgDatabase(name, DSNForDatabase(name)));
}

PgDatabase::~PgDatabase() {
  try {
    pqxx::connection admin(TestClusterDSN());
    // FORCE ends sessions that the tested code still holds, which would otherwise make the drop
    // fail.
    exec(admin, "DROP DATABASE IF EXISTS " + admin.quote_name(name_) + " WITH (FORCE)");
  } catch (const std::exception&) {
    // an orphan is dropped by the next suite
  }
}

CommandResult PgDatabase::TryPsql(const std::string& sql) const {
  TempDir dir("psql");
  WriteFile(dir.path() / "q.sql", sql);
  // The SQL travels in a file, so its quotes need no shell escaping. ON_ERROR_STOP makes psql stop
  // at the first failing statement with a non-zero status.
  auto r = RunCommand("psql '" + dsn_ + "' -X -A -t -q -v ON_ERROR_STOP=1 -f '" + (dir.path() / "q.sql").string() +
                      "' 2>&1");
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r;
}

std::string PgDatabase::Psql(const std::string& sql) const {
  auto r = TryPsql(sql);
  EXPECT_EQ(r.status, 0) << "psql: " << r.output << "\nfor: " << sql;
  return r.output;
}

namespace {

CommandResult maintenancePsql(const std::string& sql) {
  TempDir dir("psql");
  WriteFile(dir.path() / "q.sql", sql);
  return RunCommand("psql '" + DSNForDatabase("postgres") + "' -X -A -t -q -v ON_ERROR_STOP=1 -f '" +
                    (dir.path() / "q.sql").string() + "' 2>&1");
}

}  // namespace

DatabaseOutage::DatabaseOutage(const PgDatabase& db) : name_(db.Name()) {
  // Refusing new connections comes first; the other way round, a client could reconnect between
  // the two statements. The session runs in the postgres database, as PostgreSQL does not let one
  // disallow connections to its own.
  auto r = maintenancePsql("ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS false;\n"
                           "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" + name_ +
                           "';");
  EXPECT_EQ(r.status, 0) << "psql: " << r.output;
}

DatabaseOutage::~DatabaseOutage() {
  auto r = maintenancePsql("ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS true;");
  EXPECT_EQ(r.status, 0) << "psql: " << r.output;
}

}  // namespace quarn::testing
