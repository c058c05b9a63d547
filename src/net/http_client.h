#pragma once
// Outbound HTTP requests (webhooks, list downloads, captcha site-verify) over libcurl, each
// with its own timeout. Safe to use from many threads; every call uses its own handle. Sockets
// are close-on-exec.
#include <chrono>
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

// Fails on transport errors only; any HTTP status is a response.
Result<ClientResponse> Do(const ClientRequest& request);

}  // namespace quarn::net
