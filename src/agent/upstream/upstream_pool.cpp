/*
 * Sends requests over mutual-TLS connections and returns the endpoint's verdicts.
 * buildUpstreamConfig turns the settings into an address, a name to verify and a TLS context that
 * the connections share. Analyze takes an idle connection or dials one, runs roundTrip on it and
 * puts it back only after a full exchange; after a failure the connection is dropped and the
 * request is sent once more on a new one. A connection belongs to a single caller between get and
 * put, so mu_ guards just the idle list and is not held during network work.
 */
#include "agent/upstream/upstream_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/upstream/binary_protocol.h"
#include "common/ip.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Reports the earliest queued error and drops the rest, because SSL_get_error also looks at this
// thread's queue and stale entries would mislead a later call.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at the last colon and keeps the brackets: "[::1]:7443" gives "[::1]" and "7443", while
// "::1:7443" is refused. An empty host passes, so ":7443" gives "" and "7443".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']'))
    return false;  // an IPv6 address must be bracketed
  return true;
}

// Waits until fd is ready for the direction SSL asked for, or the deadline passes.
bool waitFor(int fd, bool wantWrite, Clock::time_point deadline, bool hasDeadline) {
  pollfd p{fd, static_cast<short>(wantWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int timeout = -1;
    if (hasDeadline) {
      // Recomputed on each pass, so signals do not stretch the wait; less than a whole millisecond
      // left counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string normalizePEM(std::string_view pem) {
  std::string s;
  s.reserve(pem.size());
  for (size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
      s += '\n';
      ++i;
    } else {
      s += pem[i];
    }
  }
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs after the first pass, so a CR followed by a literal "\n" is also reduced to one LF; a
    // CR without an LF after it is kept.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    t += s[i];
  }
  std::string out(common::TrimSpace(t));
  if (!out.empty()) out += '\n';
  return out;
}

std::string tcpURLToHostPort(std::string_view url) {
  std::string s(common::TrimSpace(url));
  if (s.empty()) return "";
  for (std::string_view prefix : {"tls://", "tcp://", "https://", "http://"})
    if (s.rfind(prefix, 0) == 0) s = s.substr(prefix.size());
  s = s.substr(0, s.find('/'));
  if (!s.empty() && s.front() == ':') s = "127.0.0.1" + s;
  std::string host, port;
  if (!splitHostPort(s, host, port)) return "";
  return s;
}

// The sources have an order: a credentials file, when its path is set, is used instead of the
// three PEM files, and UpstreamAddr goes before the file's tcp_url.
Result<UpstreamTarget> buildUpstreamConfig(const Config& cfg) {
  std::string certPEM, keyPEM, caPEM;
  bool haveCreds = false;
  std::string credsURL;
  std::string credsPath(common::TrimSpace(cfg.CredentialsPath));
  if (!credsPath.empty()) {
    auto raw = readFile(credsPath);
    if (!raw) return Fail(raw.error().Wrap("read credentials"));
    nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("parse credentials: invalid JSON");
    // A missing or null key leaves its string empty and is no error here; empty PEM text fails
    // later, when the key pair or the CA is loaded.
    auto text = [&](const char* key, std::string& out) -> Status {
      if (!j.contains(key) || j[key].is_null()) return {};
      if (!j[key].is_string()) return Fail(std::string("parse credentials: \"") + key + "\" is not a string");
      out = j[key].get<std::string>();
      return {};
    };
    for (auto [k, dst] : {std::pair{"client_cert_pem", &certPEM}, std::pair{"client_key_pem", &keyPEM},
                          std::pair{"ca_pem", &caPEM}, std::pair{"tcp_url", &credsURL}})
      if (auto st = text(k, *dst); !st) return Fail(st.error());
    certPEM = normalizePEM(certPEM);
    keyPEM = normalizePEM(keyPEM);
    caPEM = normalizePEM(caPEM);
    haveCreds = true;
  }
  std::string addr(common::TrimSpace(cfg.UpstreamAddr));
  if (addr.empty() && haveCreds) addr = tcpURLToHostPort(credsURL);
  if (addr.empty()) return Fail("upstream required for proxy/hybrid mode");
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return Fail("invalid upstream address: " + addr);
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();

  if (!haveCreds) {
    if (cfg.CertPath.empty() || cfg.KeyPath.empty() || cfg.CAPath.empty())
      return Fail("set credentials path or all of cert/key/ca");
    auto c = readFile(cfg.CertPath);
    if (!c) return Fail(c.error().Wrap("read cert"));
    auto k = readFile(cfg.KeyPath);
    if (!k) return Fail(k.error().Wrap("read key"));
    auto a = readFile(cfg.CAPath);
    if (!a) return Fail(a.error().Wrap("read ca"));
    certPEM = *c;
    keyPEM = *k;
    caPEM = *a;
  }

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail("tls context: " + sslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    // The context takes its own references to both, so the local owners may free theirs. The last
    // call confirms that the private key belongs to the certificate.
    if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
      return Fail("load key pair: " + sslError());
  }
  {
    X509_STORE* store = X509_STORE_new();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())), BIO_free);
    int added = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, ca) == 1) ++added;
      X509_free(ca);
    }
    // The loop ends on a failed read, which leaves an error queued even after a good bundle.
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      return Fail("invalid ca pem");
    }
    SSL_CTX_set_cert_store(ctx.get(), store);  // takes ownership; the system roots are not used
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return UpstreamTarget{addr, host.empty() ? "127.0.0.1" : host, ctx};
}

