/*
 * Applies and rolls back numbered SQL files against one database, keeping the current version and
 * a dirty flag in schema_migrations. Opening reads and checks the directory first and then
 * connects. Each operation runs under a database-wide advisory lock: it reads the recorded state,
 * turns it into an index in the sorted file list, and walks up or down from there one file at a
 * time. A failure stops the walk, and files already committed before it stay applied.
 */
#include "repository/migrator.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <pqxx/pqxx>

namespace quarn::repository {

namespace fs = std::filesystem;

namespace {

// Serialises runners on one database (two servers started with "migrate" at once).
constexpr int64_t kLockKey = 0x71756172'6e6d6967;  // "quarnmig"

Error noChange() { return Error("no change", std::string(kNoChangeCode)); }
Error notExist() { return Error("file does not exist", std::string(kNotExistCode)); }

// Shortens a server message to its first line without the severity, so "ERROR:  syntax error\nLINE
// 1: ..." becomes "syntax error".
std::string firstLine(std::string_view what) {
  for (std::string_view sev : {"ERROR:  ", "FATAL:  "}) {
    if (what.substr(0, sev.size()) == sev) what.remove_prefix(sev.size());
  }
  auto nl = what.find('\n');
  return std::string(nl == std::string_view::npos ? what : what.substr(0, nl));
}

Result<std::string> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail("read " + p.string() + ": no such file or directory");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only whitespace counts as blank; a file that holds just SQL comments is still sent to the
// server.
bool blank(const std::string& sql) { return sql.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

Result<std::vector<MigrationFile>> ReadMigrations(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail("open migrations " + dir.string() + ": no such file or directory");
  // "0007_add_index.up.sql" gives version 7, name "add_index" and direction "up". Files that do
  // not match are skipped without an error.
  static const std::regex pattern(R"(^([0-9]+)_(.+)\.(up|down)\.[A-Za-z0-9]+$)");
  // Directory order is unspecified, so the map sorts by number: 2 comes before 10, which sorting
  // by file name would not give.
  std::map<uint64_t, MigrationFile> byVersion;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    uint64_t version = 0;
    try {
      version = std::stoull(m[1].str());
    } catch (const std::exception&) {
      // stoull throws when the digits do not fit in 64 bits; the pattern has already ruled out
      // anything but digits.
      return Fail("migration file " + name + ": version out of range");
    }
    // Leading zeros vanish in the number, so "7_a.up.sql" and "007_b.up.sql" meet in one entry and
    // the occupied slot reports the clash.
    auto& f = byVersion[version];
    f.Version = version;
    fs::path& slot = m[3] == "up" ? f.Up : f.Down;
    if (!slot.empty()) return Fail("migration " + std::to_string(version) + ": two " + m[3].str() + " files");
    slot = entry.path();
    if (m[3] == "up") f.Name = m[2].str();
  }
  if (ec) return Fail("read migrations " + dir.string() + ": " + ec.message());
  std::vector<MigrationFile> out;
  for (auto& [v, f] : byVersion) {
    if (f.Up.empty()) return Fail("migration " + std::to_string(v) + ": no up file");
    if (f.Down.empty()) return Fail("migration " + std::to_string(v) + ": no down file");
    out.push_back(std::move(f));
  }
  return out;
}

struct Migrator::Impl {
  fs::path dir;
  std::vector<MigrationFile> files;
  std::unique_ptr<pqxx::connection> db;

  void run(const std::string& sql) {
    pqxx::nontransaction tx(*db);
    tx.exec(sql);
    tx.commit();
  }

  // Runs fn while holding the advisory lock. The lock belongs to the session, so taking it, the
  // work and the release all have to use the same connection db. A second runner waits at the lock
  // until the first is finished, and then reads the state the first one left.
  template <class F>
  Status locked(F&& fn) {
    try {
      run("SELECT pg_advisory_lock(" + std::to_string(kLockKey) + ")");
    } catch (const std::exception& e) {
      return Fail("lock schema_migrations: " + firstLine(e.what()));
    }
    Status st;
    try {
      run("CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
      st = fn();
    } catch (const std::exception& e) {
      // Exceptions become a status here so that control still reaches the unlock below.
      st = Fail(firstLine(e.what()));
    }
    try {
      run("SELECT pg_advisory_unlock(" + std::to_string(kLockKey) + ")");
    } catch (const std::exception&) {
      // the lock ends with the session at the latest
    }
    return st;
  }

  MigrationState state() {
    pqxx::nontransaction tx(*db);
    auto r = tx.exec("SELECT version, dirty FROM schema_migrations ORDER BY version DESC LIMIT 1");
    tx.commit();
    MigrationState s;
    if (!r.empty()) {
      s.Version = r[0][0].as<uint64_t>();
      s.Dirty = r[0][1].as<bool>();
    }
    return s;
  }

  // Replaces the whole table content, leaving one row, or none when version is empty. It does not
  // commit: both statements belong to the caller's transaction, so other sessions do not see the
  // gap between them.
  static void writeState(pqxx::transaction_base& tx, std::optional<uint64_t> version, bool dirty) {
    tx.exec("DELETE FROM schema_migrations");
    if (version) {
      tx.exec_params("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", static_cast<int64_t>(*version),
                     dirty);
    }
  }

  // Index of the applied version in files, -1 when none is applied.
  Result<long> position(const MigrationState& s) {
    // Checked before anything else, because after a partial failure the recorded version does not
    // say what the schema looks like. Version is set whenever Dirty is, as state() fills both from
    // the same row.
    if (s.Dirty) {
      return Fail("database is dirty at version " + std::to_string(*s.Version) +
                  ": a migration failed part-way; repair the schema by hand, then set dirty to false in "
                  "schema_migrations");
    }
    if (!s.Version) return -1L;
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].Version == *s.Version) return static_cast<long>(i);
    }
    return Fail("migration " + std::to_string(*s.Version) + " is applied but its file does not exist in " +
                dir.string());
  }

