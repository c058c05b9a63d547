/*
 * Runs the first-time setup of the server over HTTP: it reports the current phase, checks a
 * proposed configuration, writes it to disk, creates and migrates the database, adds the first
 * administrator and restarts the process. The steps share no payload in memory; SaveConfig leaves
 * a YAML file, and Migrate and Complete load the configuration afresh, so they need it in place
 * first. Apart from Status, the handlers first ask gate() whether setup is still open, which it
 * decides from a marker file, the live repository or the configured database. The steps that
 * change something also take one mutex and demand the setup token. Once Complete has stored the
 * administrator, the marker keeps the gate shut even while the database is down.
 */
#include "api/handlers/setup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "api/auth/password.h"
#include "api/db_error.h"
#include "api/handlers/setup_payload.h"
#include "api/reply.h"
#include "api/storage.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"
#include "config/config.h"
#include "domain/deadline.h"
#include "email/email.h"
#include "repository/migrator.h"
#include "repository/pool.h"
#include "repository/repository.h"
#include "repository/sql.h"
#include "updater/updater.h"
#include "validate/validate.h"

namespace quarn::api {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using repository::Pool;

namespace {

// Machine-readable codes sent with the error replies: the first goes with 409 when an
// administrator or the marker exists, the second with 503 when that cannot be found out, the third
// with 401.
constexpr std::string_view kSetupComplete = "SETUP_COMPLETE";
constexpr std::string_view kSetupUnverifiable = "SETUP_UNVERIFIABLE";
constexpr std::string_view kSetupTokenRequired = "SETUP_TOKEN_REQUIRED";
constexpr std::string_view kSetupTokenHeader = "X-Setup-Token";

// libpq's own connect limit, so a silent host cannot outlast the step's limit.
std::string withConnectTimeout(std::string url, std::chrono::seconds limit) {
  // Appends to an existing query string or starts one: a URL ending in "?sslmode=disable" gains
  // "&connect_timeout=6", one without a "?" gains "?connect_timeout=6".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" + std::to_string(limit.count());
}

// A short-lived pool of one connection and one worker for a single setup request. The limit bounds
// connecting and acquiring, while ctx carries the deadline of the whole step. Callers put the
// result in a PoolGuard right after testing it, so early returns close it too.
Result<std::shared_ptr<Pool>> openPool(const domain::Context& ctx, const std::string& url, std::chrono::seconds limit) {
  repository::PoolOptions o;
  o.DSN = withConnectTimeout(url, limit);
  o.MaxConns = 1;
  o.Workers = 1;
  o.AcquireTimeout = limit;
  return Pool::Open(ctx, std::move(o));
}

// Closes the pool however the request ends.
struct PoolGuard {
  std::shared_ptr<Pool> pool;
  ~PoolGuard() {
    if (pool) pool->Close();
  }
};

// For statements that yield one row whose first column is a boolean. The text goes out without
// bound parameters, so pass constant SQL only; anything holding a value from the configuration or
// a request uses Exec with $1 instead.
Result<bool> queryBool(Pool& pool, const domain::Context& ctx, const std::string& sql) {
  return repository::Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    return repository::AsBool(repository::OneRow(repository::Exec(tx, sql))[0]);
  });
}

// Fails when the users table does not exist. gateOfDatabase and Status therefore look for the
// table first, so that an unmigrated database is not mistaken for a broken one.
Result<bool> hasAnyAdmin(Pool& pool, const domain::Context& ctx) {
  return queryBool(pool, ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE role = 'admin')");
}

Status replyOK(net::Ctx& c, int status, const ordered_json& body) { return c.SendJSON(status, body.dump()); }

Status replySetupComplete(net::Ctx& c) { return ReplyError(c, 409, "setup already complete", kSetupComplete); }

struct savedConfigProbe {
  std::string Host, Name, User;
};

