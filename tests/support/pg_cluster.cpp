/*
 * Runs a throwaway PostgreSQL server out of one temporary directory. Create makes the directory,
 * password and port, runs initdb and then Start; later calls build their command lines and DSNs
 * from those same stored values, so a DSN stays valid across Stop and Start. Shell commands for
 * the server go through run, which reports success as an empty string.
 */
#include "support/pg_cluster.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <pqxx/pqxx>

#include "repository/migrator.h"
#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::testing {

namespace {

std::string randomPassword() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (int i = 0; i < 24; ++i) out += kAlphabet[static_cast<unsigned char>(in.get()) % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Create(std::string* why) {
  std::string bin = PgBinDir();
  if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pg_ctl")) {
    *why = "PostgreSQL's server programs (" + bin + "/initdb, pg_ctl)";
    return nullptr;
  }
  // Owned from the start, so each early return below runs the destructor. While dir_ is empty that
  // does nothing; once it is set, the directory is removed.
  std::unique_ptr<PgCluster> c(new PgCluster());
  char tmpl[] = "/tmp/quarn-pgcluster-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  c->dir_ = tmpl;
  c->asPostgres_ = ::geteuid() == 0;  // PostgreSQL refuses to run as root
  c->password_ = randomPassword();
  WriteFile(c->dir_ + "/password", c->password_);
  std::filesystem::create_directories(c->dir_ + "/run");
  // Comes after the password file and run/ are made, so that the postgres user owns them too and
  // initdb can read the one and create data/ beside the other.
  if (c->asPostgres_) RunCommand("chown -R postgres:postgres '" + c->dir_ + "'");
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  if (fd < 0) {
    *why = "no free port";
    return nullptr;
  }
  ::close(fd);
  // The socket served only to obtain a port number and is closed by now, so that the server can
  // bind the port itself.
  c->port_ = port;
  if (auto failed = c->run(bin + "/initdb -D '" + c->dir_ + "/data' -U postgres -A scram-sha-256 --pwfile='" +
                           c->dir_ + "/password' -E UTF8 --locale=C.UTF-8 --no-sync");
      !failed.empty()) {
    *why = "initdb: " + failed;
    return nullptr;
  }
  if (!c->Start()) {
    *why = "the server did not start: " + c->Log();
    return nullptr;
  }
  return c;
}

PgCluster::~PgCluster() {
  if (dir_.empty()) return;
  // An immediate stop skips the shutdown checkpoint, which is no loss as the data is deleted next.
  // The result is ignored, since the server may already be down after Stop or a failed Create.
  run(PgBinDir() + "/pg_ctl -D '" + dir_ + "/data' -m immediate -w stop");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::run(const std::string& command) const {
  std::string full = asPostgres_ ? "runuser -u postgres -- " + command : command;
  auto r = RunCommand(full + " 2>&1");
  // A failure is never empty, even when the command printed nothing, because the text starts with
  // "exit" and the status. Start and Stop rely on this.
  return r.status == 0 ? std::string() : "exit " + std::to_string(r.status) + ": " + r.output;
}

bool PgCluster::Stop() { return run(PgBinDir() + "/pg_ctl -D '" + dir_ + "/data' -m fast -w stop").empty(); }

bool PgCluster::Start() {
  // fsync off: nothing here must survive a crash of the machine
  return run(PgBinDir() + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ + "/server.log' -w -t 60 -o \"" +
             "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k '" + dir_ +
             "/run' -c fsync=off\" start")
      .empty();
}

std::string PgCluster::DSN(const std::string& database) const {
  return "postgresql://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database +
         "?sslmode=disable";
}

std::string PgCluster::CreateMigrated(const std::string& database) const {
  try {
    pqxx::connection admin(DSN());
    // CREATE DATABASE refuses to run inside a transaction block, hence nontransaction.
    pqxx::nontransaction tx(admin);
    tx.exec("CREATE DATABASE " + admin.quote_name(database));
    tx.commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  auto m = repository::Migrator::Open(MigrationsDir().string(), DSN(database));
  if (!m) return m.error().message;
  if (auto st = (*m)->Up(); !st) return st.error().message;
  return {};
}

std::string PgCluster::Log() const {
  std::error_code ec;
  return std::filesystem::exists(dir_ + "/server.log", ec) ? ReadFile(dir_ + "/server.log") : "";
}

}  // namespace quarn::testing
