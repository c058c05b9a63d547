#include "certutil/certutil.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <regex>

#include "support/test_support.h"

namespace quarn::certutil {
namespace {

using namespace std::chrono_literals;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

constexpr auto kDay = std::chrono::hours(24);

// One CA for the suite: RSA key generation is the slow part.
const KeyPair& sharedCA() {
  static const KeyPair ca = [] {
    auto r = GenerateCA(3650 * kDay);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : KeyPair{};
  }();
  return ca;
}

class CertFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& pem) {
    auto p = dir.path() / name;
    WriteFile(p, pem);
    return p.string();
  }
  std::string openssl(const std::string& args) {
    auto r = RunCommand("openssl " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    return r.output;
  }
  std::string text(const std::string& pem) { return openssl("x509 -noout -text -in " + file("x.pem", pem)); }
  // "OK" or the verifier's complaint.
  std::string verify(const std::string& pem, const std::string& purpose) {
    auto r = RunCommand("openssl verify -CAfile " + file("ca.pem", sharedCA().CertPEM) + " -purpose " + purpose + " " +
                        file("leaf.pem", pem) + " 2>&1");
    return r.status == 0 ? "OK" : "refused";
  }
  TempDir dir{"certutil"};
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Days and seconds between the two validity bounds.
std::pair<int, int> validitySpan(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  int days = -1, secs = -1;
  if (x) ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  X509_free(x);
  return {days, secs};
}

TEST_F(CertFiles, TheCAIsSelfSignedForSigningOnly) {
  const auto& ca = sharedCA();
  ASSERT_TRUE(ca.CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n")) << ca.CertPEM;
  ASSERT_TRUE(ca.KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS#8, not encrypted
  auto t = text(ca.CertPEM);
  EXPECT_TRUE(has(t, "Issuer: CN = quarn-ca\n")) << t;
  EXPECT_TRUE(has(t, "Subject: CN = quarn-ca\n")) << t;
  EXPECT_TRUE(has(t, "Public-Key: (2048 bit)")) << t;
  EXPECT_TRUE(has(t, "Signature Algorithm: sha256WithRSAEncryption")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex("Basic Constraints: critical\\n +CA:TRUE\\n"))) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex("Key Usage: critical\\n +Certificate Sign, CRL Sign\\n"))) << t;
  EXPECT_FALSE(has(t, "Extended Key Usage")) << t;
  EXPECT_FALSE(has(t, "Subject Alternative Name")) << t;
  EXPECT_EQ(validitySpan(ca.CertPEM), std::make_pair(3650, 0));
  openssl("verify -CAfile " + file("self.pem", ca.CertPEM) + " " + file("self.pem", ca.CertPEM));
  openssl("pkey -noout -in " + file("k.pem", ca.KeyPEM));
}

TEST_F(CertFiles, ServerCertificateNamesAndPurpose) {
  struct Case {
    const char* host;
    const char* cn;
    const char* san;
  } cases[] = {
      {"", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {":9443", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {" tls://agents-gw:9443/x ", "agents-gw",
       "DNS:agents-gw, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"LocalHost", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"127.0.0.1", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"[::1]:443", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"::ffff:127.0.0.1", "localhost", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"192.0.2.10", "localhost",
       "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:192.0.2.10"},
      {"https://[fd00::5]:8443", "localhost",
       "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP Address:FD00:0:0:0:0:0:0:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cert = GenerateServerCert(sharedCA().CertPEM, sharedCA().KeyPEM, 30 * kDay, c.host);
    ASSERT_TRUE(cert) << cert.error().message;
    auto t = text(cert->CertPEM);
    EXPECT_TRUE(has(t, "Issuer: CN = quarn-ca\n")) << t;
    EXPECT_TRUE(has(t, std::string("Subject: CN = ") + c.cn + "\n")) << t;
    EXPECT_TRUE(has(t, std::string("X509v3 Subject Alternative Name: \n                ") + c.san + "\n")) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("Key Usage: critical\\n +Digital Signature, Key Encipherment\\n")))
        << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("Extended Key Usage: \\n +TLS Web Server Authentication\\n"))) << t;
    EXPECT_FALSE(has(t, "Basic Constraints")) << t;
    EXPECT_EQ(validitySpan(cert->CertPEM), std::make_pair(30, 0));
  }
}

