/*
 * Watches an expected expiry and replaces the server certificate in time. Run sleeps for one
 * interval and calls Check, which generates a pair from the CA, parses it and hands it to the
 * provider. The expected expiry moves forward only after a successful install, so a failed attempt
 * is repeated at the next check.
 */
#include "agentserver/cert_renewal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "certutil/certutil.h"
#include "common/log.h"
#include "common/time_format.h"

namespace quarn::agentserver {

std::chrono::nanoseconds CertRenewal::Interval(std::chrono::nanoseconds validity) {
  // A validity of 24 hours gives 2 hours 24 minutes; 5 minutes would give 30 seconds and is raised
  // to 1 minute; 90 days would give 9 days and is cut to 6 hours.
  return std::clamp<std::chrono::nanoseconds>(validity / 10, std::chrono::minutes(1), std::chrono::hours(6));
}

bool CertRenewal::Check(TimePoint now) {
  auto left = ExpectedExpiry - now;
  // An expiry already past makes the span negative, which also leads to a renewal.
  if (left > RenewBefore) return false;
  // Rounded to whole hours for the log only: 20 minutes left shows as 0s.
  auto hours = std::chrono::round<std::chrono::hours>(left);
  std::string shown = hours.count() == 0 ? "0s" : std::to_string(hours.count()) + "h0m0s";
  log::Printf("agent gRPC: server cert expiring in {} \u2014 renewing", shown);
  auto made = certutil::GenerateServerCert(CACertPEM, CAKeyPEM, Validity, Host);
  if (!made) {
    log::Printf("agent gRPC: server cert auto-renew failed: {}", made.error().message);
    return false;
  }
  auto cert = ParseTLSCertificate(made->CertPEM, made->KeyPEM);
  if (!cert) {
    log::Printf("agent gRPC: server cert auto-renew: parse failed: {}", cert.error().message);
    return false;
  }
  Provider->Set(std::move(*cert));
  ExpectedExpiry = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(Validity);
  log::Printf("agent gRPC: server cert renewed (next expiry ~{})", common::FormatRFC3339(ExpectedExpiry, common::TimeZone::UTC).substr(0, 10));
  return true;
}

void CertRenewal::Run(std::stop_token stop) {
  auto every = Interval(Validity);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up does not end the wait; only the timeout or
    // a stop request does, and the next line tells them apart.
    if (cv.wait_for(lock, stop, every, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    Check(std::chrono::system_clock::now());
  }
}

}  // namespace quarn::agentserver
