#pragma once
// The first-run setup wizard's routes, registered in both modes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers/handler.h"
#include "config/config.h"

namespace quarn::api {

struct SetupHandler {
  std::string ConfigPath = "config/config.yaml";
  std::string MigrationsPath = "migrations";
  // The server's own storage, none in setup mode: with it, whether an administrator exists is
  // asked of the database the server runs on.
  std::shared_ptr<Storage> Repo;
  // The setup token that save-config, migrate and complete ask for in "X-Setup-Token"; empty:
  // none was issued and those routes refuse every request. Spent by a successful complete,
  // which also removes TokenFile.
  std::string Token;
  std::string TokenFile;
  // Replaces the process once an administrator is created; tests put a recorder here.
  std::function<void()> Restart;
  // Where Load looks; tests point it at their own directory and environment.
  config::LoadOptions LoadWith;

  quarn::Status Status(net::Ctx&);
  quarn::Status Defaults(net::Ctx&);
  quarn::Status GetConfig(net::Ctx&);
  quarn::Status Validate(net::Ctx&);
  quarn::Status SaveConfig(net::Ctx&);
  quarn::Status Migrate(net::Ctx&);
  quarn::Status Complete(net::Ctx&);

  std::string configPath() const;
  std::string migrationsPath() const;
  // Written by complete beside the configuration: setup stays closed even while the database
  // that holds the administrator cannot be reached.
  std::string completionMarkerPath() const;

 private:
  enum class Gate { Open, Complete, Unverifiable };
  Result<config::Config> loadConfig() const;
  // Open only when nothing says setup is done: no marker, and the configured database (or the
  // server's own) answers that it has no administrator or does not exist yet.
  Gate gate() const;
  Gate gateOfDatabase(const config::Config& cfg) const;
  bool hasConfiguration(const config::Config& cfg) const;
  bool refuseAfterSetup(net::Ctx& c);
  // True when the request was answered for a missing or wrong token; call under mu.
  bool refuseWithoutToken(net::Ctx& c);
  std::mutex mu;
};

// The wizard's helpers, open to the tests.
namespace setup {

// The text as a YAML writer encodes a one-string document, surrounding white space removed.
std::string yamlString(std::string_view s);
// Cuts an error text before its first " (" past the first character.
std::string simplifyConnErr(std::string_view s);
// Versions of the "<n>_<name>.up.sql" files in dir; other names do not count.
std::vector<int64_t> migrationVersions(const std::string& dir);
// Files whose version lies above before (any when none) and at or below after.
int64_t countAppliedMigrations(const std::string& dir, std::optional<int64_t> before, int64_t after);
// "postgres://user:password@host:port/postgres?sslmode=mode", user and password encoded as DSN does.
std::string maintenanceURL(std::string_view user, std::string_view password, std::string_view host, int64_t port,
                           std::string_view sslMode);
// CREATE DATABASE with the name as a quoted identifier.
std::string createDatabaseSQL(std::string_view name);
// A fresh setup token, written to path (created or replaced, readable by this process's user
// only).
Result<std::string> IssueSetupToken(const std::string& path);
// Replaces this process with a fresh run of its own executable, arguments and environment,
// with the signal mask and handlers a new process starts with. Returns only on failure.
quarn::Status ReExecSelf();

}  // namespace setup

}  // namespace quarn::api
