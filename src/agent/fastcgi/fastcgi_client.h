#pragma once
// FastCGI 1.0 client (Responder role) with a pool of kept-open connections, over TCP or a unix
// socket, for application servers such as php-fpm behind the inline proxy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http.h"

namespace quarn::agent {

struct FCGIResponse {
  int Status = 200;
  std::map<std::string, std::vector<std::string>> Headers;  // names as the application wrote them
  std::string Body;

  // Copies status, every header value (one line each) and the body into an HTTP response.
  void ApplyToResponse(net::HttpResponse& resp) const;
};

// Name-value pairs in the order they are sent.
using FCGIParams = std::vector<std::pair<std::string, std::string>>;

class FCGIPool {
 public:
  ~FCGIPool();

  // Does one request and collects the whole answer.
  Result<FCGIResponse> Do(std::string_view method, std::string_view requestURI, std::string_view host,
                          std::string_view clientIP, const std::map<std::string, std::vector<std::string>>& headers,
                          std::string_view body);
  // Same, with the arguments taken from an incoming request.
  Result<FCGIResponse> DoForRequest(const net::HttpRequest& req, std::string_view clientIP);
  // Marks the pool closed and closes the idle connections.
  void Close();

  // The CGI parameters sent for a request (exposed for tests and diagnostics).
  FCGIParams buildCGIParams(std::string_view method, std::string_view requestURI, std::string_view host,
                            std::string_view clientIP, const std::map<std::string, std::vector<std::string>>& headers,
                            std::string_view contentType, size_t bodyLen) const;

  std::string network;  // "tcp" or "unix"
  std::string addr;
  std::string DocRoot;
  std::string Index;
  int maxConns = 0;
  std::chrono::seconds idleLimit{60};
  std::chrono::milliseconds slotWait{5000};
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds ioTimeout{30000};

  // Open connections (idle and busy) and idle ones, for tests.
  int OpenCount();
  size_t IdleCount();

 private:
  friend Result<std::unique_ptr<FCGIPool>> ParseFCGIUpstream(std::string_view, std::string_view, std::string_view,
                                                             int);
  struct Conn;
  FCGIPool() = default;
  Result<std::unique_ptr<Conn>> get();
  void put(std::unique_ptr<Conn> c);
  void discard(std::unique_ptr<Conn> c);
  Result<std::unique_ptr<Conn>> dial();
  Status execute(Conn& c, std::string_view method, std::string_view requestURI, std::string_view host,
                 std::string_view clientIP, const std::map<std::string, std::vector<std::string>>& headers,
                 std::string_view body);
  Result<FCGIResponse> readResponse(Conn& c);

  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

Result<std::unique_ptr<FCGIPool>> ParseFCGIUpstream(std::string_view upstream, std::string_view docRoot,
                                                    std::string_view index, int maxConns);

// Record encoding, exposed for tests.
std::string EncodeFCGIRecord(uint8_t type, std::string_view content);       // splits and pads
std::string EncodeFCGINameValue(std::string_view name, std::string_view value);
FCGIResponse parseFCGIStdout(std::string_view out);

}  // namespace quarn::agent
