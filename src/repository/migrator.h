#pragma once
// The schema migration runner. A migrations directory holds numbered pairs
// "<version>_<name>.up.sql" / "<version>_<name>.down.sql"; the version applied last and a dirty
// flag live in the table schema_migrations. Each file runs in its own transaction; the version
// is marked dirty before and clean in the same transaction as the file, so a file that fails
// (or cannot run inside a transaction) leaves the database dirty at its version, and every later
// run refuses until someone repairs it by hand.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quarn::repository {

inline constexpr std::string_view kNoChangeCode = "no-change";
inline constexpr std::string_view kNotExistCode = "not-exist";

// Nothing to do: every migration is applied (up) or none is (down).
inline bool IsNoChange(const Error& e) { return e.code == kNoChangeCode; }
// A step past the first or the last version.
inline bool IsNotExist(const Error& e) { return e.code == kNotExistCode; }

struct MigrationFile {
  uint64_t Version = 0;
  std::string Name;  // the description between the version and ".up"
  std::filesystem::path Up;
  std::filesystem::path Down;
};

// The directory's migrations in version order; a version without both files, two files for
// one version and direction, or a missing directory are errors.
Result<std::vector<MigrationFile>> ReadMigrations(const std::filesystem::path& dir);

struct MigrationState {
  std::optional<uint64_t> Version;  // none: nothing applied
  bool Dirty = false;
};

class Migrator {
 public:
  // source: "file://" and a directory, or a directory path. The migrator keeps its own
  // connection to the database until it is destroyed.
  static Result<std::unique_ptr<Migrator>> Open(const std::string& source, const std::string& dsn);
  ~Migrator();

  // Applies every pending migration in version order; "no change" when none is pending.
  Status Up();
  // Rolls back every applied migration, newest first; "no change" when none is applied.
  Status Down();
  // Moves n versions: up when n > 0, back when n < 0. A move past the last or the first version
  // changes nothing and gives "does not exist"; n == 0 gives "no change".
  Status Steps(int n);

  Result<MigrationState> Version();

  struct Impl;

 private:
  explicit Migrator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::repository