TEST_F(CertFiles, EachLeafVerifiesForItsOwnPurposeOnly) {
  auto server = GenerateServerCert(sharedCA().CertPEM, sharedCA().KeyPEM, 0s, "ctl-gw");
  auto client = GenerateClientCert(sharedCA().CertPEM, sharedCA().KeyPEM, -1s);
  ASSERT_TRUE(server && client);
  EXPECT_EQ(verify(server->CertPEM, "sslserver"), "OK");
  EXPECT_EQ(verify(server->CertPEM, "sslclient"), "refused");
  EXPECT_EQ(verify(client->CertPEM, "sslclient"), "OK");
  EXPECT_EQ(verify(client->CertPEM, "sslserver"), "refused");

  auto t = text(client->CertPEM);
  EXPECT_TRUE(has(t, "Subject: CN = quarn-client\n")) << t;
  EXPECT_TRUE(std::regex_search(t, std::regex("Key Usage: critical\\n +Digital Signature\\n"))) << t;
  EXPECT_FALSE(has(t, "Subject Alternative Name")) << t;
  // zero or less: a year
  EXPECT_EQ(validitySpan(server->CertPEM), std::make_pair(365, 0));
  EXPECT_EQ(validitySpan(client->CertPEM), std::make_pair(365, 0));
  // the leaf's key is its own and matches its certificate
  EXPECT_EQ(openssl("x509 -noout -modulus -in " + file("s.pem", server->CertPEM)),
            openssl("rsa -noout -modulus -in " + file("sk.pem", server->KeyPEM)));
  EXPECT_NE(server->KeyPEM, sharedCA().KeyPEM);
}

TEST_F(CertFiles, SerialsAreRandomAndBelow2To128) {
  auto a = GenerateClientCert(sharedCA().CertPEM, sharedCA().KeyPEM, kDay);
  auto b = GenerateClientCert(sharedCA().CertPEM, sharedCA().KeyPEM, kDay);
  ASSERT_TRUE(a && b);
  auto sa = openssl("x509 -noout -serial -in " + file("a.pem", a->CertPEM));
  auto sb = openssl("x509 -noout -serial -in " + file("b.pem", b->CertPEM));
  EXPECT_NE(sa, sb);
  EXPECT_LE(sa.size(), std::string("serial=\n").size() + 32) << sa;
}

TEST_F(CertFiles, BadCAInputsAreRefused) {
  const auto& ca = sharedCA();
  // the same CA key as PKCS#1
  auto pkcs1 = RunCommand("openssl rsa -traditional -in " + file("k8.pem", ca.KeyPEM) + " 2>/dev/null");
  ASSERT_TRUE(pkcs1.output.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << pkcs1.output;
  struct Case {
    std::string cert, key, want;  // want empty: the library's own message
  } cases[] = {
      {"no pem here", ca.KeyPEM, "failed to parse CA certificate PEM"},
      {"no pem here", "no key either", "failed to parse CA certificate PEM"},  // the certificate first
      {ca.CertPEM, "", "failed to decode CA key PEM"},
      {ca.CertPEM, pkcs1.output, ""},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca.KeyPEM, ""},
  };
  for (const auto& c : cases) {
    auto server = GenerateServerCert(c.cert, c.key, kDay, "x");
    auto client = GenerateClientCert(c.cert, c.key, kDay);
    ASSERT_FALSE(server);
    ASSERT_FALSE(client);
    EXPECT_EQ(server.error().message, client.error().message);
    if (c.want.empty()) {
      EXPECT_TRUE(server.error().message.starts_with("error:")) << server.error().message;
    } else {
      EXPECT_EQ(server.error().message, c.want);
    }
  }
}

TEST(NormalizeServerHost, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" tls://ctl-gw:8443/path ", "ctl-gw"},
      {"[fd00::5]:9443", "fd00::5"},
      {"192.0.2.7", "192.0.2.7"},
      {":9443", ""},
      {"https://example.org", "example.org"},
      {"tls://tcp://h:1", "h"},  // each prefix once, in order
      {"http://tls://h", "tls"},  // "tls://" is looked for before "http://" only
      {"fd00::5", "fd00::5"},  // no port: the whole text
      {"[fd00::5]", "fd00::5"},
      {"host:", "host"},
      {"/only/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeServerHost(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace quarn::certutil
