#pragma once
// What registering and deleting an agent share between the host-agent and the fleet routes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "net/router.h"

namespace quarn::repository {
class Repository;
struct EBPFAgent;
}  // namespace quarn::repository

namespace quarn::api {

// A storage failure as the fleet and credential routes answer it: 500 with a fixed message and
// code; the database's own text goes to the log only.
Status ReplyStorageFailure(net::Ctx& c, const Error& err, std::string_view message, std::string_view code);

// A one-time agent API key: 32 bytes of the cryptographic random source as 64 lower-case
// hexadecimal characters; none when the random source fails.
std::optional<std::string> NewAgentAPIKey();

struct OwnedAgentDeletion {
  std::string_view Hint;  // the "hint" of the refusal of a running agent
  // Answers a storage failure other than an unknown agent.
  std::function<Status(net::Ctx&, const Error&)> ReplyFailure;
  // Called once the row is gone (the audit entry).
  std::function<void(const repository::EBPFAgent&, bool forced)> Deleted;
  // Whether the caller may delete this agent, judged by the caller's current standing.
  std::function<bool(const repository::EBPFAgent&)> MayDelete;
};

// DELETE of the agent ":agentId" when MayDelete allows it: a refused caller, and an unknown or
// malformed id, get 404 "agent not found"; an agent seen within the last 90 seconds is refused
// with 409 unless "force" is "1" or "true".
Status DeleteOwnedAgent(net::Ctx& c, repository::Repository& repo, TimePoint now, const OwnedAgentDeletion& how);

}  // namespace quarn::api
