// The `migrate` command: the schema migrations in the installation's "migrations" directory,
// applied or rolled back through the migration runner.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cmd/quarn/commands.h"
#include "common/log.h"
#include "config/config.h"
#include "repository/migrator.h"

namespace quarn::cmd {
namespace {

namespace fs = std::filesystem;

struct MigrationSource {
  std::string location;     // "file://" and the absolute directory
  std::string projectRoot;  // the directory's parent, for hints only
};

// Follows symbolic links; an error, such as a missing path, counts as no directory.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Looks at the entry itself without following links, so a dangling link counts as present, and so
// does a plain file.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// From the working directory upwards: the first directory holding both "migrations" and
// "config"; else the working directory's own "migrations".
Result<fs::path> findMigrationsDir() {
  std::error_code ec;
  fs::path wd = fs::current_path(ec);
  if (ec) return quarn::Fail("getwd: " + ec.message());
  for (fs::path dir = wd;; dir = dir.parent_path()) {
    // Asking for "config" as well keeps an unrelated "migrations" folder in a subdirectory from
    // being taken. From /srv/app/cmd, with both entries in /srv/app, the second pass returns
    // /srv/app/migrations.
    if (isDir(dir / "migrations") && present(dir / "config")) return dir / "migrations";
    // The root directory is its own parent, which is what ends the climb.
    if (dir == dir.parent_path()) break;
  }
  if (isDir(wd / "migrations")) return wd / "migrations";
  return quarn::Fail("migrations folder not found (run from project root or a subfolder of it)");
}

// A path given by flag is used or refused; the search runs only when the flag is empty.
Result<MigrationSource> migrationsSource(const std::string& flag) {
  fs::path dir;
  if (!flag.empty()) {
    fs::path p = flag;
    if (flag[0] != '/') {
      std::error_code ec;
      p = fs::current_path(ec) / p;
      if (ec) return quarn::Fail("getwd: " + ec.message());
    }
    if (!isDir(p)) return quarn::Fail("migrations path is not a directory: " + flag);
    dir = p.lexically_normal();
  } else {
    auto found = findMigrationsDir();
    if (!found) return tl::unexpected(found.error());
    dir = fs::absolute(*found).lexically_normal();
  }
  // Normalising keeps a trailing slash, and the parent of "/app/migrations/" would then be
  // "/app/migrations" rather than "/app", giving a wrong project root.
  std::string clean = dir.string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  dir = clean;
  return MigrationSource{"file://" + clean, dir.parent_path().string()};
}

// Recognises a missing file or directory by the error's text, so the match depends on that
// wording. Other errors pass through unchanged; a matching one keeps its code and gains a hint
// that depends on whether the folder exists.
Error wrapMigrateErr(const Error& err, const MigrationSource& src) {
  if (err.message.find("does not exist") == std::string::npos &&
      err.message.find("no such file") == std::string::npos)
    return err;
  std::string hint = fmt::format(" (project root: {}, source: {})", src.projectRoot, src.location);
  fs::path want = fs::path(src.projectRoot) / "migrations";
  std::string tail = present(want)
                         ? fmt::format("{} \u2014 migrations folder exists. Try: cd {} then ./quarn migrate fresh", hint,
                                       src.projectRoot)
                         : fmt::format("{} \u2014 ensure folder exists: {}", hint, want.string());
  return Error(err.message + tail, err.code);
}

// Loads the configuration and opens the runner on the migrations and the configured database.
struct Opened {
  // Kept beside the runner so that later errors can still be given the path hint.
  MigrationSource src;
  std::unique_ptr<repository::Migrator> runner;
};

// The configuration and the directory are settled before the database is opened, so a bad path is
// reported without a connection attempt.
Result<Opened> openRunner(const std::string& flag) {
  auto cfg = config::Load();
  if (!cfg) return tl::unexpected(cfg.error());
  auto src = migrationsSource(flag);
  if (!src) return tl::unexpected(src.error());
  auto runner = repository::Migrator::Open(src->location, cfg->Database.DSN());
  if (!runner) return tl::unexpected(wrapMigrateErr(runner.error(), *src));
  return Opened{*src, std::move(*runner)};
}

// The runner's two ways of saying there is no migration left to step to.
bool nothingToDo(const Error& e) { return repository::IsNoChange(e) || repository::IsNotExist(e); }

Status runMigrateDown(const std::string& flag) {
  auto opened = openRunner(flag);
  // Having nothing to roll back counts as success.
  if (!opened) return tl::unexpected(opened.error());
  // One step back: the latest migration and its rows, not the whole schema.
  if (auto st = opened->runner->Steps(-1); !st && !nothingToDo(st.error())) return st;
  log::Line("migrate down: ok");
  return {};
}

Status runMigrateFresh(const std::string& flag) {
  auto opened = openRunner(flag);
  if (!opened) return tl::unexpected(opened.error());
  auto& runner = *opened->runner;
  Status st;
  // Only an error ends this loop: with three migrations applied, three steps succeed and the
  // fourth reports that nothing is left. Any other error stops the command before Up runs, leaving
  // the steps already rolled back undone.
  while ((st = runner.Steps(-1))) {
  }
  if (!nothingToDo(st.error())) return tl::unexpected(wrapMigrateErr(st.error(), opened->src));
  log::Line("migrate fresh: rolled back all");
  // Up from the start of the history; finding nothing to apply is accepted here too.
  if (auto up = runner.Up(); !up && !repository::IsNoChange(up.error()))
    return tl::unexpected(wrapMigrateErr(up.error(), opened->src));
  log::Line("migrate fresh: up ok");
  return {};
}

}  // namespace

Status RunMigrateUp(const std::string& migrationsFlag) {
  auto opened = openRunner(migrationsFlag);
  if (!opened) return tl::unexpected(opened.error());
  if (auto st = opened->runner->Up(); !st && !repository::IsNoChange(st.error())) return st;
  log::Line("migrate up: ok");
  return {};
}

void AddMigrate(CLI::App& root) {
  auto flag = std::make_shared<std::string>();
  auto* cmd = root.add_subcommand("migrate", "Run database migrations");
  cmd->require_subcommand(0, 1);
  cmd->add_option("--migrations", *flag, "path to migrations directory (default: auto-detect from project root)");
  // This callback also runs when a sub-command was given, hence the test before printing the help.
  cmd->callback([cmd] {
    if (cmd->get_subcommands().empty()) std::fputs(cmd->help().c_str(), stdout);
  });
  auto add = [&](const char* name, const char* help, Status (*run)(const std::string&)) {
    auto* sub = cmd->add_subcommand(name, help);
    sub->fallthrough();  // --migrations belongs to migrate but may follow the sub-command
    // Captures by value because the locals of add are gone when parsing calls this; the shared
    // flag carries the parsed --migrations. On success the exit status is left as it is.
    sub->callback([sub, flag, run] {
      if (auto st = run(*flag); !st) ReportFailure(*sub, st.error());
    });
  };
  add("up", "Apply all migrations", RunMigrateUp);
  add("down", "Rollback one migration", runMigrateDown);
  add("fresh", "Rollback all migrations then apply all (fresh database)", runMigrateFresh);
}

}  // namespace quarn::cmd
