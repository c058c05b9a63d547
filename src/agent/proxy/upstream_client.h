#pragma once
// The inline proxy's client for one HTTP upstream (TCP, TLS or a unix socket): kept-alive
// connections, at most maxConns of them, a bounded wait for a free one, and per-request
// time-outs. Each call blocks its caller; callers are the proxy's worker threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "net/http.h"

namespace quarn::agent {

struct upstreamClientOptions {
  std::string host;      // dial host (TCP) and Host header / TLS name
  std::string port;      // TCP port
  std::string unixPath;  // non-empty: dial this socket instead
  bool tls = false;
  std::string name = "quarn-inline-proxy";  // User-Agent for requests that carry none
  int maxConns = 512;
  std::chrono::milliseconds connWait{5000};
  std::chrono::seconds ioTimeout{30};
  std::chrono::seconds idleTimeout{90};
  size_t readBuf = 16384;
  size_t writeBuf = 16384;
};

struct upstreamRequest {
  std::string method;
  std::string target;
  net::HeaderList headers;
  std::string body;
};

class upstreamClient {
 public:
  explicit upstreamClient(upstreamClientOptions opts);
  ~upstreamClient();
  upstreamClient(const upstreamClient&) = delete;
  upstreamClient& operator=(const upstreamClient&) = delete;

  // One round trip; the response body is read whole. Transport failures only are errors.
  Result<net::HttpResponse> Do(const upstreamRequest& req, std::chrono::milliseconds timeout);

  const upstreamClientOptions& options() const { return opts_; }
  int OpenCount();
  size_t IdleCount();

  struct conn;

 private:
  Result<std::unique_ptr<conn>> acquire();
  void release(std::unique_ptr<conn> c, bool reusable);
  Result<std::unique_ptr<conn>> dial(std::chrono::milliseconds timeout);

  upstreamClientOptions opts_;
  struct tlsContext;
  std::unique_ptr<tlsContext> tls_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<conn>> idle_;
  int open_ = 0;
};

}  // namespace quarn::agent
