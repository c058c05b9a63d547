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

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;

// CA, server certificate for 127.0.0.1 and a client certificate, made with the openssl tool.
class Certs {
 public:
  Certs() : dir_("upstream-certs") {
    std::string d = dir_.str();
    std::string script =
        "set -e; cd " + d + "\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > srv.ext\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout cli.key -out cli.csr -subj /CN=agent 2>/dev/null\n"
        "printf 'extendedKeyUsage=clientAuth\\n' > cli.ext\n"
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 -extfile cli.ext 2>/dev/null\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other 2>/dev/null\n";
    quarn::testing::WriteFile(dir_.path() / "make.sh", script);
    ok_ = RunCommand("bash " + d + "/make.sh 2>&1").status == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.str() + "/" + name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Answers kind-2 frames; the behaviour can be switched per connection.
class StandIn {
 public:
  enum class Mode { Answer, Slow, WrongKind, CloseAfterAccept };

  explicit StandIn(const Certs& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.path("srv.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.path("srv.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, certs.path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~StandIn() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> accepted{0};

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted++;
      Mode m = mode;
      conns_.emplace_back([this, c, m] { serve(c, m); });
    }
  }
  void serve(int c, Mode m) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (m != Mode::CloseAfterAccept && SSL_accept(ssl) == 1) {
      for (;;) {
        unsigned char h[5];
        if (SSL_read(ssl, h, 5) != 5) break;
        uint32_t len = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
        std::string p(len, '\0');
        size_t got = 0;
        while (got < len) {
          int r = SSL_read(ssl, p.data() + got, int(len - got));
          if (r <= 0) break;
          got += r;
        }
        if (m == Mode::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::string out = EncodeFrame(m == Mode::WrongKind ? 7 : kFrameVerdict, R"({"action":"block","len":)" + std::to_string(len) + "}");
        if (SSL_write(ssl, out.data(), int(out.size())) <= 0) break;
        if (stop_) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::thread> conns_;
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
  EXPECT_EQ(*v, R"({"action":"block","len":16})");
  ASSERT_TRUE(p->Analyze("{}"));
  EXPECT_EQ(p->Dials(), 1u);  // the connection was kept and reused

  std::vector<std::thread> ts;
  std::atomic<int> okCount{0};
  s.mode = StandIn::Mode::Slow;  // keep the five requests in flight together
  p->Close();
  for (int i = 0; i < 5; ++i) ts.emplace_back([&] { okCount += p->Analyze("{}").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 0);  // 400 ms answers miss the 300 ms deadline, also on the retry
  s.mode = StandIn::Mode::Answer;
  auto p2 = pool(s.addr(), 2, std::chrono::milliseconds(2000));
  s.mode = StandIn::Mode::Slow;
  ts.clear();
  for (int i = 0; i < 5; ++i) ts.emplace_back([&] { okCount += p2->Analyze("{}").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 5);
  EXPECT_EQ(p2->Dials(), 5u);
  EXPECT_LE(p2->IdleCount(), 2u);
  EXPECT_GE(p2->IdleCount(), 1u);
}

TEST_F(UpstreamPoolTest, RetriesOnceOnAFreshConnection) {
  StandIn s(*certs);
  auto p = pool(s.addr());
  s.mode = StandIn::Mode::WrongKind;
  auto wrong = p->Analyze("{}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "unexpected response type: 7");
  EXPECT_EQ(p->Dials(), 2u);  // the first attempt and one retry
  s.mode = StandIn::Mode::CloseAfterAccept;
  EXPECT_FALSE(p->Analyze("{}"));
  s.mode = StandIn::Mode::Answer;
  EXPECT_TRUE(p->Analyze("{}"));
  // an idle connection the endpoint dropped is replaced transparently by the retry
  p.reset();
}

TEST_F(UpstreamPoolTest, RefusesWithoutTrustOrEndpoint) {
  auto big = pool("127.0.0.1:1");
  EXPECT_EQ(big->Analyze(std::string(kMaxFrameBytes + 1, 'x')).error().message, "payload too large");
  auto down = big->Analyze("{}");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("dial tcp 127.0.0.1:1"), std::string::npos);

  // an endpoint whose certificate is not signed by our CA is refused
  Config c = config("127.0.0.1:9");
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
  EXPECT_EQ(normalizePEM("  -----BEGIN X-----\\nAAA\r\nBBB\\n-----END X-----  "),
            "-----BEGIN X-----\nAAA\nBBB\n-----END X-----\n");
  EXPECT_EQ(normalizePEM("   "), "");

  Config c;
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "upstream required for proxy/hybrid mode");
  c.UpstreamAddr = "no-port";
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "invalid upstream address: no-port");
  c.UpstreamAddr = "h:1";
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "set credentials path or all of cert/key/ca");
  c.CertPath = "/nonexistent/c";
  c.KeyPath = "/nonexistent/k";
  c.CAPath = "/nonexistent/a";
  EXPECT_EQ(buildUpstreamConfig(c).error().message.rfind("read cert: ", 0), 0u);
}

TEST(UpstreamConfig, CredentialsFileWithEscapedLineEnds) {
  Certs certs;
  QUARN_REQUIRE_PEER(certs.ok(), "openssl could not make test certificates");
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
  Config c;
  c.CredentialsPath = (d.path() / "mtls-credentials.json").string();
  auto t = buildUpstreamConfig(c);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->addr, "127.0.0.1:7443");
  EXPECT_EQ(t->serverName, "127.0.0.1");

  j["tcp_url"] = "tls://no-port";
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", j.dump());
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "upstream required for proxy/hybrid mode");
  j["ca_pem"] = "garbage";
  c.UpstreamAddr = "h:1";
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", j.dump());
  EXPECT_EQ(buildUpstreamConfig(c).error().message, "invalid ca pem");
  quarn::testing::WriteFile(d.path() / "mtls-credentials.json", "{not json");
  EXPECT_EQ(buildUpstreamConfig(c).error().message.rfind("parse credentials: ", 0), 0u);
}

}  // namespace
}  // namespace quarn::agent
