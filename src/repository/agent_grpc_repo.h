#pragma once
// The agent certificate authority and the client credentials issued to agents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::config {
struct Config;
}

namespace quarn::repository {

// Lower-case hexadecimal SHA-256 of the DER of the first PEM block, when that block is an X.509
// certificate; else empty.
std::string FingerprintFromPEM(std::string_view pem);

struct AgentGRPCCA {
  std::string ID;
  std::string CertPEM;
  std::string KeyPEM;  // the CA's private key in the clear: never logged or sent
  TimePoint CreatedAt{};
  TimePoint NotAfter{};
};

struct MTLSCredential {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string ClientCertPEM;
  std::string CertFingerprintSHA256;
  std::string SecretHash;
  TimePoint CreatedAt{};
};

// The CA's private key is stored sealed with AES-256-GCM under a 32-byte key: the
// configuration's mtls.ca_key_secret (64 hexadecimal digits) or, without it, a 0600 key file
// beside the configuration file, made with the first CA.
struct CAKeyOptions {
  std::string Secret;
  std::filesystem::path KeyFile;
};
CAKeyOptions CAKeyOptionsFromConfig(const config::Config& cfg);

inline constexpr std::string_view kCANotFoundCode = "ca-not-found";
inline constexpr std::string_view kCAKeyCode = "ca-key";
// No CA row yet: the caller may create one.
inline bool IsCANotFound(const Error& e) { return e.code == kCANotFoundCode; }
// A CA exists but its key cannot be unsealed (key missing or wrong): never a reason to make a
// new CA, which would strand every issued credential.
inline bool IsCAKeyError(const Error& e) { return e.code == kCAKeyCode; }

class AgentGRPCRepo {
 public:
  AgentGRPCRepo(std::shared_ptr<Pool> pool, CAKeyOptions keys) : pool_(std::move(pool)), keys_(std::move(keys)) {}

  // The newest global CA; "agent grpc CA not found" when there is none.
  Result<AgentGRPCCA> GetGlobalCA(const domain::Context& ctx);
  Result<AgentGRPCCA> CreateGlobalCA(const domain::Context& ctx, const std::string& certPEM, const std::string& keyPEM,
                                     TimePoint notAfter);

  struct NewCA {
    std::string CertPEM;
    std::string KeyPEM;
    TimePoint NotAfter{};
  };
  // The global CA, made by make() when there is none yet. The look and the insert hold one
  // advisory lock, so servers starting together and credential requests end up with one CA:
  // a second CA would strand the credentials issued under the first.
  Result<AgentGRPCCA> LoadOrCreateGlobalCA(const domain::Context& ctx, const std::function<Result<NewCA>()>& make);

  Result<MTLSCredential> CreateAgentCredential(const domain::Context& ctx, const std::string& projectID,
                                               const std::string& name, const std::string& clientCertPEM);
  // The no-rows error when no agent credential has the fingerprint.
  Result<MTLSCredential> LookupAgentCredentialByFingerprint(const domain::Context& ctx, const std::string& fingerprint);
  Result<std::vector<MTLSCredential>> ListAgentCredentials(const domain::Context& ctx, const std::string& projectID);
  // The number of rows deleted: 0 when no credential of the project has the id.
  Result<int64_t> DeleteAgentCredential(const domain::Context& ctx, const std::string& credentialID,
                                        const std::string& projectID);

 private:
  std::shared_ptr<Pool> pool_;
  CAKeyOptions keys_;
};

}  // namespace quarn::repository
