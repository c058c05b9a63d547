#pragma once
// Small helpers shared by the test suites: temporary directories, running commands, peers.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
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

// True when running under CI (CI=true or CI=1): a test whose peer is missing must fail there, not
// skip.
bool InCI();

// One TCP connection to 127.0.0.1:port for tests that need to see the bytes on the wire.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Everything that arrives until the peer closes or `quiet` passes without a byte.
  std::string Read(std::chrono::milliseconds quiet = std::chrono::seconds(5));
  // True once the peer has closed the connection (waits at most `wait`).
  bool ClosedByPeer(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// Sends bytes on a new connection and returns what arrives until the server closes it.
std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds quiet = std::chrono::seconds(5));
// One HTTP/1.1 answer as read off the wire.
struct WireResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
// Reads answers the way a client does: a HEAD answer ends with its headers, any other after
// Content-Length bytes. `rest` gets what is left over: anything there means broken framing.
std::vector<WireResponse> ParseWire(std::string wire, const std::vector<bool>& isHead, std::string& rest);

// The port of a "host:port" text.
uint16_t PortOf(const std::string& hostPort);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Starts a program (looked up on PATH) in the background; stop it with kill and waitpid.
pid_t Spawn(std::vector<std::string> args);
// A TCP socket listening on 127.0.0.1 at `port`, or at a free port when it is 0 (set in port); -1
// on failure.
int ListenLoopback(uint16_t& port, int backlog = 64);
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