  // Runs one file. The dirty mark is committed first; the file and the clean mark commit together.
  Status apply(const MigrationFile& f, bool up, std::optional<uint64_t> after) {
    const fs::path& path = up ? f.Up : f.Down;
    auto sql = readAll(path);
    if (!sql) return Fail(sql.error());
    std::string what = "migration " + path.filename().string();
    try {
      {
        // The inner scope ends this transaction object before the next one starts; libpqxx allows
        // one active transaction per connection.
        pqxx::work tx(*db);
        writeState(tx, f.Version, true);
        tx.commit();
      }
      pqxx::work tx(*db);
      if (!blank(*sql)) tx.exec(*sql);
      // If the file fails, this write is rolled back with it and the dirty mark committed above
      // remains.
      writeState(tx, after, false);
      tx.commit();
    } catch (const std::exception& e) {
      return Fail(what + ": " + firstLine(e.what()));
    }
    return {};
  }

  // The caller guarantees that from + count does not exceed files.size().
  Status up(size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      if (auto st = apply(files[i], true, files[i].Version); !st) return st;
    }
    return {};
  }

  // Rolls back count files starting at index from. With from = 2 and count = 2 it runs the down
  // files at 2 and 1, and ends at the version of files[0].
  Status down(long from, size_t count) {
    for (long i = from; i > from - static_cast<long>(count); --i) {
      std::optional<uint64_t> after;
      // Below index 0 there is no earlier version; after stays empty and the table ends up without
      // a row, which state() reads as nothing applied.
      if (i > 0) after = files[static_cast<size_t>(i - 1)].Version;
      if (auto st = apply(files[static_cast<size_t>(i)], false, after); !st) return st;
    }
    return {};
  }
};

Migrator::Migrator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Migrator::~Migrator() = default;

Result<std::unique_ptr<Migrator>> Migrator::Open(const std::string& source, const std::string& dsn) {
  std::string dir = source;
  if (dir.rfind("file://", 0) == 0) dir = dir.substr(7);
  auto files = ReadMigrations(dir);
  if (!files) return Fail(files.error());
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->files = std::move(*files);
  try {
    impl->db = std::make_unique<pqxx::connection>(dsn);
  } catch (const std::exception& e) {
    return Fail(firstLine(e.what()));
  }
  return std::unique_ptr<Migrator>(new Migrator(std::move(impl)));
}

Status Migrator::Up() {
  return impl_->locked([&]() -> Status {
    auto pos = impl_->position(impl_->state());
    if (!pos) return Fail(pos.error());
    // Position -1, nothing applied, becomes 0, the first file.
    size_t from = static_cast<size_t>(*pos + 1);
    if (from >= impl_->files.size()) return Fail(noChange());
    return impl_->up(from, impl_->files.size() - from);
  });
}

Status Migrator::Down() {
  return impl_->locked([&]() -> Status {
    auto pos = impl_->position(impl_->state());
    if (!pos) return Fail(pos.error());
    if (*pos < 0) return Fail(noChange());
    return impl_->down(*pos, static_cast<size_t>(*pos + 1));
  });
}

Status Migrator::Steps(int n) {
  return impl_->locked([&]() -> Status {
    auto pos = impl_->position(impl_->state());
    if (!pos) return Fail(pos.error());
    if (n == 0) return Fail(noChange());
    if (n > 0) {
      size_t from = static_cast<size_t>(*pos + 1);
      // The whole range is checked before the first file runs. With five files and position 2,
      // from is 3 and two are left, so n = 3 is refused with nothing changed.
      if (impl_->files.size() - from < static_cast<size_t>(n)) return Fail(notExist());
      return impl_->up(from, static_cast<size_t>(n));
    }
    // Widened before the negation, since the negative of the smallest int does not fit in an int.
    size_t back = static_cast<size_t>(-static_cast<long>(n));
    if (static_cast<size_t>(*pos + 1) < back) return Fail(notExist());
    return impl_->down(*pos, back);
  });
}

Result<MigrationState> Migrator::Version() {
  MigrationState s;
  auto st = impl_->locked([&]() -> Status {
    // Reading the version goes through the lock too, so it waits for a running migration and
    // creates the table if it is missing.
    s = impl_->state();
    return {};
  });
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace quarn::repository
