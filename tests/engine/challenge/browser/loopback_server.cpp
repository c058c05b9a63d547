/*
 * Serves HTTP on a loopback port chosen by the kernel, passing each parsed request to the caller's
 * handler. The constructor binds the socket and starts an accept thread, which gives every
 * connection a worker of its own. Accept loop and workers poll in short slices and watch stop_, so
 * the destructor can raise the flag and join them all before closing the listening socket.
 */
#include "engine/challenge/browser/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quarn::testing {
namespace {

// Waits up to ten seconds for data, giving up early when the server stops.
bool readWithDeadline(int fd, std::string& into, const std::atomic<bool>& stop) {
  pollfd pfd{fd, POLLIN, 0};
  int r = 0;
  // 100 slices of 100 ms make the ten seconds. The count starts anew on each call, so it limits
  // the silence between reads, not the whole request.
  for (int slice = 0; slice < 100 && r == 0 && !stop; ++slice) r = ::poll(&pfd, 1, 100);
  if (r <= 0) return false;
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// Any failure leaves fd_ at -1 and starts no thread, which ok() reports. The thread comes last
// because serve() reads fd_.
LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads back which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  // The accept thread must end first, as it may still be adding to workers_.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Browsers open spare connections that never send anything; each gets its own thread.
    workers_.emplace_back([this, conn] {
      handle(conn);
      ::close(conn);
    });
  }
}

void LoopbackServer::handle(int conn) {
  std::string data;
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1 << 20) || !readWithDeadline(conn, data, stop_)) return;
  }
  HttpRequest req;
  const std::string head = data.substr(0, headerEnd);
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the target "/a". Without a space, sp1
  // + 1 wraps to 0, and this check drops the request.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  // Each round starts at the line break before a header, which skips the request line.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    size_t lineEnd = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, lineEnd == std::string::npos ? std::string::npos : lineEnd - at - 2);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") contentLength = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
  }
  // The reads above may already have fetched part of the body.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < contentLength) {
    if (!readWithDeadline(conn, req.body, stop_)) return;
  }
  // Workers run side by side, so the handler must cope with concurrent calls.
  HttpResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) +
                    "\r\nContent-Type: " + resp.contentType + "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + resp.body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(conn, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace quarn::testing
