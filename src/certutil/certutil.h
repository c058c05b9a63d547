#pragma once
// Certificates for the agent control channel's mutual TLS. Every call makes a fresh RSA-2048 key
// (PKCS#8 "PRIVATE KEY" PEM) and a random 128-bit serial; nothing is kept between calls, so the
// functions may run concurrently. Key generation dominates the cost: keep calls off I/O threads.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace quarn::certutil {

struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
};

// A validity of zero or less means 365 days.
Result<KeyPair> GenerateCA(std::chrono::nanoseconds validity);
// host: the configured server host, possibly with scheme, port or path.
Result<KeyPair> GenerateServerCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                   std::chrono::nanoseconds validity, std::string_view host);
Result<KeyPair> GenerateClientCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                   std::chrono::nanoseconds validity);

// The NotAfter of the first PEM block's certificate; none when it does not decode or parse.
std::optional<TimePoint> CertificateNotAfter(std::string_view certPEM);

// The bare host of a configured address: no scheme, path, port or brackets; empty when there is
// none. Exposed for tests.
std::string normalizeServerHost(std::string_view host);

}  // namespace quarn::certutil