// Reads the file directly instead of through loadConfig, so only what is written in it counts. A
// missing or unparsable file, or a field that is not a scalar, gives nullopt; a file without a
// database map gives a probe with empty fields. configSaved treats both as not saved.
std::optional<savedConfigProbe> loadSavedConfigProbe(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    YAML::Node db = root["database"];
    savedConfigProbe p;
    if (db && db.IsMap()) {
      if (db["host"]) p.Host = db["host"].as<std::string>();
      if (db["name"]) p.Name = db["name"].as<std::string>();
      if (db["user"]) p.User = db["user"].as<std::string>();
    }
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool configSaved(const std::optional<savedConfigProbe>& p) {
  return p && !common::TrimSpace(p->Host).empty() && !common::TrimSpace(p->Name).empty() &&
         !common::TrimSpace(p->User).empty();
}

// Same server and credentials as db, but the "postgres" database, which can be reached before the
// application's own database exists.
std::string maintenanceURLOf(const config::DatabaseConfig& db) {
  return setup::maintenanceURL(db.User, db.Password, db.Host, db.Port, db.SSLMode);
}

// ---- the nine checks ----

struct CheckResult {
  // status is "ok", "warning", "error" or "skip"; Validate lets only an "error" among its first
  // three checks block the wizard.
  std::string id, name, status, message;
};

// Tests the credentials against the maintenance database, because the application's database may
// not have been created yet. Opening and pinging share one deadline of six seconds.
CheckResult validateCheckPostgres(const setup::Payload& p) {
  CheckResult r{"postgres", "PostgreSQL", "", ""};
  auto host = p["db_host"].get<std::string>();
  auto port = p["db_port"].get<int64_t>();
  auto ctx = domain::Within(std::chrono::seconds(6));
  auto pool = openPool(ctx,
                       setup::maintenanceURL(p["db_user"].get<std::string>(), p["db_password"].get<std::string>(), host,
                                             port, p["db_ssl_mode"].get<std::string>()),
                       std::chrono::seconds(6));
  if (!pool) {
    r.status = "error";
    r.message = "Connection failed: " + setup::simplifyConnErr(pool.error().message);
    return r;
  }
  PoolGuard guard{*pool};
  if (auto st = (*pool)->Ping(ctx); !st) {
    r.status = "error";
    r.message = "Ping failed: " + setup::simplifyConnErr(st.error().message);
    return r;
  }
  r.status = "ok";
  r.message = "Connected to " + host + ":" + std::to_string(port) + " (credentials OK)";
  return r;
}

// The length is counted in bytes: 31 is refused and 32 passes.
CheckResult validateCheckJWT(const std::string& secret) {
  CheckResult r{"jwt_secret", "JWT Secret", "", ""};
  if (secret.empty()) return {r.id, r.name, "error", "JWT secret is required"};
  if (secret.size() < 32)
    return {r.id, r.name, "error", "JWT secret too short (" + std::to_string(secret.size()) + " chars); minimum 32"};
  return {r.id, r.name, "ok", "Length OK (" + std::to_string(secret.size()) + " chars)"};
}

// Host and port of "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  // The port comes back as unchecked text and the host may be empty, as in ":9087"; the caller
  // decides whether the port is a valid number.
  auto fail = [&](const char* why) { return Fail("address " + addr + ": " + why); };
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    // For "[::1]:9087" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6, "9087".
    return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  // An IPv6 address without brackets, such as "::1:9087", has its first colon at 0 and its last at
  // 3. Where the host ends would be ambiguous, so it is refused.
  if (addr.find(':') != colon) return fail("too many colons in address");
  if (addr.find_first_of("[]") != std::string::npos) return fail("unexpected bracket in address");
  return std::pair{addr.substr(0, colon), addr.substr(colon + 1)};
}

CheckResult validateCheckHTTPAddr(const std::string& addr) {
  CheckResult r{"http_addr", "HTTP Listen Address", "", ""};
  if (addr.empty()) return {r.id, r.name, "error", "http_addr is required (e.g. :9087)"};
  auto split = splitHostPort(addr);
  if (!split) return {r.id, r.name, "error", "Invalid address format " + JSONString(addr) + ": " + split.error().message};
  int64_t port = 0;
  const std::string& digits = split->second;
  // At most nine digits, so stoll cannot overflow. Text that fails this test, such as "http",
  // leaves port at 0 and is turned down by the range check below.
  bool numeric = !digits.empty() && digits.size() <= 9 &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) port = std::stoll(digits);
  if (port < 1 || port > 65535)
    return {r.id, r.name, "error", "Invalid port " + std::to_string(port) + " in " + JSONString(addr)};
  return {r.id, r.name, "ok", "Listening on " + addr};
}

