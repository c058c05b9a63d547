#pragma once
// The control server's certificate, swappable while serving. The TLS layer of the gRPC
// framework reads the served pair from a path it re-reads on an interval; that path names an
// in-memory file of this process (never a file on disk), which Set replaces atomically. So a
// certificate given to Set serves every handshake after the next re-read; open connections
// keep theirs.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace quarn::agentserver {

// A parsed server certificate: the chain and the key as PEM, with the leaf's expiry.
struct TLSCertificate {
  std::string CertPEM;
  std::string KeyPEM;
  TimePoint NotAfter{};
};

// Fails when the PEM holds no certificate or no key, or the key is not the certificate's.
Result<TLSCertificate> ParseTLSCertificate(const std::string& certPEM, const std::string& keyPEM);

class CertProvider {
 public:
  explicit CertProvider(TLSCertificate initial);
  ~CertProvider();
  CertProvider(const CertProvider&) = delete;
  CertProvider& operator=(const CertProvider&) = delete;

  void Set(TLSCertificate cert);
  // The current certificate; none when there is none.
  std::optional<TLSCertificate> GetCertificate() const;
  // Where the TLS layer reads the current key and chain (one PEM holding both).
  std::string Path() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<TLSCertificate> current_;
  int fd_ = -1;
  long long mtime_ = 0;
};

// What ListenAndServe needs for mutual TLS: the served certificate and the CA that client
// certificates must chain to. TLS 1.2 is the framework's floor.
struct TLSSettings {
  std::shared_ptr<CertProvider> Certs;
  std::string ClientCAPEM;
  // How often the TLS layer re-reads the certificate.
  std::chrono::seconds Refresh{10};
};

// Fails when the CA PEM holds no certificate.
Result<TLSSettings> BuildTLSConfig(std::shared_ptr<CertProvider> certs, const std::string& caPEM);

}  // namespace quarn::agentserver
