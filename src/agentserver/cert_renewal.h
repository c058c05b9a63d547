#pragma once
// Renews the control server's certificate before it expires: a check every tenth of the
// validity (1 minute to 6 hours); within the renew-before span a new certificate from the CA
// goes to the provider, so later handshakes get it while open connections keep theirs.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "agentserver/cert_provider.h"
#include "common/clock.h"

namespace quarn::agentserver {

struct CertRenewal {
  std::chrono::nanoseconds Validity{};
  std::chrono::nanoseconds RenewBefore{};
  std::string CACertPEM;
  std::string CAKeyPEM;  // never logged
  std::string Host;
  std::shared_ptr<CertProvider> Provider;
  TimePoint ExpectedExpiry{};  // the task's own reckoning, not read back from the certificate

  static std::chrono::nanoseconds Interval(std::chrono::nanoseconds validity);
  // One check at `now`: renews when the expected expiry is within RenewBefore. True when a new
  // certificate was installed.
  bool Check(TimePoint now);
  // Checks every Interval(Validity) until stop.
  void Run(std::stop_token stop);
};

}  // namespace quarn::agentserver
