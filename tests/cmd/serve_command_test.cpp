// `quarn serve` as a process: setup mode when the database is down, a listener that cannot bind,
// and two first starts racing to make the agent CA.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "cmd/cmd_fixture.h"
#include "support/raw_http.h"

namespace quarn::cmd {
namespace {

using quarn::testing::PgDatabase;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WaitUntil;
using quarn::testing::WriteFile;
namespace fs = std::filesystem;

// A serve process whose output goes to a file.
struct Server {
  // Stays -1 while no child is owned. stop() and the destructor test it before they signal, since
  // kill() with -1 would reach every process this user may signal.
  pid_t pid = -1;
  // Named after the server, so two of them can share one directory without mixing output, and
  // still readable once the process has ended.
  fs::path log;
  // env and flags go into the shell line unquoted, so the shell splits them at blanks: several
  // NAME=value pairs fit in one env string, but no single value may hold a blank.
  Server(const fs::path& dir, const std::string& env, const std::string& name, const std::string& flags = "")
      : log(dir / (name + ".log")) {
    // Each exec replaces the process before it, shell by env and env by the binary, so pid is the
    // server itself. With a shell left in between, signals and the /proc lookups would hit the
    // wrong process. The cd lets the server find relative paths inside the test's directory.
    pid = quarn::testing::Spawn({"sh", "-c",
                                 "cd '" + dir.string() + "' && exec env QUARN_JWT_SECRET=serve-test-0123456789abcdef " +
                                     env + " " + QuarnBinary() + " serve " + flags + " > '" + log.string() + "' 2>&1"});
  }
  // Reads the whole log afresh on each call, which is what lets a WaitUntil around said() see
  // lines written since the last look.
  std::string out() const { return ReadFile(log); }
  // A plain substring search: a text given without its "\n" also matches in the middle of a longer
  // line.
  bool said(const std::string& line) const { return out().find(line) != std::string::npos; }
  // SIGTERM (when still running) and the exit status; -1 when it did not exit normally.
  int stop(bool signal = true) {
    // A second stop() has no child left to wait for and answers -1.
    if (pid < 0) return -1;
    // Without the signal the call just waits, with no time limit, so the server has to end by
    // itself.
    if (signal) ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child is reaped and its number may be given to another process, so forget it before the
    // destructor could send SIGKILL there.
    pid = -1;
    // Death by a signal also gives -1, which keeps a crash apart from an exit with status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A failed ASSERT returns from the test early with the server still running. SIGKILL cannot be
  // caught, and the wait after it leaves no zombie behind.
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Descriptors of a process that an exec would hand to the next image (no O_CLOEXEC), by number,
// with what they refer to.
std::map<int, std::string> inheritableDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The error_code forms keep the walk from throwing when the process or a descriptor disappears
  // under it; a process that is gone yields an empty map.
  for (fs::directory_iterator it(proc / "fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream info(it->path());
    std::string key, flags;
    // fdinfo holds pairs such as "pos: 0" and "flags: 02000002". The loop stops at the flags pair
    // or at the end of the file, and the test after it tells the two apart.
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    // The flags are printed in octal, hence base 8. 02000002 has the 02000000 bit set, O_CLOEXEC
    // on common Linux targets, so that descriptor is skipped; 02 alone would be reported.
    if (std::stoul(flags, nullptr, 8) & O_CLOEXEC) continue;
    std::error_code lec;
    // When the link cannot be read the target is empty but the number is still recorded, because
    // callers decide by number.
    out[std::stoi(it->path().filename().string())] = fs::read_symlink(proc / "fd" / it->path().filename(), lec).string();
  }
  return out;
}

// Looks at the running server from outside through /proc, at a moment when it holds a listener, an
// accepted connection and a database connection together.
TEST(ServeCommand, NoDescriptorSurvivesAnExec) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_cloexec", PgDatabase::Schema::Migrated);
  TempDir dir{"serve-cloexec"};
  WriteDatabaseConfig(dir.path(), db->DSN());
  uint16_t http = FreePort();
  // what this test process itself leaves inheritable reaches the server unchanged; not its doing
  auto inherited = inheritableDescriptors(::getpid());
  Server s(dir.path(), "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http), "serve");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening"); })) << s.out();
  // an accepted connection held open next to the listener and the database pool
  quarn::testing::RawConn kept(http);
  ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer proves that the server has accepted the connection; a successful connect
  // alone could still be waiting in the kernel's backlog. The object then keeps it open to the end
  // of the test.
  ASSERT_NE(kept.Read(std::chrono::milliseconds(500)).find("HTTP/1.1 200"), std::string::npos);