// A TCP connection within limit, closed at once.
Status dialTCP(const std::string& host, int64_t port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return Fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  // Taken over only after a successful lookup, since list is not set on failure; from here each
  // return frees it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  // The clock starts once the name is resolved, and the addresses share this one deadline: if the
  // first uses up the limit, a later one has no time left to wait in.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no address";
  for (auto* a = list; a; a = a->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the waiting happens in poll,
    // where it can be bounded.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready <= 0) {
        err = ETIMEDOUT;
      } else {
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: it stores 0
        // in err for an established connection, otherwise the reason it failed.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    ::close(fd);
    if (err == 0) return {};
    last = std::string("dial tcp ") + host + ":" + service + ": " + std::strerror(err);
  }
  // Carries the failure of the last address tried, or "no address" if no socket could be opened
  // for any of them.
  return Fail(last);
}

// Mail is optional, so an empty host is skipped and an unreachable one is a warning, not an error.
// Only the TCP connection is tried; no SMTP is spoken and no login is tested.
CheckResult validateCheckSMTP(const std::string& host, int64_t port) {
  CheckResult r{"smtp", "SMTP Server", "", ""};
  if (host.empty()) return {r.id, r.name, "skip", "Not configured (optional)"};
  std::string target = host + ":" + std::to_string(port);
  if (auto st = dialTCP(host, port, std::chrono::seconds(5)); !st)
    return {r.id, r.name, "warning", "Cannot reach " + target + ": " + setup::simplifyConnErr(st.error().message)};
  return {r.id, r.name, "ok", "Reachable at " + target};
}

// Looks only at whether the path exists and is not a directory; the content is not opened. stat
// follows symbolic links, so a link to a file passes.
CheckResult validateCheckPath(std::string id, std::string name, const std::string& path) {
  if (path.empty()) return {id, name, "skip", "Not configured (optional)"};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {id, name, "warning", "Path not found: " + path};
  if (S_ISDIR(st.st_mode)) return {id, name, "warning", path + " is a directory, expected a file"};
  return {id, name, "ok", path};
}

ordered_json checkJSON(const CheckResult& r) {
  return ordered_json{{"id", r.id}, {"name", r.name}, {"status", r.status}, {"message", r.message}};
}

// The body of Complete. The rules run after the email has been normalized and the name trimmed, so
// a name made of blanks fails "required".
struct completeSetupRequest {
  std::string Email;
  std::string Name;
  std::string Password;
  static const validate::Schema<completeSetupRequest>& ValidationSchema() {
    static const auto schema = validate::Schema<completeSetupRequest>()
                                   .Field("Email", &completeSetupRequest::Email, "required,email")
                                   .Field("Name", &completeSetupRequest::Name, "required")
                                   .Field("Password", &completeSetupRequest::Password, "required,min=8");
    return schema;
  }
};

// The default restart: after the reply has gone out, this process runs its image anew.
void restartSoon() {
  // Runs on a detached thread so that the handler can return and its reply leave during the 1.5
  // seconds. _Exit ends the process without running static destructors, which other threads may
  // still depend on.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::error_code ec;
    (void)fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      log::Printf("[setup] restart: cannot resolve executable: {}", ec.message());
      std::_Exit(0);
    }
    log::Line("[setup] restarting server after setup completion");
    // A successful exec replaces the process and does not come back, so reaching the next line
    // means failure and st is read as an error without a test.
    auto st = setup::ReExecSelf();
    log::Printf("[setup] restart: re-exec failed: {}; exiting instead", st.error().message);
    std::_Exit(0);
  }).detach();
}

// The directory of path, made (0755, with its parents) when missing; an existing one keeps its
// rights: narrowing or widening them is the operator's call.
Status ensureParentDir(const std::string& path) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent, meaning the working directory, and needs nothing made.
  if (parent.empty() || fs::is_directory(parent, ec)) return {};
  fs::create_directories(parent, ec);
  // create_directories is subject to the umask; setting the mode explicitly gives the innermost
  // directory exactly 0755.
  if (!ec) fs::permissions(parent, fs::perms(0755), ec);
  if (ec) return Fail("create " + parent.string() + ": " + ec.message());
  return {};
}

