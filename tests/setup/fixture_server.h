/*
 * Accepts TLS connections on one thread and hands each to a thread of its own, which reads a
 * single request head, logs it, looks up the handler for its path and writes the reply before
 * closing. Routes, request log and connection threads are shared under mu_, so a test may change
 * routes or read the log while requests are running. Unknown paths get a 404 and are logged too.
 * The destructor ends stalls early and waits for every connection thread.
 */
#pragma once
// A loopback HTTPS server standing in for the public data services: one answer per path, with
// slow, cut-short and redirecting answers on demand. Its certificate comes from a CA made with
// the openssl tool, which clients trust through their CA-bundle setting.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certs.h"

namespace quarn::testing {

struct FixtureRequest {
  std::string method;
  std::string path;
  // The part after "?", not decoded; empty when there is none.
  std::string query;
  std::string userAgent;
};

struct FixtureReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // After this many body bytes: wait `stall`, or hang up when cutShort (the length header
  // still announces the whole body).
  size_t pauseAfter = std::string::npos;
  std::chrono::milliseconds stall{0};
  bool cutShort = false;
};

class FixtureServer {
 public:
  using Handler = std::function<FixtureReply(const FixtureRequest&)>;

  explicit FixtureServer(const Certs& certs) {
    ::signal(SIGPIPE, SIG_IGN);  // clients that give up close their end while a body is sent
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.path("srv.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.path("srv.key").c_str(), SSL_FILETYPE_PEM);
    fd_ = ListenLoopback(port_);
    // Started last, because the accept loop uses the socket and its connection threads use the TLS
    // context.
    acceptor_ = std::thread([this] { loop(); });
  }
  ~FixtureServer() {
    // Set before the socket is shut down: the accept loop leaves on a failed accept only if it
    // sees this flag, and otherwise tries again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // The acceptor has ended, so no thread can be added any more. The list is moved out and joined
    // without the lock, because a connection thread may still need mu_ to finish its request.
    std::list<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    SSL_CTX_free(ctx_);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(h);
  }
  void serve(const std::string& path, FixtureReply reply) {
    route(path, [reply](const FixtureRequest&) { return reply; });
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    routes_.clear();
    seen_.clear();
  }
  // Returns a copy taken under the lock, so the caller can walk it while new requests arrive.
  std::vector<FixtureRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void loop() {
    for (;;) {
      // Close-on-exec keeps programs started by the tests from inheriting the connection and
      // holding it open.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      conns_.emplace_back([this, c] { handle(c); });
    }
  }

  static bool writeAll(SSL* ssl, std::string_view data) {
    // Repeats until all bytes are taken, and gives up when the client has gone. Empty data
    // succeeds without a call to SSL_write.
    while (!data.empty()) {
      int w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  void handle(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that refuses the certificate may fail here, in which case no request is logged.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers, with a size limit; a request body is not
      // interpreted.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) break;
        head.append(buf, static_cast<size_t>(r));
      }
      if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, head);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  void respond(SSL* ssl, const std::string& head) {
    FixtureRequest req;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the six characters
    // "/a?b=1", split into path "/a" and query "b=1".
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    size_t ua = head.find("\r\nUser-Agent: ");
    if (ua != std::string::npos) {
      // 14 is the length of the searched text, line break and trailing space included.
      size_t from = ua + 14;
      req.userAgent = head.substr(from, head.find("\r\n", from) - from);
    }
    // Copied under the lock but called after its release, so a handler that sleeps does not block
    // other connections or a change of routes.
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) h = it->second;
    }
    FixtureReply reply = h ? h(req) : FixtureReply{404, {}, "not found\n"};
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fixture\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // A HEAD reply ends here, with the Content-Length that a GET would have.
    if (!writeAll(ssl, out) || req.method == "HEAD") return;
    std::string_view body = reply.body;
    // With the default npos, or a body no longer than pauseAfter, there is no pause and no cut.
    if (reply.pauseAfter < body.size()) {
      if (!writeAll(ssl, body.substr(0, reply.pauseAfter))) return;
      if (reply.cutShort) return;
      // Waits in steps of 20 ms and watches stop_, so a 30 s stall does not hold up the
      // destructor.
      auto until = std::chrono::steady_clock::now() + reply.stall;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      body.remove_prefix(reply.pauseAfter);
    }
    writeAll(ssl, body);
  }

  SSL_CTX* ctx_;
  int fd_;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the acceptor and stalled connections read it
  // without the lock.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::map<std::string, Handler> routes_;
  std::vector<FixtureRequest> seen_;
};

}  // namespace quarn::testing
