#pragma once
// A loopback endpoint of the binary framed protocol over mutual TLS, with certificates made by
// the openssl tool, for the suites that talk to a remote analysis endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "agent/upstream/binary_protocol.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace quarn::testing {

using agent::EncodeFrame;
using agent::kFrameVerdict;

// Answers kind-2 frames; the behaviour can be switched per connection.
class StandIn {
 public:
  enum class Mode { Answer, Slow, WrongKind, CloseAfterAccept };

  // port 0 picks a free port; a given port lets a test restart the endpoint where it was.
  explicit StandIn(const Certs& certs, uint16_t port = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.path("srv.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.path("srv.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, certs.path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    port_ = port;
    fd_ = ListenLoopback(port_);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~StandIn() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      // connections a client keeps open would hold their threads in a read forever
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t OpenConnections() {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> accepted{0};
  // When above 0, a connection that stays idle this long after an answer is closed, as an
  // endpoint with an idle time-out does: plainly (FIN), after a close_notify, or by a reset.
  enum class IdleClose { Plain, CloseNotify, Reset };
  std::atomic<int> closeIdleAfterMs{0};
  std::atomic<IdleClose> idleClose{IdleClose::Plain};
  std::atomic<int> idleClosed{0};
  std::string answer = R"({"action":"block","score":999,"analyze_method":"semantic","message":"remote"})";
  // When set, the verdict for each request payload (otherwise `answer`).
  std::function<std::string(const std::string& payload)> answerFor;
  // Changes the answer while connections are being served.
  void SetAnswer(std::string a) {
    std::lock_guard lock(mu_);
    answer = std::move(a);
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted++;
      {
        std::lock_guard lock(mu_);
        open_.push_back(c);
      }
      Mode m = mode;
      conns_.emplace_back([this, c, m] { serve(c, m); });
    }
  }
  void serve(int c, Mode m) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (m != Mode::CloseAfterAccept && SSL_accept(ssl) == 1) {
      for (bool first = true;; first = false) {
        if (int idle = closeIdleAfterMs; !first && idle > 0 && SSL_pending(ssl) == 0) {
          pollfd p{c, POLLIN, 0};
          if (::poll(&p, 1, idle) == 0) {
            idleClosed++;
            if (idleClose == IdleClose::Reset) {
              linger l{1, 0};
              ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else if (idleClose == IdleClose::CloseNotify) {
              SSL_shutdown(ssl);
            }
            break;
          }
        }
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
        std::string verdict;
        {
          std::lock_guard lock(mu_);
          verdict = answerFor ? answerFor(p) : answer;
        }
        std::string out = EncodeFrame(m == Mode::WrongKind ? 7 : kFrameVerdict, verdict);
        if (SSL_write(ssl, out.data(), int(out.size())) <= 0) break;
        if (stop_) break;
      }
    }
    SSL_free(ssl);
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::close(c);
  }

  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::list<std::thread> conns_;
  std::mutex mu_;
  std::vector<int> open_;
};

}  // namespace quarn::testing