struct UpstreamPool::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // The SSL object goes first; SSL_set_fd leaves the descriptor to its owner, so it is closed
  // here, once.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// A poolSize of 0 or less becomes 1. The capacity limits idle connections only; the number in use
// at once has no limit here.
UpstreamPool::UpstreamPool(UpstreamTarget target, int64_t maxPayload, std::chrono::nanoseconds connectTimeout,
                           std::chrono::nanoseconds rwTimeout, int64_t poolSize)
    : target_(std::move(target)),
      maxPayload_(maxPayload),
      connectTimeout_(connectTimeout),
      rwTimeout_(rwTimeout),
      capacity_(static_cast<size_t>(std::max<int64_t>(1, poolSize))) {}

UpstreamPool::~UpstreamPool() { Close(); }

size_t UpstreamPool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void UpstreamPool::Close() {
  // Declared before the lock and so destroyed after it: the connections close with mu_ already
  // released.
  std::deque<std::unique_ptr<Conn>> drained;
  std::lock_guard lock(mu_);
  drained.swap(idle_);
}

// Takes the connection idle longest, while put adds at the back, so idle ones are used in turn.
// Nothing tests whether the peer has closed it meanwhile; the retry in Analyze covers that.
Result<std::unique_ptr<UpstreamPool::Conn>> UpstreamPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.front());
      idle_.pop_front();
      return c;
    }
  }
  return newConn();
}

void UpstreamPool::put(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < capacity_) idle_.push_back(std::move(c));
  // else: c closes as it goes out of scope
}

