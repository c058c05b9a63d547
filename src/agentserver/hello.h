#pragma once
// The check of a control session's Hello: which agent it is, of which kind, on which host.
// An agent bound to a host, or whose Hello names a host of the project, must show that host's
// key; a verified key binds the agent to the key's host. Hostnames never bind.
#include <chrono>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "common/error.h"
#include "domain/context.h"
#include "repository/host_repo.h"

namespace quarn::agent::v1 {
class Hello;
}
namespace quarn::repository {
class Repository;
}

namespace quarn::agentserver {

struct HelloResult {
  std::string kind;       // "waf" or "host"
  std::string agentID;    // host agents only
  std::string hostID;     // may be empty
  std::string agentName;  // trimmed; "hostname@ebpf" when the Hello has none
  std::string cacheID;    // the agent id to remember under agentName; empty for none
};

struct HelloError {
  int code = 0;  // a gRPC status code
  std::string message;
};

// Runs fn later on a storage task limited to `limit`.
using BackgroundFunc =
    std::function<void(std::chrono::seconds limit, std::function<void(const domain::Context&)> fn)>;
// A fresh context for one storage step of a check: each step's time limit runs from its own
// start, so a check that waited for its turn at a key derivation is not refused for the wait.
using StepContext = std::function<domain::Context()>;

tl::expected<HelloResult, HelloError> ValidateHello(repository::Repository* repo, const StepContext& step,
                                                    const std::string& projectID, const agent::v1::Hello& hello,
                                                    const BackgroundFunc& background);

// The check a control server runs for each Hello (ValidateHello on its repository unless a test
// puts a slower one in its place).
using HelloCheckFunc = std::function<tl::expected<HelloResult, HelloError>(
    const StepContext& step, const std::string& projectID, const agent::v1::Hello& hello)>;

// The host-facts document of a heartbeat as the row stored for the agent.
Result<repository::AgentHostInfoRow> ParseHostInfo(const std::string& json);

}  // namespace quarn::agentserver
