#pragma once
// Plain HTTP request and response records shared by every server and client of the system.
// Kept free of Beast/Asio so that handlers compile quickly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, the name compared without regard to case; empty when absent.
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);
bool HasHeader(const HeaderList& headers, std::string_view name);

// Who is on the other end of a connection.
struct Peer {
  bool unixSocket = false;
  std::string address;  // "host:port" for TCP; empty for unix sockets
  // unix sockets: the peer process's credentials (SO_PEERCRED)
  int64_t uid = -1;
  int64_t gid = -1;
  int64_t pid = -1;
  // TCP: the local address the connection arrived on ("127.0.0.1:18089")
  std::string localAddress;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query
  int version = 11;    // 10 or 11
  HeaderList headers;
  std::string body;
  Peer peer;
  bool tls = false;  // arrived over TLS (cookies the answer sets are then Secure)

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
  std::string_view Path() const;   // target before "?"
  std::string_view Query() const;  // after "?", without it
};

// Writes a streamed body chunk by chunk; Write returns false once the client has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view chunk) = 0;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is streamed (chunked) by this function after the headers; it runs on a
  // thread of its own and returns when the stream is over.
  std::function<void(StreamWriter&)> stream;
  bool close = false;  // close the connection after this response

  void SetHeader(std::string name, std::string value);
};

// A handler answers one request. It may finish later (on any thread) by calling done once.
using AsyncHandler = std::function<void(HttpRequest& req, HttpResponse& resp, std::function<void()> done)>;
// The common case: answer before returning.
using Handler = std::function<void(HttpRequest& req, HttpResponse& resp)>;

AsyncHandler MakeAsync(Handler h);

std::string_view StatusText(int status);

}  // namespace quarn::net