  // Guards the leak check against passing for nothing: with no sockets open there would be none to
  // find inheritable.
  size_t sockets = 0;
  std::error_code ec;
  // read_symlink shares ec with the loop condition, but increment sets it anew before the
  // condition is tested, so a descriptor closed meanwhile does not cut the count short.
  for (fs::directory_iterator it("/proc/" + std::to_string(s.pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    if (fs::read_symlink(it->path(), ec).string().starts_with("socket:")) ++sockets;
  EXPECT_GE(sockets, 3u) << "listener, accepted connection and database connection expected";
  std::string leaks;
  // 0 to 2 are the standard streams, which are meant to be passed on. The rest is compared with
  // the test's own set by number, and each leak is listed with its target so that a failure names
  // the descriptor.
  for (const auto& [fd, target] : inheritableDescriptors(s.pid))
    if (fd > 2 && !inherited.contains(fd)) leaks += std::to_string(fd) + " -> " + target + "\n";
  EXPECT_EQ(leaks, "");
  EXPECT_EQ(s.stop(), 0) << s.out();
}

// The configured database port comes from FreePort and nothing is started on it, so connecting
// fails and the server has to come up without storage.
TEST(ServeCommand, WithoutADatabaseItServesSetupModeUntilSignalled) {
  TempDir dir{"serve-setup"};
  uint16_t http = FreePort();
  WriteFile(dir.path() / "config.yaml", "database:\n  host: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                                            "\n  name: none\n  user: none\n  password: none\n");
  Server s(dir.path(),
           "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http) +
               " QUARN_CRS_DIR=/old/crs QUARN_GEOIP_DB_PATH=/old.mmdb QUARN_GEO_COUNTRY_DB_PATH=/new.mmdb",
           "serve");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening on 127.0.0.1:" + std::to_string(http)); })) << s.out();
  // warned in setup mode too, and only while the current name is unset
  EXPECT_TRUE(s.said("deprecated env QUARN_CRS_DIR is in use; please migrate to QUARN_CRS_DEFAULT_DIR\n")) << s.out();
  // Here the old name and the current one, QUARN_GEO_COUNTRY_DB_PATH, are both set, unlike the CRS
  // pair above, so no warning is due.
  EXPECT_FALSE(s.said("deprecated env QUARN_GEOIP_DB_PATH")) << s.out();
  EXPECT_FALSE(s.said("GeoIP")) << s.out();  // no GeoIP databases in setup mode
  // The reason between the parentheses is left out of the comparison; the text before it and the
  // text after it are checked separately.
  EXPECT_TRUE(s.said("[SETUP] database not available (")) << s.out();
  EXPECT_TRUE(s.said(") \u2014 starting in setup mode\n")) << s.out();
  // Polled rather than read once, because this line may be written after the listening line that
  // ended the first wait.
  EXPECT_TRUE(WaitUntil([&] {
    return s.said("[SETUP] setup mode: the first-run setup waits at http://127.0.0.1:" + std::to_string(http) +
                  "/api/setup/status\n");
  })) << s.out();
  // curl appends a blank and the status code to the body, so one comparison covers both.
  auto r = RunCommand("curl -s -o - -w ' %{http_code}' http://127.0.0.1:" + std::to_string(http) + "/api/projects");
  EXPECT_EQ(r.output, R"({"error":"setup_required","redirect":"/setup"} 503)");
  EXPECT_EQ(s.stop(), 0) << s.out();
  // Looked up after stop() has reaped the process, when the log can no longer grow.
  EXPECT_TRUE(s.said("shutdown signal received, stopping services\n")) << s.out();
}

// A clean stop exits with 0; this one must give 1, because a connection is still busy when the
// time for draining runs out.
TEST(ServeCommand, ARequestStillOpenAfterTheDrainFailsTheStop) {
  TempDir dir{"serve-drain"};
  uint16_t http = FreePort();
  WriteFile(dir.path() / "config.yaml", "database:\n  host: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                                            "\n  name: none\n  user: none\n  password: none\n");
  Server s(dir.path(), "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http), "serve");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening"); })) << s.out();
  // after one answer, half a request: in flight until the read limit, longer than the drain
  quarn::testing::RawConn half(http);
  // A complete exchange first, so the connection is known to be accepted and served before the
  // partial request goes out on it.
  ASSERT_TRUE(half.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(half.Read(std::chrono::milliseconds(500)).find("HTTP/1.1 200"), std::string::npos);
  // The blank line that ends the headers is missing, so the server goes on waiting for the rest of
  // this request.
  ASSERT_TRUE(half.Send("GET /health HTTP/1.1\r\n"));
  // stop() blocks in waitpid for as long as the drain lasts. The status is 1 and not -1: the
  // process gives up in order and is not killed.
  EXPECT_EQ(s.stop(), 1) << s.out();
  EXPECT_TRUE(s.said("shutdown signal received, stopping services\n")) << s.out();
  // The one connection counted is `half`, the only client this test opens.
  EXPECT_TRUE(s.said("Error: http shutdown: deadline exceeded with 1 connection(s) still open\n")) << s.out();
}

TEST(ServeCommand, AnAddressInUseEndsWithHttpListen) {
  TempDir dir{"serve-busy"};
  uint16_t port = 0;
  // Fills in port with the number it listens on. The descriptor has to stay open until the server
  // has exited, or the address would be free again.
  int busy = quarn::testing::ListenLoopback(port);
  ASSERT_GE(busy, 0);
  WriteFile(dir.path() / "config.yaml", "database:\n  host: 127.0.0.1\n  port: " + std::to_string(FreePort()) +
                                            "\n  name: none\n  user: none\n  password: none\n");
  Server s(dir.path(), "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(port), "serve");
  // No signal is sent, so the status can only come from the failed start and not from a shutdown.
  EXPECT_EQ(s.stop(false), 1);
  ::close(busy);
  // Only the prefix is compared; the system's error text follows it.
  EXPECT_TRUE(s.said("Error: http listen: ")) << s.out();
  EXPECT_TRUE(s.said("Start API server")) << s.out();  // the usage follows
  EXPECT_FALSE(s.said("shutdown signal received")) << s.out();
}

// Starts two servers on one migrated but otherwise fresh database and one directory, then checks
// the CA they share and, along the way, which GeoIP files each of them picks up.
TEST(ServeCommand, TwoFirstStartsLeaveOneCA) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_ca", PgDatabase::Schema::Migrated);
  TempDir dir{"serve-ca"};
  WriteDatabaseConfig(dir.path(), db->DSN());
  // city and ASN searched for; the country database at its configured (default) path
  WriteFile(dir.path() / "config.yaml",
            ReadFile(dir.path() / "config.yaml") + "geo:\n  city_db_path: \"\"\n  asn_db_path: \"\"\n");
  // The HTTP port must be known to the test and differ between the servers. The agent port may be
  // 0, which lets the kernel choose, so the two never collide there.
  auto env = [](uint16_t port) {
    return "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(port) + " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:0";
  };
  // Lies below the directory the servers change into, so their relative security-data path leads
  // here.
  fs::path geoip = dir.path() / "security-data" / "geoip";
  fs::path mmdb = fs::path(QUARN_BINARY_DIR) / "tests" / "geo" / "mmdb";
  // Two directories match the city prefix and only "-2" gets a database, so the search must look
  // inside a candidate before settling on it.
  fs::create_directories(geoip / "GeoLite2-City-2");
  fs::create_directories(geoip / "GeoLite2-City-1");  // no database inside: passed over
  fs::copy_file(mmdb / "city-v4.mmdb", geoip / "GeoLite2-City-2" / "GeoLite2-City.mmdb");
  fs::copy_file(mmdb / "country-v4.mmdb", geoip / "country.mmdb");
  WriteFile(geoip / "GeoLite2-ASN-file", "");  // a file with the prefix is no candidate
  // both read the CA key file beside the same configuration
  Server a(dir.path(), env(FreePort()), "a");
  // Started without waiting for the first, so that the two start-ups overlap and both may find no
  // CA yet.
  Server b(dir.path(), env(FreePort()), "b");
  ASSERT_TRUE(WaitUntil([&] { return a.said("HTTP API listening") && b.said("HTTP API listening"); }))
      << a.out() << b.out();
  EXPECT_EQ(a.stop(), 0) << a.out();
  EXPECT_EQ(b.stop(), 0) << b.out();
  // The loser of the race must take over the winner's row; a second row would mean that each had
  // made its own CA.
  EXPECT_EQ(db->Psql("SELECT count(*) FROM agent_grpc_ca"), "1");
  // exactly one of the two made the CA; both made a server certificate from it
  EXPECT_NE(a.said("agent gRPC: CA generated (id="), b.said("agent gRPC: CA generated (id=")) << a.out() << b.out();
  for (const Server* s : {&a, &b}) {
    EXPECT_FALSE(s->said("gRPC disabled")) << s->out();
    // The log repeats the configured address, so the port shows as 0 and not as the one the kernel
    // chose.
    EXPECT_TRUE(s->said("agent gRPC mTLS listening on 127.0.0.1:0\n")) << s->out();
    EXPECT_FALSE(s->said("agent gRPC server error")) << s->out();
    // The country path is logged relative, as configured by default, whereas the city file found
    // by the search is logged with its full path.
    EXPECT_TRUE(s->said("GeoIP country lookup: security-data/geoip/country.mmdb\n")) << s->out();
    EXPECT_TRUE(s->said("Geo map: city/lat/lon from " + (geoip / "GeoLite2-City-2" / "GeoLite2-City.mmdb").string()))
        << s->out();
    // No ASN database is configured and the only entry with that prefix is a plain file, so the
    // ISP source must not be announced.
    EXPECT_FALSE(s->said("Geo map: ISP")) << s->out();
  }
}

// Begins with an empty schema, so the server can reach full mode only if --migrate has created the
// tables in this same start.
TEST(ServeCommand, MigrateFlagAppliesTheSchemaBeforeOpeningTheDatabase) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_migrate", PgDatabase::Schema::Empty);
  TempDir dir{"serve-migrate"};
  // The server runs inside the temporary directory; the link makes the source tree's migrations
  // visible there.
  fs::create_directory_symlink(fs::path(QUARN_SOURCE_DIR) / "migrations", dir.path() / "migrations");
  WriteDatabaseConfig(dir.path(), db->DSN());
  const uint16_t http = FreePort();
  Server s(dir.path(),
           "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http) + " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:0",
           "serve", "--migrate");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening"); })) << s.out();
  auto up = s.out().find("migrate up: ok\n");
  EXPECT_NE(up, std::string::npos) << s.out();
  // with storage, but no administrator yet in the new schema: the setup waits, not setup mode
  EXPECT_TRUE(WaitUntil([&] {
    return s.said("[SETUP] no administrator yet: the first-run setup waits at http://127.0.0.1:" + std::to_string(http) +
                  "/api/setup/status\n");
  })) << s.out();
  // Also rules out "starting in setup mode", which contains the same words.
  EXPECT_FALSE(s.said("setup mode")) << s.out();
  EXPECT_EQ(s.stop(), 0) << s.out();
  // psql prints a false boolean as "f", so this says that no migration stopped halfway. The hosts
  // table is then a spot check that the schema is really there.
  EXPECT_EQ(db->Psql("SELECT dirty FROM schema_migrations"), "f");
  EXPECT_EQ(db->Psql("SELECT count(*) FROM pg_tables WHERE tablename = 'hosts'"), "1");
}

// "curl" answer: the body, a blank and the status code.
std::string curl(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& setupToken = "") {
  // The command goes through a shell with the token and body in single quotes, so neither may
  // contain one. When nothing answers, curl still prints " 000", so a caller that polls sees a
  // mismatch and not an error.
  std::string cmd = "curl -s -m 30 -o - -w ' %{http_code}' -X " + method + " http://127.0.0.1:" + std::to_string(port) + path;
  // An empty token sends no header at all, which is how the refusal without a token is tested.
  if (!setupToken.empty()) cmd += " -H 'X-Setup-Token: " + setupToken + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  return RunCommand(cmd).output;
}

// The inode of the socket listening on a loopback TCP port, empty when none.
std::string listeningInode(uint16_t port) {
  char local[16];
  // The kernel's table writes the port as four upper-case hex digits: 8080 becomes ":1F90".
  std::snprintf(local, sizeof local, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, addr, rem, st, q, tm, rexmt, uid, timeout, inode;
    // Split at blanks. The two queue sizes are joined by a colon and so make one word, and the
    // inode is the tenth field.
    f >> sl >> addr >> rem >> st >> q >> tm >> rexmt >> uid >> timeout >> inode;
    // State 0A is a listening socket. Accepted connections have the same local port, so the port
    // alone would not single out the listener.
    if (st == "0A" && addr.ends_with(local)) return inode;
  }
  return "";
}

// Walks the wizard over HTTP in the order config, migrate, admin, done, each step opening the
// next, then follows the process through its restart and checks that a later start without a
// database does not reopen setup.
TEST(ServeCommand, SetupWizardCompletesAndTheSameProcessComesBackWithStorage) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_wizard", PgDatabase::Schema::Empty);
  TempDir dir{"serve-wizard"};
  fs::create_directory_symlink(fs::path(QUARN_SOURCE_DIR) / "migrations", dir.path() / "migrations");
  uint16_t http = FreePort();
  std::string env = "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http) +
                    " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:" + std::to_string(FreePort());
  // no configuration and no database: setup mode
  Server s(dir.path(), env, "serve");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening"); })) << s.out();
  ASSERT_TRUE(s.said("starting in setup mode")) << s.out();
  EXPECT_EQ(curl(http, "GET", "/api/setup/status"), R"({"needs_setup":true,"phase":"config"} 200)");

  const std::string& dsn = db->DSN();
  auto scheme = dsn.find("://"), at = dsn.find('@', scheme + 3), colon = dsn.find(':', scheme + 3);
  auto slash = dsn.find('/', at);
  std::string hostPort = dsn.substr(at + 1, slash - at - 1);
  auto defaults = curl(http, "GET", "/api/setup/defaults");
  // The status code follows the last blank, so cutting there leaves the JSON even when it contains
  // blanks itself.
  auto payload = nlohmann::json::parse(defaults.substr(0, defaults.rfind(' ')));
  payload["db_host"] = hostPort.substr(0, hostPort.rfind(':'));
  payload["db_port"] = std::stoll(hostPort.substr(hostPort.rfind(':') + 1));
  payload["db_user"] = dsn.substr(scheme + 3, colon - scheme - 3);
  payload["db_password"] = dsn.substr(colon + 1, at - colon - 1);
  payload["db_name"] = db->Name();
  payload["geo_country_db_path"] = payload["geo_city_db_path"] = payload["geo_asn_db_path"] = "";
  // the setup token, in the log and in a file of the server's user alone
  fs::path tokenFile = dir.path() / "setup-token";
  ASSERT_TRUE(fs::exists(tokenFile)) << s.out();
  // Compared for equality, so a further bit for group or others fails as well as a missing one.
  EXPECT_EQ(fs::status(tokenFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string token = ReadFile(tokenFile);
  // 64 characters of token and one closing character, which pop_back removes so that the token
  // fits the log line and the request header.
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_TRUE(s.said("[SETUP] setup token " + token + " (also in " + tokenFile.string() + ")")) << s.out();
  EXPECT_EQ(curl(http, "POST", "/api/setup/save-config", payload.dump()),
            R"x({"error":"setup token required (see the server's log or its setup-token file)","code":"SETUP_TOKEN_REQUIRED"} 401)x");
  EXPECT_EQ(curl(http, "POST", "/api/setup/save-config", payload.dump(), token), R"({"ok":true} 200)");
  EXPECT_EQ(curl(http, "GET", "/api/setup/status"), R"({"needs_setup":true,"phase":"migrate"} 200)");
  auto migrated = curl(http, "POST", "/api/setup/migrate", "", token);
  // Only the start is compared, because what follows "applied " depends on the migrations present.
  EXPECT_TRUE(migrated.starts_with(R"({"ok":true,"postgres":"applied )")) << migrated;
  EXPECT_EQ(curl(http, "GET", "/api/setup/status"), R"({"needs_setup":true,"phase":"admin"} 200)");

  // Kept for comparison after the restart: the port stays the same, so only the inode can show
  // that the socket is a new one.
  std::string before = listeningInode(http);
  ASSERT_FALSE(before.empty());
  auto completed = curl(http, "POST", "/api/setup/complete",
                        R"({"email":"Root@Example.TEST","name":"Root","password":"correct horse"})", token);
  auto completedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(completed.ends_with(" 201")) << completed << s.out();
  // the same process runs its image anew: a second start-up, now with storage
  bool full = false;
  // Up to 1500 pauses of 20 ms, 30 seconds plus the time curl takes. While the port is closed
  // between the two images, the answer just does not match.
  for (int i = 0; i < 1500 && !full; i++) {
    full = curl(http, "GET", "/health") == R"({"status":"ok"} 200)";
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(full) << s.out();
  auto upAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - completedAt);
  // The time is only reported; no limit is set on it.
  std::cout << "complete to first full-mode /health 200: " << upAfter.count() << " ms\n";
  RecordProperty("complete_to_health_ms", std::to_string(upAfter.count()));
  std::string out = s.out();
  EXPECT_NE(out.find("[setup] restarting server after setup completion\n"), std::string::npos) << out;
  // The banner appears once per start-up, and an exec keeps the redirected output, so both images
  // write to the same log and the text must occur twice.
  auto first = out.find("Quarn: WAF engine v0.0.1");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("Quarn: WAF engine v0.0.1", first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("no administrator yet"), std::string::npos) << out;  // it has one now
  std::string after = listeningInode(http);
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);  // a new listening socket: the old one did not leak into the new image
  EXPECT_EQ(::kill(s.pid, 0), 0);  // still the child we started
  EXPECT_EQ(curl(http, "GET", "/api/setup/status"), R"({"needs_setup":false,"phase":"done"} 200)");
  // The address was sent in mixed case and is stored in lower case. A second user would add a line
  // and fail the comparison.
  EXPECT_EQ(db->Psql("SELECT email || '|' || role FROM users"), "root@example.test|admin");
  EXPECT_FALSE(fs::exists(tokenFile));  // spent; with an administrator, none is issued again
  // the restored signal handlers: SIGTERM still ends the new image cleanly
  EXPECT_EQ(s.stop(), 0) << s.out();

  // restarted against a dead database port, so in setup mode: setup stays closed
  fs::path cfg = dir.path() / "config" / "config.yaml";
  std::string text = ReadFile(cfg);
  std::string portLine = "  port: " + std::to_string(payload["db_port"].get<int64_t>()) + "\n";
  // Searching from the database section keeps a port line of an earlier section from being changed
  // instead. If the section is missing, the next search finds nothing either and the ASSERT stops
  // the test.
  auto dbSection = text.find("\ndatabase:\n");
  auto portAt = text.find(portLine, dbSection);
  ASSERT_NE(portAt, std::string::npos) << text;
  text.replace(portAt, portLine.size(), "  port: " + std::to_string(FreePort()) + "\n");
  WriteFile(cfg, text);
  // The same environment and so the same HTTP port, which is free because stop() has waited for
  // the first server; the new name gives it its own log.
  Server again(dir.path(), env, "again");
  ASSERT_TRUE(WaitUntil([&] { return again.said("HTTP API listening"); })) << again.out();
  ASSERT_TRUE(again.said("starting in setup mode")) << again.out();
  const std::string refused = R"({"error":"setup already complete","code":"SETUP_COMPLETE"} 409)";
  // Every route gets the token of the finished setup and, where it takes one, a plausible body, so
  // the refusal cannot be put down to a missing token.
  for (auto [method, route, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "save-config", payload.dump()},
           {"POST", "migrate", ""},
           {"POST", "complete", R"({"email":"evil@example.test","name":"E","password":"12345678"})"},
           {"POST", "validate", payload.dump()},
           {"GET", "defaults", ""},
           {"GET", "config", ""}})
    EXPECT_EQ(curl(http, method, "/api/setup/" + route, body, token), refused) << route;
  // The refused save-config must not have touched the file.
  EXPECT_EQ(ReadFile(cfg), text);
  // Status is not among the closed routes and still answers, although the database cannot be
  // reached.
  EXPECT_EQ(curl(http, "GET", "/api/setup/status"), R"({"needs_setup":true,"phase":"migrate"} 200)");
  EXPECT_EQ(again.stop(), 0) << again.out();
}

}  // namespace
}  // namespace quarn::cmd
