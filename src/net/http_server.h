#pragma once
// HTTP/1.1 server on Asio/Beast: TCP and unix-socket listeners, keep-alive, a body limit, read
// timeouts, streamed bodies and an orderly stop. Every socket it opens is close-on-exec.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "net/http.h"

namespace boost::asio {
class io_context;
}

namespace quarn::net {

// The loop of the calling thread when that thread alone runs it (a server's I/O thread with
// loopPerThread); empty elsewhere. Work started on it stays on this thread without locking.
// Holding it keeps the loop's services alive, so that I/O objects made on it may outlive the
// server; once the server has stopped the loop reports stopped() and runs nothing again.
const std::shared_ptr<boost::asio::io_context>& ThisThreadLoop();

struct ServerOptions {
  size_t maxBodyBytes = 4 << 20;  // larger requests get 413 before the handler runs
  std::chrono::milliseconds readTimeout{30'000};   // one request from its first byte, and its answer
  std::chrono::milliseconds idleTimeout{120'000};  // a kept-alive connection waiting for its next request
  size_t threads = 0;  // 0: one per CPU this process may use (its affinity mask)
  // Each I/O thread runs a loop of its own and keeps the connections handed to it for their
  // whole life, so a connection, its timers and whatever the handler starts from that thread
  // wake no other thread. Only for handlers that never block: a blocked handler stalls every
  // connection of its loop. Off: one loop shared by all the threads.
  bool loopPerThread = false;
  std::string serverName{};  // "Server" header; empty: none
  // Answers a request refused before any handler runs (a body over maxBodyBytes, a request that
  // cannot be read), given what was read of it and why; runs on an I/O thread. resp.status
  // comes set: 413 for a body over the limit, 431 for a request head over 64 KiB, else 400.
  // The connection closes after the answer either way.
  std::function<void(const HttpRequest& partial, const std::string& why, HttpResponse& resp)> refusal{};
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, AsyncHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds now, so that a listener that cannot be opened fails start-up at once. Port 0 picks a
  // free port; BoundAddress tells which.
  Status ListenTCP(const std::string& address);
  // Removes a stale socket file first; mode is applied to the new socket file.
  Status ListenUnix(const std::string& path, unsigned mode = 0660);
  std::string BoundAddress(size_t listener = 0) const;

  // Starts serving on the I/O threads.
  void Start();
  // Stops accepting, closes idle connections at once and lets requests in flight finish for up
  // to `drain`; connections still open then are cut and an error says so. Streamed bodies end
  // at their next write. Joins the threads and removes socket files. Only the first call (of
  // Shutdown or Stop) acts.
  Status Shutdown(std::chrono::milliseconds drain);
  // Shutdown without waiting: every connection is closed at once.
  void Stop();

  // Called (once) with the error when a listener fails while serving.
  void OnListenerError(std::function<void(const Error&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request read from bytes as a server connection reads it (limits included); nullopt when
// they do not hold a whole, well-formed request. For fuzzing and tools.
std::optional<HttpRequest> ParseRequest(std::string_view wire, size_t maxBodyBytes, const Peer& peer = {});

// Parses "host:port", ":port" (all interfaces) or "[v6]:port".
Result<std::pair<std::string, uint16_t>> ParseListenAddress(const std::string& address);

}  // namespace quarn::net
