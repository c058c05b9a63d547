#pragma once
// Outbound HTTP requests (webhooks, list downloads, captcha site-verify) over libcurl, each
// with its own timeout. Safe to use from many threads; every call uses its own handle. Sockets
// are close-on-exec.
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "net/http.h"

namespace quarn::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::string body{};
  std::chrono::milliseconds timeout{10'000};
  size_t maxResponseBytes = 64 << 20;  // larger answers fail
  bool followRedirects = false;
  std::string unixSocketPath{};  // set: connect to this socket whatever host the url names
  bool noProxy = false;          // connect directly even when the environment names a proxy
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
};

// Fails on transport errors only; any HTTP status is a response. The connection closes after it.
Result<ClientResponse> Do(const ClientRequest& request);

// Requests whose connections outlive them: up to maxIdle connections stay open for the next
// request to the same server. Safe to use from many threads.
class Client {
 public:
  explicit Client(long maxIdle);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ClientResponse> Do(const ClientRequest& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::net
