// `quarn serve` as a process: setup mode when the database is down, a listener that cannot bind,
// and two first starts racing to make the agent CA.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/cmd_fixture.h"

namespace quarn::cmd {
namespace {

using quarn::testing::PgDatabase;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WaitUntil;
using quarn::testing::WriteFile;
namespace fs = std::filesystem;

uint16_t freePort() {
  uint16_t port = 0;
  int fd = quarn::testing::ListenLoopback(port);
  ::close(fd);
  return port;
}

// A serve process whose output goes to a file.
struct Server {
  pid_t pid = -1;
  fs::path log;
  Server(const fs::path& dir, const std::string& env, const std::string& name, const std::string& flags = "")
      : log(dir / (name + ".log")) {
    pid = quarn::testing::Spawn({"sh", "-c",
                                 "cd '" + dir.string() + "' && exec env QUARN_JWT_SECRET=serve-test-0123456789abcdef " +
                                     env + " " + QuarnBinary() + " serve " + flags + " > '" + log.string() + "' 2>&1"});
  }
  std::string out() const { return ReadFile(log); }
  bool said(const std::string& line) const { return out().find(line) != std::string::npos; }
  // SIGTERM (when still running) and the exit status; -1 when it did not exit normally.
  int stop(bool signal = true) {
    if (pid < 0) return -1;
    if (signal) ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ServeCommand, WithoutADatabaseItServesSetupModeUntilSignalled) {
  TempDir dir{"serve-setup"};
  uint16_t http = freePort();
  WriteFile(dir.path() / "config.yaml", "database:\n  host: 127.0.0.1\n  port: " + std::to_string(freePort()) +
                                            "\n  name: none\n  user: none\n  password: none\n");
  Server s(dir.path(),
           "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(http) +
               " QUARN_CRS_DIR=/old/crs QUARN_GEOIP_DB_PATH=/old.mmdb QUARN_GEO_COUNTRY_DB_PATH=/new.mmdb",
           "serve");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening on 127.0.0.1:" + std::to_string(http)); })) << s.out();
  // warned in setup mode too, and only while the current name is unset
  EXPECT_TRUE(s.said("deprecated env QUARN_CRS_DIR is in use; please migrate to QUARN_CRS_DEFAULT_DIR\n")) << s.out();
  EXPECT_FALSE(s.said("deprecated env QUARN_GEOIP_DB_PATH")) << s.out();
  EXPECT_FALSE(s.said("GeoIP")) << s.out();  // no GeoIP databases in setup mode
  EXPECT_TRUE(s.said("[SETUP] database not available (")) << s.out();
  EXPECT_TRUE(s.said(") \u2014 starting in setup mode\n")) << s.out();
  auto r = RunCommand("curl -s -o - -w ' %{http_code}' http://127.0.0.1:" + std::to_string(http) + "/api/projects");
  EXPECT_EQ(r.output, R"({"error":"setup_required","redirect":"/setup"} 503)");
  EXPECT_EQ(s.stop(), 0) << s.out();
  EXPECT_TRUE(s.said("shutdown signal received, stopping services\n")) << s.out();
}

TEST(ServeCommand, AnAddressInUseEndsWithHttpListen) {
  TempDir dir{"serve-busy"};
  uint16_t port = 0;
  int busy = quarn::testing::ListenLoopback(port);
  ASSERT_GE(busy, 0);
  WriteFile(dir.path() / "config.yaml", "database:\n  host: 127.0.0.1\n  port: " + std::to_string(freePort()) +
                                            "\n  name: none\n  user: none\n  password: none\n");
  Server s(dir.path(), "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(port), "serve");
  EXPECT_EQ(s.stop(false), 1);
  ::close(busy);
  EXPECT_TRUE(s.said("Error: http listen: ")) << s.out();
  EXPECT_TRUE(s.said("Start API server")) << s.out();  // the usage follows
  EXPECT_FALSE(s.said("shutdown signal received")) << s.out();
}

TEST(ServeCommand, TwoFirstStartsLeaveOneCA) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_ca", PgDatabase::Schema::Migrated);
  TempDir dir{"serve-ca"};
  WriteDatabaseConfig(dir.path(), db->DSN());
  // city and ASN searched for; the country database at its configured (default) path
  WriteFile(dir.path() / "config.yaml",
            ReadFile(dir.path() / "config.yaml") + "geo:\n  city_db_path: \"\"\n  asn_db_path: \"\"\n");
  auto env = [](uint16_t port) {
    return "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(port) + " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:0";
  };
  fs::path geoip = dir.path() / "security-data" / "geoip";
  fs::path mmdb = fs::path(QUARN_BINARY_DIR) / "tests" / "geo" / "mmdb";
  fs::create_directories(geoip / "GeoLite2-City-2");
  fs::create_directories(geoip / "GeoLite2-City-1");  // no database inside: passed over
  fs::copy_file(mmdb / "city-v4.mmdb", geoip / "GeoLite2-City-2" / "GeoLite2-City.mmdb");
  fs::copy_file(mmdb / "country-v4.mmdb", geoip / "country.mmdb");
  WriteFile(geoip / "GeoLite2-ASN-file", "");  // a file with the prefix is no candidate
  // both read the CA key file beside the same configuration
  Server a(dir.path(), env(freePort()), "a");
  Server b(dir.path(), env(freePort()), "b");
  ASSERT_TRUE(WaitUntil([&] { return a.said("HTTP API listening") && b.said("HTTP API listening"); }))
      << a.out() << b.out();
  EXPECT_EQ(a.stop(), 0) << a.out();
  EXPECT_EQ(b.stop(), 0) << b.out();
  EXPECT_EQ(db->Psql("SELECT count(*) FROM agent_grpc_ca"), "1");
  // exactly one of the two made the CA; both made a server certificate from it
  EXPECT_NE(a.said("agent gRPC: CA generated (id="), b.said("agent gRPC: CA generated (id=")) << a.out() << b.out();
  for (const Server* s : {&a, &b}) {
    EXPECT_FALSE(s->said("gRPC disabled")) << s->out();
    EXPECT_TRUE(s->said("agent gRPC mTLS listening on 127.0.0.1:0\n")) << s->out();
    EXPECT_FALSE(s->said("agent gRPC server error")) << s->out();
    EXPECT_TRUE(s->said("GeoIP country lookup: security-data/geoip/country.mmdb\n")) << s->out();
    EXPECT_TRUE(s->said("Geo map: city/lat/lon from " + (geoip / "GeoLite2-City-2" / "GeoLite2-City.mmdb").string()))
        << s->out();
    EXPECT_FALSE(s->said("Geo map: ISP")) << s->out();
  }
}

TEST(ServeCommand, MigrateFlagAppliesTheSchemaBeforeOpeningTheDatabase) {
  std::unique_ptr<PgDatabase> db;
  QUARN_REQUIRE_PG_SCHEMA(db, "serve_migrate", PgDatabase::Schema::Empty);
  TempDir dir{"serve-migrate"};
  fs::create_directory_symlink(fs::path(QUARN_SOURCE_DIR) / "migrations", dir.path() / "migrations");
  WriteDatabaseConfig(dir.path(), db->DSN());
  Server s(dir.path(),
           "QUARN_SERVER_HTTP_ADDR=127.0.0.1:" + std::to_string(freePort()) + " QUARN_SERVER_AGENT_GRPC_ADDR=127.0.0.1:0",
           "serve", "--migrate");
  ASSERT_TRUE(WaitUntil([&] { return s.said("HTTP API listening"); })) << s.out();
  auto up = s.out().find("migrate up: ok\n");
  EXPECT_NE(up, std::string::npos) << s.out();
  EXPECT_FALSE(s.said("[SETUP]")) << s.out();
  EXPECT_EQ(s.stop(), 0) << s.out();
  EXPECT_EQ(db->Psql("SELECT dirty FROM schema_migrations"), "f");
  EXPECT_EQ(db->Psql("SELECT count(*) FROM pg_tables WHERE tablename = 'hosts'"), "1");
}

}  // namespace
}  // namespace quarn::cmd
