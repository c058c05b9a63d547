#pragma once
// Runs the quarn executable in a directory of its own with the database settings of a test
// database in its environment.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/pg_database.h"
#include "support/test_support.h"

namespace quarn::cmd {

struct QuarnRun {
  int status = -1;
  std::string out;  // standard output and standard error
};

inline const std::string& QuarnBinary() {
  static const std::string path = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";
  return path;
}

// A config.yaml in dir naming the database of dsn ("postgresql://user:password@host:port/name?...");
// name replaces the database's name when given.
inline void WriteDatabaseConfig(const std::filesystem::path& dir, const std::string& dsn, const std::string& name = "") {
  auto scheme = dsn.find("://");
  auto at = dsn.find('@', scheme + 3);
  auto colon = dsn.find(':', scheme + 3);
  auto slash = dsn.find('/', at);
  auto query = dsn.find('?', slash);
  std::string hostPort = dsn.substr(at + 1, slash - at - 1);
  auto portColon = hostPort.rfind(':');
  std::string db = name.empty() ? dsn.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1)
                                : name;
  quarn::testing::WriteFile(dir / "config.yaml",
                            "database:\n  host: \"" + hostPort.substr(0, portColon) + "\"\n  port: " +
                                hostPort.substr(portColon + 1) + "\n  user: \"" + dsn.substr(scheme + 3, colon - scheme - 3) +
                                "\"\n  password: \"" + dsn.substr(colon + 1, at - colon - 1) + "\"\n  name: \"" + db +
                                "\"\n  sslmode: disable\n");
}

// A loopback port free a moment ago, for a process that binds it itself.
inline uint16_t FreePort() { return quarn::testing::FreeLoopbackPort(); }

// Runs `quarn <args>` in dir with env (extra "NAME=value" words).
inline QuarnRun RunQuarn(const std::string& dir, const std::string& env, const std::string& args) {
  auto r = quarn::testing::RunCommand("cd '" + dir + "' && env QUARN_JWT_SECRET=cmd-test-secret-0123456789abcdef " +
                                      env + " " + QuarnBinary() + " " + args + " 2>&1");
  return {r.status, r.output};
}

}  // namespace quarn::cmd