Result<std::unique_ptr<UpstreamPool::Conn>> UpstreamPool::newConn() {
  dials_++;
  // One deadline covers the connect attempts to all addresses and the TLS handshake together.
  auto deadline = Clock::now() + connectTimeout_;
  std::string host, port;
  splitHostPort(target_.addr, host, port);
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail("dial tcp " + target_.addr + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  auto c = std::make_unique<Conn>();
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, true, deadline, true)) {
        ::close(fd);
        lastErr = "i/o timeout";
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells how, and goes into errno
      // for the message below.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    c->fd = fd;
    break;
  }
  if (c->fd < 0) return Fail("dial tcp " + target_.addr + ": " + lastErr);
  c->ssl = SSL_new(target_.tls.get());
  SSL_set_fd(c->ssl, c->fd);
  auto ip = common::ParseIP(target_.serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
  // An IP is matched against the certificate's address entries and sent without SNI, which does
  // not allow IP literals; a name serves for both SNI and the check.
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target_.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(c->ssl, target_.serverName.c_str());
    X509_VERIFY_PARAM_set1_host(param, target_.serverName.c_str(), 0);
  }
  for (;;) {
    int r = SSL_connect(c->ssl);
    if (r == 1) break;
    int e = SSL_get_error(c->ssl, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitFor(c->fd, e == SSL_ERROR_WANT_WRITE, deadline, true))
      continue;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Fail("tls handshake " + target_.addr + ": i/o timeout");
    return Fail("tls handshake " + target_.addr + ": " + sslError());
  }
  return c;
}

Result<std::string> UpstreamPool::roundTrip(Conn& c, uint8_t kind, std::string_view payload) {
  if (c.fd < 0 || !c.ssl) return Fail("invalid connection");
  // A zero or negative rwTimeout_ means no limit. The deadline is set once, for the write and both
  // reads together.
  bool hasDeadline = rwTimeout_.count() > 0;
  auto deadline = Clock::now() + rwTimeout_;
  // Moves exactly n bytes or fails. After WANT_READ or WANT_WRITE the same buffer and length are
  // passed again, as OpenSSL by default requires for a write. The wait follows what SSL asks for,
  // since a read may need the socket writable and the reverse.
  auto io = [&](auto op, char* buf, size_t n, bool writing) -> Status {
    size_t done = 0;
    while (done < n) {
      int r = op(c.ssl, buf + done, static_cast<int>(n - done));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(c.fd, e == SSL_ERROR_WANT_WRITE, deadline, hasDeadline)) return Fail("i/o timeout");
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && r == 0)) return Fail("EOF");
      return Fail(std::string(writing ? "write: " : "read: ") + sslError());
    }
    return {};
  };
  std::string frame = EncodeFrame(kind, payload);
  if (auto st = io([](SSL* s, char* b, int n) { return SSL_write(s, b, n); }, frame.data(), frame.size(), true); !st)
    return Fail(st.error());
  unsigned char head[5];
  if (auto st = io([](SSL* s, char* b, int n) { return SSL_read(s, b, n); }, reinterpret_cast<char*>(head), 5, false); !st)
    return Fail(st.error());
  // On this return and the next the body is still unread, so the connection is out of step and
  // must not go back to the pool.
  if (head[0] != kFrameVerdict) return Fail("unexpected response type: " + std::to_string(head[0]));
  uint32_t len = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
  if (len > kMaxFrameBytes) return Fail("response too large");
  std::string body(len, '\0');
  if (len > 0) {
    if (auto st = io([](SSL* s, char* b, int n) { return SSL_read(s, b, n); }, body.data(), len, false); !st)
      return Fail(st.error());
  }
  return body;
}

Result<std::string> UpstreamPool::Analyze(std::string_view payload) {
  if (static_cast<int64_t>(payload.size()) > maxPayload_) return Fail("payload too large");
  auto c = get();
  if (!c) return Fail(c.error());
  auto first = roundTrip(**c, kFrameRequest, payload);
  if (first) {
    put(std::move(*c));
    return first;
  }
  c->reset();  // discard the failed connection
  // Dialled anew rather than taken from idle_, whose other connections may be just as stale. The
  // endpoint may see the request twice, as the first try can fail after sending it.
  auto fresh = newConn();
  // The caller gets the first error when redialling fails, and the second when the resend does.
  if (!fresh) return Fail(first.error());
  auto second = roundTrip(**fresh, kFrameRequest, payload);
  if (!second) return Fail(second.error());
  put(std::move(*fresh));
  return second;
}

}  // namespace quarn::agent
