#pragma once
// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe): commands go to the
// browser's fd 3 and answers come back on fd 4, each JSON message ended by a NUL byte.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quarn::testing {

class ChromiumPipe {
 public:
  // Starts /usr/bin/chromium headless with a fresh profile in profileDir.
  static Result<std::unique_ptr<ChromiumPipe>> Launch(const std::string& profileDir);
  ~ChromiumPipe();
  ChromiumPipe(const ChromiumPipe&) = delete;
  ChromiumPipe& operator=(const ChromiumPipe&) = delete;

  // Sends one command and waits for its answer; events in between are dropped.
  Result<nlohmann::json> Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                              const std::string& sessionId = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Opens a page and attaches to it; returns the session id for page commands.
  Result<std::string> NewPage();

  // Evaluates an expression in the page and returns its value (JSON-serialisable results).
  Result<nlohmann::json> Evaluate(const std::string& sessionId, const std::string& expression);

  // A real left click at page coordinates.
  Status Click(const std::string& sessionId, double x, double y);

 private:
  ChromiumPipe() = default;
  Result<nlohmann::json> readMessage(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextID_ = 1;
  std::string buffer_;
};

}  // namespace quarn::testing
