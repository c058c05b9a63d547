#pragma once
// The mutual-TLS client of a remote analysis endpoint: a small pool of kept-open connections,
// a connect time-out, a round-trip deadline and one retry on a fresh connection.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/config/agent_config.h"
#include "common/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quarn::agent {

// Where and how to reach the endpoint.
struct UpstreamTarget {
  std::string addr;        // host:port
  std::string serverName;  // name (or address) the endpoint's certificate must carry
  std::shared_ptr<SSL_CTX> tls;
};

// Address and TLS client settings from the credentials file or the three PEM files.
Result<UpstreamTarget> buildUpstreamConfig(const Config& cfg);
// "tls://:7443/x" -> "127.0.0.1:7443"; "" when there is no usable host:port.
std::string tcpURLToHostPort(std::string_view url);
// Literal "\n" sequences become line ends, CRLF becomes LF, one trailing line end.
std::string normalizePEM(std::string_view pem);

class UpstreamPool {
 public:
  UpstreamPool(UpstreamTarget target, int64_t maxPayload, std::chrono::nanoseconds connectTimeout,
               std::chrono::nanoseconds rwTimeout, int64_t poolSize);
  ~UpstreamPool();

  // Sends a request document, returns the verdict document.
  Result<std::string> Analyze(std::string_view payload);
  // Closes the idle connections; connections in use are not touched.
  void Close();

  const std::string& Addr() const { return target_.addr; }
  int64_t MaxPayloadBytes() const { return maxPayload_; }
  size_t IdleCount();
  uint64_t Dials() const { return dials_; }

 private:
  struct Conn;
  Result<std::unique_ptr<Conn>> get();
  void put(std::unique_ptr<Conn> c);
  Result<std::unique_ptr<Conn>> newConn();
  Result<std::string> roundTrip(Conn& c, uint8_t kind, std::string_view payload);

  UpstreamTarget target_;
  int64_t maxPayload_;
  std::chrono::nanoseconds connectTimeout_;
  std::chrono::nanoseconds rwTimeout_;
  size_t capacity_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_;
  std::atomic<uint64_t> dials_{0};
};

}  // namespace quarn::agent
