#pragma once
// A PostgreSQL cluster of a test's own, for tests that stop the database under a running client
// (the shared cluster of scripts/test-env serves every suite at once and must stay up). initdb
// makes it in a temporary directory, as the postgres user when the test runs as root; it listens
// on 127.0.0.1 at a port that stays the same across restarts, with a random password, and is
// stopped and removed when the object goes.
#include <memory>
#include <string>

namespace quarn::testing {

class PgCluster {
 public:
  // Nullptr with *why set when the server programs are missing or the cluster does not start.
  static std::unique_ptr<PgCluster> Create(std::string* why);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Fast shutdown: open connections are cut.
  bool Stop();
  // Starts again on the same port; waits until it accepts connections.
  bool Start();

  std::string DSN(const std::string& database = "postgres") const;
  // A database with every migration of migrations/ applied; empty text on success, else why not.
  std::string CreateMigrated(const std::string& database) const;
  // The server's log, for failure messages.
  std::string Log() const;

 private:
  PgCluster() = default;
  std::string run(const std::string& command) const;  // as the cluster's owner; "" or the failure
  std::string dir_;  // holds data/, run/, log and the password file
  std::string password_;
  int port_ = 0;
  bool asPostgres_ = false;
};

}  // namespace quarn::testing
