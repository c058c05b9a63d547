// The upstream pool against a loopback TLS stand-in that requires client certificates.
#include "agent/upstream/upstream_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <list>
#include <thread>

#include "agent/upstream/binary_protocol.h"
#include "support/test_support.h"
#include "support/tls_stand_in.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;

using quarn::testing::Certs;

// The shared stand-in, answering with the length of each request so tests can tell them apart.
class StandIn : public quarn::testing::StandIn {
 public:
  // Answers with the request's size, so a reply mixed up between requests of different lengths
  // would show.
  explicit StandIn(const Certs& certs) : quarn::testing::StandIn(certs) {
    answerFor = [](const std::string& p) { return R"({"action":"block","len":)" + std::to_string(p.size()) + "}"; };
  }
};

class UpstreamPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    certs = new Certs();
  }
  static void TearDownTestSuite() { delete certs; }
  void SetUp() override { QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates"); }

  Config config(const std::string& addr) {
    Config c;
    c.UpstreamAddr = addr;
    c.CertPath = certs->path("cli.pem");
    c.KeyPath = certs->path("cli.key");
    c.CAPath = certs->path("ca.pem");
    return c;
  }
  // The defaults keep up to two idle connections and give a 300 ms read and write deadline, which
  // the slow mode's 400 ms answers miss on purpose.
  std::unique_ptr<UpstreamPool> pool(const std::string& addr, int64_t size = 2,
                                     std::chrono::milliseconds rw = std::chrono::milliseconds(300)) {
    auto t = buildUpstreamConfig(config(addr));
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return std::make_unique<UpstreamPool>(*t, kMaxFrameBytes, std::chrono::milliseconds(700), rw, size);
  }
  static Certs* certs;
};
Certs* UpstreamPoolTest::certs = nullptr;

TEST_F(UpstreamPoolTest, RoundTripsReuseAndIdleCap) {
  StandIn s(*certs);
  auto p = pool(s.addr(), 2);
  auto v = p->Analyze(R"({"method":"GET"})");
  ASSERT_TRUE(v) << v.error().message;
  // The request {"method":"GET"} is 16 bytes long.
  EXPECT_EQ(*v, R"({"action":"block","len":16})");
  ASSERT_TRUE(p->Analyze("{}"));
  EXPECT_EQ(p->Dials(), 1u);  // the connection was kept and reused

  std::vector<std::thread> ts;
  std::atomic<int> okCount{0};
  s.mode = StandIn::Mode::Slow;  // keep the five requests in flight together
  p->Close();
  // has_value() adds 0 or 1, and the counter is atomic because five threads add to it.
  for (int i = 0; i < 5; ++i) ts.emplace_back([&] { okCount += p->Analyze("{}").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 0);  // 400 ms answers miss the 300 ms deadline, also on the retry
  s.mode = StandIn::Mode::Answer;
  // A second pool with a two-second deadline, so the same slow answers now arrive in time.
  auto p2 = pool(s.addr(), 2, std::chrono::milliseconds(2000));
  s.mode = StandIn::Mode::Slow;
  ts.clear();
  for (int i = 0; i < 5; ++i) ts.emplace_back([&] { okCount += p2->Analyze("{}").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 5);
  // The size of 2 limits the connections kept idle, not those in use: five overlapping requests
  // each dial their own.
  EXPECT_EQ(p2->Dials(), 5u);
  // When the five finish, those beyond the cap are closed instead of kept, so one or two remain.
  EXPECT_LE(p2->IdleCount(), 2u);
  EXPECT_GE(p2->IdleCount(), 1u);
}

TEST_F(UpstreamPoolTest, RetriesOnceOnAFreshConnection) {
  StandIn s(*certs);
  auto p = pool(s.addr());
  s.mode = StandIn::Mode::WrongKind;
  auto wrong = p->Analyze("{}");
  ASSERT_FALSE(wrong);
  // A reply of the wrong kind counts as a failed attempt. The error names the kind that arrived.
  EXPECT_EQ(wrong.error().message, "unexpected response type: 7");
  EXPECT_EQ(p->Dials(), 2u);  // the first attempt and one retry
  s.mode = StandIn::Mode::CloseAfterAccept;
  EXPECT_FALSE(p->Analyze("{}"));
  s.mode = StandIn::Mode::Answer;
  EXPECT_TRUE(p->Analyze("{}"));
  // an idle connection the endpoint dropped is replaced transparently by the retry
  p.reset();
}

// Both limits let a document of exactly their size through and refuse one byte more.
TEST_F(UpstreamPoolTest, SizeLimitsAtExactlyTheLimit) {
  StandIn s(*certs);
  s.answerFor = [](const std::string& p) {
    if (p == "answer-at-limit") return std::string(kMaxFrameBytes, 'v');
    if (p == "answer-over-limit") return std::string(kMaxFrameBytes + 1, 'v');
    return std::string(R"({"action":"allow"})");
  };
  auto t = buildUpstreamConfig(config(s.addr()));
  ASSERT_TRUE(t);
  // The 100 limits requests alone: this pool still accepts an answer of kMaxFrameBytes. The
  // ten-second deadline leaves room to move answers of that size through TLS.
  UpstreamPool p(*t, 100, std::chrono::milliseconds(700), std::chrono::seconds(10), 2);
  EXPECT_TRUE(p.Analyze(std::string(100, 'x'))) << "a request of exactly the limit";
  auto over = p.Analyze(std::string(101, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "payload too large");

  auto atLimit = p.Analyze("answer-at-limit");
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->size(), kMaxFrameBytes);
  auto tooLarge = p.Analyze("answer-over-limit");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "response too large");
}

TEST_F(UpstreamPoolTest, RefusesWithoutTrustOrEndpoint) {
  // Nothing is expected to listen on port 1. The oversized request still reports its size and not
  // a dial error, so the size is checked before any connection is tried.
  auto big = pool("127.0.0.1:1");
  EXPECT_EQ(big->Analyze(std::string(kMaxFrameBytes + 1, 'x')).error().message, "payload too large");
  auto down = big->Analyze("{}");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("dial tcp 127.0.0.1:1"), std::string::npos);

  // an endpoint whose certificate is not signed by our CA is refused
  Config c = config("127.0.0.1:9");
  // The client's own certificate and key stay as they were. With just the CA swapped, the
  // handshake fails because the pool rejects the server, not the other way round.
  c.CAPath = certs->path("other.pem");
  StandIn s(*certs);
  c.UpstreamAddr = s.addr();
  auto t = buildUpstreamConfig(c);
  ASSERT_TRUE(t);
  UpstreamPool p(*t, kMaxFrameBytes, std::chrono::milliseconds(700), std::chrono::milliseconds(300), 1);
  auto r = p.Analyze("{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("tls handshake"), std::string::npos);
}

TEST_F(UpstreamPoolTest, StandInRequiresClientCertificatesPerOpenSSLClient) {
  StandIn s(*certs);
  // TLS 1.2, so that the refusal of a certificate-less client shows in the handshake itself
  std::string base = "openssl s_client -tls1_2 -connect " + s.addr() + " -CAfile " + certs->path("ca.pem") +
                     " -verify_return_error -brief < /dev/null 2>&1";
  // With standard input at /dev/null the client ends once the handshake is over, and the timeout
  // covers a server that never answers.
  auto without = RunCommand("timeout 5 " + base);
  auto with = RunCommand("timeout 5 openssl s_client -connect " + s.addr() + " -CAfile " + certs->path("ca.pem") +
                         " -cert " + certs->path("cli.pem") + " -key " + certs->path("cli.key") +
                         " -verify_return_error -brief < /dev/null 2>&1");
  EXPECT_NE(with.output.find("Verification: OK"), std::string::npos) << with.output;
  EXPECT_EQ(without.output.find("CONNECTION ESTABLISHED"), std::string::npos) << without.output;
  EXPECT_NE(without.output.find("alert"), std::string::npos) << without.output;
}

TEST(UpstreamConfig, AddressesAndPEMs) {
  struct Case {
    const char *url, *want;
  } cases[] = {
      {"tls://:7443/path", "127.0.0.1:7443"}, {" tcp://edge.example:9000 ", "edge.example:9000"},
      {"https://h:1/x", "h:1"},                {"tls://host-without-port", ""},
      {"", ""},                                {"[::1]:8443", "[::1]:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpURLToHostPort(c.url), c.want) << c.url;
  // The input mixes the two characters backslash and n with a real CRLF. Both become one line end,
  // the outer blanks go and a final line end is added.
  EXPECT_EQ(normalizePEM("  -----BEGIN X-----\\nAAA\r\nBBB\\n-----END X-----  "),
            "-----BEGIN X-----\nAAA\nBBB\n-----END X-----\n");
  EXPECT_EQ(normalizePEM("   "), "");

  // One Config is filled in step by step, so each call gets past the previous check and stops at
  // the next: no address, address without a port, no credentials, then files that cannot be read.
  // The order of the checks is thus tested too.
  Config c;
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "upstream required for proxy/hybrid mode");
  c.UpstreamAddr = "no-port";
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "invalid upstream address: no-port");
  c.UpstreamAddr = "h:1";
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "set credentials path or all of cert/key/ca");
  c.CertPath = "/nonexistent/c";
  c.KeyPath = "/nonexistent/k";
  c.CAPath = "/nonexistent/a";
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(buildUpstreamConfig(c).error().message.rfind("read cert: ", 0), 0u);
}

