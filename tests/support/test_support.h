#pragma once
// Small helpers shared by the test suites: temporary directories, running commands, peers.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn::testing {

// A fresh directory removed at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status = -1;  // exit status, or -1 when it could not run
  std::string output;  // standard output (and standard error when merged by the command)
};
CommandResult RunCommand(const std::string& command);

// True when running under CI (CI=true or CI=1): a test whose peer is missing must fail
// there, not skip.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && (std::string(ci) == "true" || std::string(ci) == "1");
}

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Starts a program (looked up on PATH) in the background; stop it with kill and waitpid.
pid_t Spawn(std::vector<std::string> args);
// A TCP socket listening on 127.0.0.1 at `port`, or at a free port when it is 0 (set in port); -1
// on failure.
int ListenLoopback(uint16_t& port, int backlog = 64);
// A loopback port free a moment ago, for a process or server that binds it itself.
uint16_t FreeLoopbackPort();
// Polls ready() every 50 ms for about 5 seconds.
bool WaitUntil(const std::function<bool()>& ready);

}  // namespace quarn::testing

// Skips (on a developer machine) or fails (in CI) when a peer is not available.
#define QUARN_REQUIRE_PEER(cond, why)                                  \
  do {                                                                 \
    if (!(cond)) {                                                     \
      if (::quarn::testing::InCI()) FAIL() << "peer missing: " << why; \
      GTEST_SKIP() << "peer missing: " << why;                         \
    }                                                                  \
  } while (0)
