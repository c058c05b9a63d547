/*
 * Fetches the stored CA through the repository, handing it a callback that makes a new one, and
 * tells a failed generation apart from a failed read or store.
 */
#include "agentserver/agent_ca.h"

#include <chrono>
#include <optional>

#include "certutil/certutil.h"

namespace quarn::agentserver {

Result<EnsuredCA> EnsureGlobalCA(repository::AgentGRPCRepo& repo, const domain::Context& ctx) {
  bool generated = false;
  std::optional<Error> generateFailed;
  auto ca = repo.LoadOrCreateGlobalCA(ctx, [&]() -> Result<repository::AgentGRPCRepo::NewCA> {
    auto validity = std::chrono::hours(24 * 3650);
    auto made = certutil::GenerateCA(validity);
    if (!made) {
      generateFailed = made.error();
      return tl::unexpected(made.error());
    }
    generated = true;
    return repository::AgentGRPCRepo::NewCA{made->CertPEM, made->KeyPEM, std::chrono::system_clock::now() + validity};
  });
  // The callback keeps its own copy of the error, so only a failed generation gets
  // kCAGenerateCode, whatever error the repository returns.
  if (generateFailed) {
    Error e = *generateFailed;
    e.code = std::string(kCAGenerateCode);
    return tl::unexpected(e);
  }
  if (!ca) return tl::unexpected(ca.error());
  return EnsuredCA{std::move(*ca), generated};
}

}  // namespace quarn::agentserver
