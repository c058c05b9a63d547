#pragma once
// The inline proxy's client for one HTTP upstream (TCP, TLS or a unix socket): kept-alive
// connections, at most maxConns of them, a bounded wait for a free one, and per-request
// time-outs. Requests run asynchronously on the proxy's I/O threads, so a slow upstream holds
// no thread while it keeps a request waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

using upstreamCallback = std::function<void(Result<net::HttpResponse>)>;

class upstreamClient {
 public:
  explicit upstreamClient(upstreamClientOptions opts);
  ~upstreamClient();
  upstreamClient(const upstreamClient&) = delete;
  upstreamClient& operator=(const upstreamClient&) = delete;

  // One round trip; done is called once, on an I/O thread of the proxy, with the response
  // (body read whole) or a transport failure. The client may be destroyed meanwhile.
  void AsyncDo(upstreamRequest req, std::chrono::milliseconds timeout, upstreamCallback done);
  // The same, waiting for the answer; never call it on a proxy I/O thread.
  Result<net::HttpResponse> Do(upstreamRequest req, std::chrono::milliseconds timeout);

  const upstreamClientOptions& options() const;
  int OpenCount();
  size_t IdleCount();

  struct pool;

 private:
  std::shared_ptr<pool> pool_;
};

// The bytes a client of these options sends for the request (tests and fuzzing).
std::string upstreamRequestWire(upstreamRequest req, const upstreamClientOptions& opts);

// The target sent upstream: an absolute-form target ("http://host/p?q") loses its scheme and
// host, which are the upstream's to give; path and query stay.
std::string originFormTarget(std::string_view target);

}  // namespace quarn::agent
