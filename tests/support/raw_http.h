#pragma once
// HTTP/1.1 on a raw loopback socket, for tests that need to see the bytes on the wire.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::testing {

// One TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Everything that arrives until the peer closes or `quiet` passes without a byte.
  std::string Read(std::chrono::milliseconds quiet = std::chrono::seconds(5));
  // True once the peer has closed the connection (waits at most `wait`).
  bool ClosedByPeer(std::chrono::milliseconds wait);
  // What arrives until `marker` is among it, the peer closes, or `wait` passes.
  std::string ReadUntil(const std::string& marker, std::chrono::milliseconds wait);

 private:
  bool readOnce(std::string& out, std::chrono::milliseconds wait);

  int fd_ = -1;
  bool eof_ = false;
};

// Sends bytes on a new connection and returns what arrives until the server closes it.
std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds quiet = std::chrono::seconds(5));
// One HTTP/1.1 answer as read off the wire.
struct WireResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
// Reads answers the way a client does: a HEAD answer ends with its headers, any other after
// Content-Length bytes. `rest` gets what is left over: anything there means broken framing.
std::vector<WireResponse> ParseWire(std::string wire, const std::vector<bool>& isHead, std::string& rest);

// The port of a "host:port" text.
uint16_t PortOf(const std::string& hostPort);

// Figures of this process from /proc/self/status, to show that streams which ended left
// nothing behind.
struct ProcessFigures {
  long threads = 0;
  long vmSizeKiB = 0;  // address space: a thread's stack stays mapped until the thread is joined
  long rssKiB = 0;
};
ProcessFigures SelfFigures();

// How many open-and-close cycles a stream test runs: QUARN_STREAM_CYCLES when set (for a
// measurement with a large count), else `fallback`.
int StreamCycles(int fallback);

}  // namespace quarn::testing
