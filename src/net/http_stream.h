#pragma once
// Outbound HTTP requests whose answer is read as a stream, for downloads too large to hold in
// memory. The caller pulls the body in pieces on its own thread; nothing runs in the background.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "net/http.h"

namespace quarn::net {

struct StreamRequest {
  std::string method = "GET";  // GET or HEAD
  std::string url{};
  // How errors name the request; empty: the url. Callers whose url holds a secret pass it without.
  std::string displayURL{};
  HeaderList headers{};
  std::chrono::milliseconds timeout{600'000};  // the whole exchange: connection, headers and body
  bool followRedirects = true;
  bool httpsOnly = false;  // plain http refused, for the request and for every redirect
  std::string caFile{};  // PEM bundle of trusted CAs; empty: the system's store
  std::stop_token stop{};
  TimePoint deadline{};  // zero: none
};

class ClientStream {
 public:
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Returns once the final answer's headers are in (redirects already followed). Fails on
  // transport errors only; any HTTP status is an answer.
  static Result<std::unique_ptr<ClientStream>> Open(const StreamRequest& request);

  int Status() const;
  const HeaderList& Headers() const;

  // Copies up to n bytes of the body into buf; 0 at its end. A transport failure, a stop
  // request or the deadline during the body is an error.
  Result<size_t> Read(char* buf, size_t n);

  struct Impl;

 private:
  explicit ClientStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::net