// Creates or replaces a file readable by this process's user only. A file that existed keeps
// its mode through O_TRUNC, so it is narrowed too.
Status writePrivateFile(const std::string& path, std::string_view content, bool followLinks) {
  // O_NOFOLLOW makes open fail when the last component of the path is a symbolic link. SaveConfig
  // passes followLinks as true, so a linked config.yaml is written through to its target; the
  // marker and the token file refuse links.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW), 0600);
  if (fd < 0) return Fail(std::string("open: ") + std::strerror(errno));
  // Comes before the first write, so no content ever sits in a file that still has wider rights.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the data, so off advances by what was accepted. An interrupted
  // call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
  for (size_t off = 0; ok && off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Forces the data to disk before success is reported. Complete relies on this when it writes the
  // marker ahead of its commit.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) return Fail(std::string("close: ") + std::strerror(errno));
  if (!ok) return Fail(std::string("write: ") + std::strerror(err));
  return {};
}

// The file is empty because gate() asks only whether it exists.
Status writeCompletionMarker(const std::string& path) {
  if (auto st = ensureParentDir(path); !st) return st;
  return writePrivateFile(path, "", false);
}

}  // namespace

// A blank setting falls back to config/config.yaml, relative to the working directory.
std::string SetupHandler::configPath() const {
  auto p = common::TrimSpace(ConfigPath);
  return p.empty() ? (fs::path("config") / "config.yaml").string() : std::string(p);
}

std::string SetupHandler::migrationsPath() const {
  auto p = common::TrimSpace(MigrationsPath);
  return p.empty() ? std::string("migrations") : std::string(p);
}

// Sits beside the configuration file: config/config.yaml gives config/.setup-complete. Changing
// the configuration path therefore also changes where gate() looks for the marker.
std::string SetupHandler::completionMarkerPath() const {
  return (fs::path(configPath()).parent_path() / ".setup-complete").string();
}

// Loads anew on each call, so Migrate and Complete see what SaveConfig has just written without a
// restart.
Result<config::Config> SetupHandler::loadConfig() const { return config::Load(LoadWith); }

