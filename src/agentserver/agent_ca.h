#pragma once
// The one certificate authority of the installation's agent control channel.
#include <string_view>

#include "common/error.h"
#include "domain/context.h"
#include "repository/agent_grpc_repo.h"

namespace quarn::agentserver {

// The failure of making a new CA's key and certificate, as opposed to reading or storing one.
inline constexpr std::string_view kCAGenerateCode = "ca-generate";

struct EnsuredCA {
  repository::AgentGRPCCA CA;
  bool Generated = false;  // this call made it
};

// The stored CA, made (valid for ten years) when none is stored yet. Start-up and credential
// requests share it, so concurrent callers end up with the same CA.
Result<EnsuredCA> EnsureGlobalCA(repository::AgentGRPCRepo& repo, const domain::Context& ctx);

}  // namespace quarn::agentserver
