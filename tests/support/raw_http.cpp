/*
 * Speaks HTTP over a plain loopback socket, so that tests control the exact bytes sent and see the
 * exact bytes returned. The reading methods share readOnce, which keeps a time-out apart from a
 * closed connection by setting eof_ only for the latter. ParseWire then splits the collected bytes
 * into responses. The remaining helpers read a port, process figures and a cycle count.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quarn::testing {

RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // Marks the failed connection, after which Send and the reads return at once.
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(const std::string& bytes) {
  // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of a SIGPIPE that would end the test process.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Appends what one read brings within `wait`; false on a time-out or when the peer closed.
bool RawConn::readOnce(std::string& out, std::chrono::milliseconds wait) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A receive error, such as a reset, counts as closed too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  out.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConn::Read(std::chrono::milliseconds quiet) {
  std::string out;
  // The wait starts afresh after each read, so it bounds the silence and not the total time.
  while (readOnce(out, quiet)) {
  }
  return out;
}

bool RawConn::ClosedByPeer(std::chrono::milliseconds wait) {
  // Pending bytes are read and dropped first, because the end of the stream shows only after them.
  Read(wait);
  return eof_;
}

std::string RawConn::ReadUntil(const std::string& marker, std::chrono::milliseconds wait) {
  std::string out;
  // One deadline covers all reads, so a slow trickle cannot extend it. The result may lack the
  // marker, or run past it.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readOnce(out, left)) break;
  }
  return out;
}

std::string RawExchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds quiet) {
  RawConn c(port);
  if (!c.Send(bytes)) return {};
  return c.Read(quiet);
}

std::vector<WireResponse> ParseWire(std::string wire, const std::vector<bool>& isHead, std::string& rest) {
  std::vector<WireResponse> out;
  for (bool head : isHead) {
    size_t end = wire.find("\r\n\r\n");
    if (!wire.starts_with("HTTP/1.1 ") || end == std::string::npos) break;
    WireResponse r;
    // Keeps the last header's line end, so each header line ends in CRLF. The status follows the 9
    // characters of "HTTP/1.1 ".
    r.head = wire.substr(0, end + 2);
    r.status = std::stoi(wire.substr(9, 3));
    size_t len = 0;
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos) len = std::stoul(r.head.substr(at + 16));
    // A reply to HEAD may announce a length but carries no body; taking it would swallow the next
    // response.
    if (head) len = 0;
    r.body = wire.substr(end + 4, len);
    // Erases by the bytes present, which are fewer than len when the body was cut short.
    wire.erase(0, end + 4 + r.body.size());
    out.push_back(std::move(r));
  }
  rest = wire;
  return out;
}

uint16_t PortOf(const std::string& hostPort) {
  // The last colon counts: "[::1]:8080" gives 8080. Without a colon, npos + 1 wraps to 0 and the
  // whole text is parsed.
  return static_cast<uint16_t>(std::stoul(hostPort.substr(hostPort.rfind(':') + 1)));
}

ProcessFigures SelfFigures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    auto value = [&](size_t at) { return std::atol(line.c_str() + at); };
    if (line.starts_with("Threads:")) f.threads = value(8);
    else if (line.starts_with("VmSize:")) f.vmSizeKiB = value(7);
    else if (line.starts_with("VmRSS:")) f.rssKiB = value(6);
  }
  return f;
}

int StreamCycles(int fallback) {
  const char* v = std::getenv("QUARN_STREAM_CYCLES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace quarn::testing
