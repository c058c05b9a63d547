/*
 * Checks how a certificate and key pair is parsed, handed to the TLS layer and replaced before it
 * expires. A PEM pair goes through ParseTLSCertificate into a CertProvider, which BuildTLSConfig
 * combines with a CA. CertRenewal issues a new pair from the CA and stores it in the same
 * provider, so the tests look there to see whether a renewal happened. Check takes the current
 * time as an argument, which lets days pass without waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agentserver/cert_provider.h"
#include "agentserver/cert_renewal.h"
#include "certutil/certutil.h"
#include "support/test_support.h"

namespace quarn::agentserver {
namespace {

using namespace std::chrono_literals;

TEST(CertProvider, ParseChecksThePair) {
  auto ca = certutil::GenerateCA(24h);
  ASSERT_TRUE(ca);
  auto a = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 48h, "localhost");
  auto b = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 48h, "localhost");
  ASSERT_TRUE(a && b);
  struct Case {
    const char* what;
    std::string cert, key, error;
  };
  // An empty error text stands for success. The last case passes a certificate where the key
  // belongs: valid PEM, but with no key in it.
  for (const auto& c : std::vector<Case>{
           {"matching pair", a->CertPEM, a->KeyPEM, ""},
           {"key of another certificate", a->CertPEM, b->KeyPEM, "private key does not match certificate"},
           {"no certificate", "junk", a->KeyPEM, "no certificate in PEM"},
           {"no key", a->CertPEM, a->CertPEM, "no private key in PEM"},
       }) {
    auto got = ParseTLSCertificate(c.cert, c.key);
    EXPECT_EQ(got ? "" : got.error().message, c.error) << c.what;
  }
  auto parsed = ParseTLSCertificate(a->CertPEM, a->KeyPEM);
  ASSERT_TRUE(parsed);
  // The window of an hour on each side allows for the time the test takes. It also shows that the
  // 48 hours are not cut down to the 24 hours of the CA.
  auto left = parsed->NotAfter - std::chrono::system_clock::now();
  EXPECT_GT(left, 47h);
  EXPECT_LT(left, 49h);
}

TEST(CertProvider, SetReplacesWhatTheTLSLayerReads) {
  auto ca = certutil::GenerateCA(24h);
  auto a = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 48h, "localhost");
  auto b = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 48h, "localhost");
  CertProvider p(*ParseTLSCertificate(a->CertPEM, a->KeyPEM));
  auto path = p.Path();
  // The path holds the certificate, a newline and then the key, so one file serves for both.
  EXPECT_EQ(quarn::testing::ReadFile(path), a->CertPEM + "\n" + a->KeyPEM);
  EXPECT_EQ(p.GetCertificate()->CertPEM, a->CertPEM);
  p.Set(*ParseTLSCertificate(b->CertPEM, b->KeyPEM));
  EXPECT_EQ(p.Path(), path);  // the watched path stays
  EXPECT_EQ(quarn::testing::ReadFile(path), b->CertPEM + "\n" + b->KeyPEM);
  EXPECT_EQ(p.GetCertificate()->CertPEM, b->CertPEM);
  // the key stays in memory: nothing under the path is a file on disk
  EXPECT_NE(std::filesystem::read_symlink(path).string().find("memfd:"), std::string::npos);
}

TEST(CertProvider, BuildTLSConfigNeedsACACertificate) {
  auto ca = certutil::GenerateCA(24h);
  auto a = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 48h, "localhost");
  auto p = std::make_shared<CertProvider>(*ParseTLSCertificate(a->CertPEM, a->KeyPEM));
  EXPECT_TRUE(BuildTLSConfig(p, ca->CertPEM));
  auto bad = BuildTLSConfig(p, "not a certificate");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "append CA failed");
}

TEST(CertRenewal, IntervalIsATenthBetweenAMinuteAndSixHours) {
  struct Case {
    std::chrono::nanoseconds validity, interval;
  };
  // A tenth of 365 days is 36.5 days, cut to 6 hours. A tenth of 5 minutes is 30 seconds, raised
  // to 1 minute, and the same lower limit keeps zero validity from giving a zero wait.
  for (const auto& c : std::vector<Case>{
           {24h * 365, 6h},
           {24h, 144min},
           {5min, 1min},
           {30min, 3min},
           {0s, 1min},
       })
    EXPECT_EQ(CertRenewal::Interval(c.validity), c.interval) << c.validity.count();
}

TEST(CertRenewal, RenewsWithinTheRenewBeforeSpan) {
  auto ca = certutil::GenerateCA(24h * 30);
  auto a = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 24h, "localhost");
  auto provider = std::make_shared<CertProvider>(*ParseTLSCertificate(a->CertPEM, a->KeyPEM));
  auto start = std::chrono::system_clock::now();
  // Validity is 10 days, renewal starts 3 days before the end, and the expected expiry is day 10.
  // Check goes by that expiry and not by the certificate, which was issued for 24 hours and would
  // be long expired on day 6.
  CertRenewal r{24h * 10, 24h * 3, ca->CertPEM, ca->KeyPEM, "localhost", provider, start + 24h * 10};
  EXPECT_FALSE(r.Check(start + 24h * 6));  // 4 days left
  EXPECT_EQ(provider->GetCertificate()->CertPEM, a->CertPEM);
  // Exactly 3 days left already counts as due.
  EXPECT_TRUE(r.Check(start + 24h * 7));  // 3 days left
  auto renewed = provider->GetCertificate();
  EXPECT_NE(renewed->CertPEM, a->CertPEM);
  // The new expiry is the time given to Check plus the validity: day 7 plus 10 days.
  EXPECT_EQ(r.ExpectedExpiry, start + 24h * 17);
  // issued now for the full validity; the pair is a working one
  EXPECT_GT(renewed->NotAfter - std::chrono::system_clock::now(), 24h * 9);
  EXPECT_TRUE(ParseTLSCertificate(renewed->CertPEM, renewed->KeyPEM));

  // a broken CA key: the old certificate stays and the next tick tries again
  CertRenewal broken{24h, 24h, ca->CertPEM, "junk", "localhost", provider, start};
  EXPECT_FALSE(broken.Check(start));
  EXPECT_EQ(provider->GetCertificate()->CertPEM, renewed->CertPEM);
  EXPECT_EQ(broken.ExpectedExpiry, start);
}

TEST(CertRenewal, RunEndsWithTheStop) {
  auto ca = certutil::GenerateCA(24h);
  auto a = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, 24h, "localhost");
  auto provider = std::make_shared<CertProvider>(*ParseTLSCertificate(a->CertPEM, a->KeyPEM));
  // With 24 hours left and a 1 hour span nothing is due, so the certificate must be unchanged at
  // the end.
  CertRenewal r{24h, 1h, ca->CertPEM, ca->KeyPEM, "localhost", provider, std::chrono::system_clock::now() + 24h};
  // The jthread passes its own stop token to the lambda. The stop may come before Run has begun,
  // and Run must return in that case too.
  std::jthread t([&](std::stop_token st) { r.Run(st); });
  t.request_stop();
  t.join();  // returns without waiting out the 144-minute interval
  EXPECT_EQ(provider->GetCertificate()->CertPEM, a->CertPEM);
}

}  // namespace
}  // namespace quarn::agentserver