// True when a file was loaded or one of the database variables is set to something non-empty.
// gate() opens setup without asking a database only when this is false, so a new way of
// configuring the database has to be recognised here as well.
bool SetupHandler::hasConfiguration(const config::Config& cfg) const {
  if (!cfg.File.empty()) return true;
  auto getenv = LoadWith.Getenv ? LoadWith.Getenv : [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  for (const char* name : {"QUARN_DATABASE_HOST", "QUARN_DATABASE_PORT", "QUARN_DATABASE_NAME", "QUARN_DATABASE_USER",
                           "QUARN_DATABASE_PASSWORD", "QUARN_DATABASE_SSLMODE"}) {
    if (auto v = getenv(name); v && !v->empty()) return true;
  }
  return false;
}

// Complete and Open are given only on a definite answer from PostgreSQL; any failed query ends in
// Unverifiable, which keeps setup closed. Both connection attempts draw on the same five seconds.
SetupHandler::Gate SetupHandler::gateOfDatabase(const config::Config& cfg) const {
  auto ctx = domain::Within(std::chrono::seconds(5));
  if (auto pool = openPool(ctx, cfg.Database.DSN(), std::chrono::seconds(5)); pool) {
    PoolGuard guard{*pool};
    auto users = queryBool(**pool, ctx, "SELECT to_regclass('public.users') IS NOT NULL");
    if (!users) return Gate::Unverifiable;
    // Without a users table the migrations have not run, so there can be no administrator yet.
    if (!*users) return Gate::Open;
    auto admin = hasAnyAdmin(**pool, ctx);
    if (!admin) return Gate::Unverifiable;
    return *admin ? Gate::Complete : Gate::Open;
  }
  // A database that does not exist yet holds no administrator; one that exists but does not
  // let us in may.
  auto maintenance = openPool(ctx, maintenanceURLOf(cfg.Database), std::chrono::seconds(5));
  if (!maintenance) return Gate::Unverifiable;
  PoolGuard guard{*maintenance};
  auto exists = repository::Query(**maintenance, ctx, [&](pqxx::transaction_base& tx) {
    return repository::AsBool(repository::OneRow(repository::Exec(
        tx, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname=$1)", cfg.Database.Name))[0]);
  });
  // Reached after the application's database refused the connection. If it is listed, it may hold
  // an administrator; only a definite "not there" opens setup.
  if (!exists || *exists) return Gate::Unverifiable;
  return Gate::Open;
}

// Asks the cheapest and firmest evidence first: the marker needs no database, then a repository
// that is already open, and only then the configuration with a connection of its own. The first
// source that applies decides, and later ones are not consulted.
SetupHandler::Gate SetupHandler::gate() const {
  std::error_code ec;
  if (fs::exists(completionMarkerPath(), ec)) return Gate::Complete;
  if (Repo && Repo->Repo) {
    auto admin = Repo->Repo->User.HasAnyAdmin(domain::Within(std::chrono::seconds(5)));
    if (!admin) return Gate::Unverifiable;
    return *admin ? Gate::Complete : Gate::Open;
  }
  // Only a server without any configuration may be set up blind: one that has a configuration
  // may have an administrator in a database that is merely down.
  auto cfg = loadConfig();
  if (!cfg) return Gate::Unverifiable;
  if (!hasConfiguration(*cfg)) return Gate::Open;
  return gateOfDatabase(*cfg);
}

// True when the request was answered because setup is over, or may be.
bool SetupHandler::refuseAfterSetup(net::Ctx& c) {
  switch (gate()) {
    case Gate::Open:
      return false;
    case Gate::Complete:
      (void)replySetupComplete(c);
      return true;
    case Gate::Unverifiable:
      (void)ReplyError(c, 503, "setup is closed while the configured database cannot be checked",
                       kSetupUnverifiable);
      return true;
  }
  // Reached only for a value outside the enumeration; it counts as closed.
  return true;
}

// True when the 401 has been sent and the handler must stop. An empty Token matches nothing, so
// clearing it in Complete shuts these steps. The lengths are compared first because CRYPTO_memcmp
// reads the same number of bytes from both sides; its running time does not depend on where they
// differ.
bool SetupHandler::refuseWithoutToken(net::Ctx& c) {
  std::string_view given = c.Header(kSetupTokenHeader);
  bool ok = !Token.empty() && given.size() == Token.size() &&
            CRYPTO_memcmp(given.data(), Token.data(), Token.size()) == 0;
  if (ok) return false;
  (void)ReplyError(c, 401, "setup token required (see the server's log or its setup-token file)",
                   kSetupTokenRequired);
  return true;
}

// Not gated, so it still answers once setup is over. It walks the phases in order and stops at the
// first one unfinished: "config" until the file names host, database and user, "migrate" until the
// users table can be seen, "admin" until an administrator is found, then "done". Failures are
// reported as a phase with status 200, not as an error.
quarn::Status SetupHandler::Status(net::Ctx& c) {
  auto answer = [&](const char* phase) {
    bool done = std::string_view(phase) == "done";
    return replyOK(c, 200, ordered_json{{"needs_setup", !done}, {"phase", phase}});
  };
  if (!configSaved(loadSavedConfigProbe(configPath()))) return answer("config");
  auto cfg = loadConfig();
  if (!cfg) {
    log::Printf("[SETUP] load config for status: {}", cfg.error().message);
    return answer("migrate");
  }
  auto ctx = domain::Within(std::chrono::seconds(5));
  auto pool = openPool(ctx, cfg->Database.DSN(), std::chrono::seconds(5));
  if (!pool) return answer("migrate");
  PoolGuard guard{*pool};
  if (!(*pool)->Ping(ctx)) return answer("migrate");
  auto users = queryBool(**pool, ctx, "SELECT to_regclass('public.users') IS NOT NULL");
  if (!users || !*users) return answer("migrate");
  auto admin = hasAnyAdmin(**pool, ctx);
  return answer(admin && *admin ? "done" : "admin");
}

quarn::Status SetupHandler::Defaults(net::Ctx& c) {
  if (refuseAfterSetup(c)) return {};
  auto p = setup::DefaultPayload();
  if (!p) return ReplyError(c, 500, "failed to generate defaults");
  return replyOK(c, 200, *p);
}

quarn::Status SetupHandler::GetConfig(net::Ctx& c) {
  if (refuseAfterSetup(c)) return {};
  auto cfg = loadConfig();
  if (!cfg) return ReplyError(c, 404, "config not found");
  return replyOK(c, 200, setup::PayloadFromConfig(*cfg));
}

// Replies 200 even when checks fail; the verdict is in can_proceed. The checks read each field
// with a fixed type, so they work on the normalized payload, not on the raw body.
quarn::Status SetupHandler::Validate(net::Ctx& c) {
  if (refuseAfterSetup(c)) return {};
  auto decoded = setup::DecodePayload(c.Body());
  if (!decoded) return ReplyError(c, 400, "invalid body");
  auto p = setup::normalized(std::move(*decoded));
  std::vector<CheckResult> checks;
  checks.push_back(validateCheckPostgres(p));
  checks.push_back(validateCheckJWT(p["jwt_secret"].get<std::string>()));
  checks.push_back(validateCheckHTTPAddr(p["http_addr"].get<std::string>()));
  checks.push_back(validateCheckSMTP(p["smtp_host"].get<std::string>(), p["smtp_port"].get<int64_t>()));
  checks.push_back(validateCheckPath("bot_ua_file", "Bot UA Blocklist", p["bot_ua_bad_bot_file"].get<std::string>()));
  checks.push_back(validateCheckPath("bot_ja3_file", "JA3 Blocklist", p["bot_ja3_blacklist_file"].get<std::string>()));
  checks.push_back(validateCheckPath("geo_country_db", "GeoIP Country DB", p["geo_country_db_path"].get<std::string>()));
  checks.push_back(validateCheckPath("geo_city_db", "GeoIP City DB", p["geo_city_db_path"].get<std::string>()));
  checks.push_back(validateCheckPath("geo_asn_db", "GeoIP ASN DB", p["geo_asn_db_path"].get<std::string>()));
  bool canProceed = true;
  ordered_json list = ordered_json::array();
  for (size_t i = 0; i < checks.size(); i++) {
    // The first three entries are PostgreSQL, the JWT secret and the listen address, the ones that
    // cannot be done without. The rule goes by position, so a check added ahead of them changes
    // which errors block.
    if (i < 3 && checks[i].status == "error") canProceed = false;
    list.push_back(checkJSON(checks[i]));
  }
  return replyOK(c, 200, ordered_json{{"checks", list}, {"can_proceed", canProceed}});
}

quarn::Status SetupHandler::SaveConfig(net::Ctx& c) {
  // Taken before the gate is asked, here and in Migrate and Complete. Otherwise two requests could
  // both find setup open and then both act; this way the second sees what the first has done.
  std::lock_guard lock(mu);
  if (refuseAfterSetup(c) || refuseWithoutToken(c)) return {};
  auto decoded = setup::DecodePayload(c.Body());
  if (!decoded) return ReplyError(c, 400, "invalid body");
  auto p = setup::normalized(std::move(*decoded));
  // Checked here regardless of Validate, since nothing obliges a client to have called that first.
  if (auto bad = setup::validateConfigPayload(p)) return ReplyError(c, 400, *bad);
  std::string path = configPath();
  if (!ensureParentDir(path)) return ReplyError(c, 500, "failed to create config directory");
  if (!writePrivateFile(path, setup::ConfigYAML(p), true)) return ReplyError(c, 500, "failed to write config");
  return replyOK(c, 200, ordered_json{{"ok", true}});
}

quarn::Status SetupHandler::Migrate(net::Ctx& c) {
  std::lock_guard lock(mu);
  if (refuseAfterSetup(c) || refuseWithoutToken(c)) return {};
  auto cfg = loadConfig();
  if (!cfg) return ReplyError(c, 400, "failed to load config");
  {
    // This scope closes the maintenance connection before the migrator opens its own to the
    // application's database.
    auto ctx = domain::Within(std::chrono::seconds(8));
    auto pool = openPool(ctx, maintenanceURLOf(cfg->Database), std::chrono::seconds(8));
    if (!pool) return ReplyError(c, 500, "cannot connect to postgres: " + pool.error().message);
    PoolGuard guard{*pool};
    const std::string& name = cfg->Database.Name;
    auto exists = repository::Query(**pool, ctx, [&](pqxx::transaction_base& tx) {
      return repository::AsBool(
          repository::OneRow(repository::Exec(tx, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname=$1)", name))[0]);
    });
    if (!exists) return ReplyError(c, 500, "cannot query pg_database: " + exists.error().message);
    if (!*exists) {
      // PostgreSQL refuses CREATE DATABASE inside a transaction block and takes no bound parameter
      // for the name, hence Statement with a quoted identifier in the text.
      if (auto st = repository::Statement(**pool, ctx, setup::createDatabaseSQL(name)); !st)
        return ReplyError(c, 500,
                          "database " + JSONString(name) + " not found and could not be created: " + st.error().message);
      log::Printf("[SETUP] created database {}", JSONString(name));
    }
  }
  std::error_code ec;
  fs::path dir = fs::absolute(migrationsPath(), ec);
  if (ec) return ReplyError(c, 500, "failed to resolve migrations path");
  auto runner = repository::Migrator::Open("file://" + dir.string(), cfg->Database.DSN());
  if (!runner) return ReplyError(c, 500, "failed to initialize migrations");
  // Empty when no version is recorded yet. A dirty state is turned into an error, so it stops the
  // request both before and after Up.
  auto versionOf = [&]() -> Result<std::optional<uint64_t>> {
    auto v = (*runner)->Version();
    if (!v) return tl::unexpected(v.error());
    if (v->Dirty)
      return Fail("database is in a dirty migration state at version " + std::to_string(v->Version.value_or(0)));
    return v->Version;
  };
  auto before = versionOf();
  if (!before) return ReplyError(c, 500, before.error().message);
  auto up = (*runner)->Up();
  // Having nothing to apply arrives as an error from Up but is a success here, reported as 0
  // migrations. That makes repeating this step harmless.
  bool noChange = !up && repository::IsNoChange(up.error());
  if (!up && !noChange) return ReplyError(c, 500, up.error().message);
  auto after = versionOf();
  if (!after) return ReplyError(c, 500, after.error().message);
  int64_t applied = 0;
  if (!noChange && *after) {
    std::optional<int64_t> from;
    if (*before) from = static_cast<int64_t>(**before);
    applied = setup::countAppliedMigrations(dir.string(), from, static_cast<int64_t>(**after));
  }
  return replyOK(c, 200, ordered_json{{"ok", true}, {"postgres", "applied " + std::to_string(applied) + " migrations"}});
}

quarn::Status SetupHandler::Complete(net::Ctx& c) {
  std::lock_guard lock(mu);
  if (refuseAfterSetup(c) || refuseWithoutToken(c)) return {};
  // With exceptions off, malformed JSON gives a discarded value that is not an object, so it ends
  // in the same 400 as a body of the wrong shape.
  ordered_json in = ordered_json::parse(c.Body(), nullptr, false);
  completeSetupRequest req;
  bool decoded = in.is_object();
  for (auto [key, field] : {std::pair{"email", &req.Email}, {"name", &req.Name}, {"password", &req.Password}}) {
    if (!decoded) break;
    auto it = in.find(key);
    // A missing or null key leaves the field empty for the validation below to name; a value of
    // another type makes the whole body invalid.
    if (it == in.end() || it->is_null()) continue;
    if (!it->is_string()) decoded = false;
    else *field = it->get<std::string>();
  }
  if (!decoded) return ReplyError(c, 400, "invalid body");
  req.Email = email::NormalizeEmail(req.Email);
  req.Name = std::string(common::TrimSpace(req.Name));
  if (auto st = validate::Struct(req); !st) return ReplyError(c, 400, st.error().message);
  auto cfg = loadConfig();
  if (!cfg) return ReplyError(c, 400, "failed to load config");
  auto ctx = domain::Within(std::chrono::seconds(15));
  auto pool = openPool(ctx, cfg->Database.DSN(), std::chrono::seconds(15));
  if (!pool) return ReplyError(c, 503, "failed to connect to database");
  PoolGuard guard{*pool};
  if (!(*pool)->Ping(ctx)) return ReplyError(c, 503, "failed to connect to database");
  // gate() may have answered from the marker or the open repository. This asks the very database
  // that the row will go into.
  auto admin = hasAnyAdmin(**pool, ctx);
  if (!admin) return ReplyDBError(c, admin.error(), "user");
  if (*admin) return replySetupComplete(c);
  auto hash = HashPassword(req.Password);
  if (!hash) return ReplyError(c, 500, "failed to hash password", "INTERNAL_ERROR");
  // The marker is written before the administrator's row commits: setup is never complete
  // without it, or the wizard would open again whenever that database is away.
  std::string marker = completionMarkerPath();
  // Set inside the transaction so that the code after it can tell a marker that could not be
  // written from a database error.
  std::optional<std::string> markerFailure;
  // The insert runs first, so a duplicate email fails before any marker is written. The marker
  // follows while the transaction is still open, and the throw rolls the row back if the file
  // cannot be written.
  auto id = repository::Query(
      **pool, ctx,
      [&](pqxx::transaction_base& tx) {
        auto row = repository::OneRow(repository::Exec(
            tx,
            "INSERT INTO users (id, email, password_hash, name, role) VALUES (gen_random_uuid(), $1, $2, $3, 'admin') "
            "RETURNING id",
            req.Email, *hash, req.Name));
        if (auto st = writeCompletionMarker(marker); !st) {
          markerFailure = st.error().message;
          throw std::runtime_error("write completion marker");
        }
        return repository::AsText(row[0]);
      },
      Pool::Mode::Transaction);
  if (!id) {
    if (markerFailure) {
      log::Printf("[SETUP] write completion marker {}: {}", marker, *markerFailure);
      return ReplyError(c, 500, "failed to record setup completion", "INTERNAL_ERROR");
    }
    // A marker left behind here would make gate() answer Complete with no administrator in the
    // database, and setup could not be tried again.
    std::error_code ec;
    fs::remove(marker, ec);  // the row did not commit
    // 23505 is PostgreSQL's code for a unique violation.
    if (id.error().code == "23505") return ReplyError(c, 409, "email already registered", "CONFLICT");
    return ReplyDBError(c, id.error(), "user");
  }
  // Cleared only after the commit; a failed attempt can be repeated with the same token.
  Token.clear();
  if (!TokenFile.empty()) {
    std::error_code ec;
    fs::remove(TokenFile, ec);
  }
  // Runs before the reply is sent, so a Restart supplied from outside has to return and do its
  // work later, as restartSoon does with its delay.
  if (Restart) Restart();
  else restartSoon();
  return replyOK(c, 201, ordered_json{{"ok", true}, {"user_id", *id}});
}

namespace setup {

// Cuts the text at the first " (": "connection refused (host db)" becomes "connection refused". A
// match at position 0 is ignored, as it would leave an empty message.
std::string simplifyConnErr(std::string_view s) {
  auto at = s.find(" (");
  if (at != std::string_view::npos && at > 0) return std::string(s.substr(0, at));
  return std::string(s);
}

// Takes the number before the first underscore of each .up.sql file: "0003_users.up.sql" gives 3.
// Other names are passed over, and a directory that cannot be read yields an empty list. The order
// is that of the directory, not sorted.
std::vector<int64_t> migrationVersions(const std::string& dir) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".up.sql")) continue;
    auto us = name.find('_');
    // Eighteen digits fit in an int64_t whatever they are, so the stoll below cannot overflow.
    if (us == std::string::npos || us == 0 || us > 18) continue;
    std::string digits = name.substr(0, us);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoll(digits));
  }
  return out;
}

// Counts the files with a version above before and up to after. With files 1 to 6, going from 3 to
// 5 gives 2 (versions 4 and 5); with no earlier version, reaching 5 gives 5.
int64_t countAppliedMigrations(const std::string& dir, std::optional<int64_t> before, int64_t after) {
  int64_t n = 0;
  for (int64_t v : migrationVersions(dir))
    if ((!before || v > *before) && v <= after) n++;
  return n;
}

// Built through DatabaseConfig::DSN, so the user, password and other parts are rendered just as
// they are for the application's own connection.
std::string maintenanceURL(std::string_view user, std::string_view password, std::string_view host, int64_t port,
                           std::string_view sslMode) {
  config::DatabaseConfig db;
  db.User = user;
  db.Password = password;
  db.Host = host;
  db.Port = port;
  db.Name = "postgres";
  db.SSLMode = sslMode;
  return db.DSN();
}

// Doubles each quote inside the name, which keeps it a single identifier: a"b becomes "a""b".
std::string createDatabaseSQL(std::string_view name) {
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return "CREATE DATABASE " + quoted + "\"";
}

quarn::Status ReExecSelf() { return updater::ExecImage("/proc/self/exe"); }

// 32 random bytes become 64 hexadecimal characters. The file ends with a newline but the returned
// token does not, and refuseWithoutToken compares exact lengths, so the header must carry the 64
// characters alone. Issuing again overwrites the file's previous token.
Result<std::string> IssueSetupToken(const std::string& path) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("issue setup token: no randomness");
  std::string token = common::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (auto st = writePrivateFile(path, token + "\n", false); !st) return Fail(st.error().Wrap("write " + path));
  return token;
}

}  // namespace setup

}  // namespace quarn::api