TEST(UpstreamConfig, CredentialsFileWithEscapedLineEnds) {
  Certs certs;
  QUARN_REQUIRE_PEER(certs.ok(), "openssl could not make test certificates");
  // Turns each line end into a backslash and an n. JSON then escapes the backslash, so the value
  // still holds the two characters after parsing and has to be normalised before OpenSSL can read
  // it.
  auto escaped = [](std::string pem) {
    std::string out;
    for (char ch : pem) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out;
  };
  nlohmann::json j = {{"client_cert_pem", escaped(quarn::testing::ReadFile(certs.path("cli.pem")))},
                      {"client_key_pem", escaped(quarn::testing::ReadFile(certs.path("cli.key")))},
                      {"ca_pem", escaped(quarn::testing::ReadFile(certs.path("ca.pem")))},
                      {"tcp_url", "tls://:7443/analyze"}};
  TempDir d("creds");
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", j.dump());
  // Just the credentials path is set, so the address has to come from the file's tcp_url. That has
  // no host, which gives 127.0.0.1.
  Config c;
  c.CredentialsPath = (d.path() / "mtls-credentials.json").string();
  auto t = buildUpstreamConfig(c);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->addr, "127.0.0.1:7443");
  // The server name is the address without its port.
  EXPECT_EQ(t->serverName, "127.0.0.1");

  // A tcp_url without a port yields no address, which is reported just like having none
  // configured.
  j["tcp_url"] = "tls://no-port";
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", j.dump());
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "upstream required for proxy/hybrid mode");
  j["ca_pem"] = "garbage";
  // Takes the place of the unusable tcp_url, so that the call gets as far as the bad CA text.
  c.UpstreamAddr = "h:1";
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", j.dump());
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "invalid ca pem");
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", "{not json");
  EXPECT_EQ(buildUpstreamConfig(c).error().message.rfind("parse credentials: ", 0), 0u);
}

}  // namespace
}  // namespace quarn::agent
