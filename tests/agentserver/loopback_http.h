/*
 * Answers connections one after another on a single thread, which the constructor starts once the
 * listening socket exists. Tests may change the bodies while it runs, as Set and the serving
 * thread share the map under the mutex, and the hit count and the stop flag are atomic. The
 * destructor ends the accept loop and joins the thread.
 */
#pragma once
// A tiny HTTP/1.0-style server on 127.0.0.1 with fixed bodies per path, for download tests. A
// path without a body answers 404; the connection closes after each answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace quarn::agentserver::testing {

class LoopbackHTTP {
 public:
  explicit LoopbackHTTP(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    fd_ = ::quarn::testing::ListenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHTTP() {
    // Set before the shutdown, so that the loop finds it when accept comes back with an error.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits() const { return hits_; }
  // An empty body removes the path (404).
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    if (body.empty()) bodies_.erase(path); else bodies_[path] = std::move(body);
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request body is not looked at. A
      // client that closes early ends the loop with what has come so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // In "GET /bing HTTP/1.1" the spaces are at 3 and 9, so substr(4, 5) gives /bing.
      auto sp = req.find(' ');
      auto path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      bool found = false;
      std::string body = "not found";
      {
        std::lock_guard lock(mu_);
        // Copied under the lock, so that a Set during the writing below cannot change the answer
        // and need not wait for it.
        if (auto it = bodies_.find(path); it != bodies_.end()) found = true, body = it->second;
      }
      std::string head = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      // write may take only part of a large body, so it goes on from the offset reached.
      for (size_t off = 0; off < out.size();) {
        auto n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
      // Counted after the connection is closed, so a test that has seen n hits knows that n
      // requests were dealt with.
      ++hits_;
    }
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

}  // namespace quarn::agentserver::testing
