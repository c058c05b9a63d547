/*
 * Answers framed analysis requests on a unix socket and builds the frames, also for the TLS
 * client. Listen binds the socket, Serve starts the accept thread, and that thread starts one
 * thread per connection, which reads a frame, calls analyze_ and writes the verdict. Close raises
 * closing_ before it touches the listener, so the accept loop knows why accept failed. mu_ guards
 * conns_, where a descriptor of -1 marks a finished connection whose thread can be joined.
 */
#include "agent/upstream/binary_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/log.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

// Loops because a stream read may return fewer bytes than asked; end of file is a failure, even
// partway through a frame.
bool readExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EncodeFrame(uint8_t kind, std::string_view payload) {
  std::string f;
  f.reserve(5 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(kind));
  // Each cast keeps the low byte of its shift, high byte first: a payload of 300 bytes gives 00 00
  // 01 2C.
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.append(payload);
  return f;
}

Status writeBinaryFrame(int fd, uint8_t kind, std::string_view payload) {
  std::string f = EncodeFrame(kind, payload);
  size_t sent = 0;
  while (sent < f.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    ssize_t w = ::send(fd, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(std::string("write frame: ") + std::strerror(errno));
    sent += static_cast<size_t>(w);
  }
  return {};
}

// The error text goes in unescaped, so pass only text that needs no JSON escaping, as the fixed
// strings here do.
std::string FailureVerdict(bool failOpen, std::string_view error) {
  return std::string(R"({"action":")") + (failOpen ? "allow" : "block") + R"(","error":")" + std::string(error) +
         "\"}";
}

Result<std::unique_ptr<BinaryServer>> BinaryServer::Listen(std::string_view rawPath) {
  std::string path(common::TrimSpace(rawPath));
  if (path.empty()) return Fail("empty binary socket path");
  struct stat st {};
  // lstat does not follow links and only a socket is removed: a regular file or link at the path
  // stays and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("remove " + path + ": " + std::strerror(errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test leaves one byte for the terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return Fail("listen unix " + path + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("listen unix ") + path + ": " + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail("listen unix " + path + ": " + err);
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail("chmod " + path + ": " + err);
  }
  auto s = std::unique_ptr<BinaryServer>(new BinaryServer());
  s->path_ = path;
  s->listenFd_ = fd;
  return s;
}

BinaryServer::~BinaryServer() { Close(); }

void BinaryServer::Serve(AnalyzePayloadFn analyze, bool failOpen) {
  analyze_ = std::move(analyze);
  failOpen_ = failOpen;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void BinaryServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (closing_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EBADF || errno == EINVAL) return;
      ::poll(nullptr, 0, 10);  // out of descriptors and the like: try again shortly
      continue;
    }
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(fd);
      return;
    }
    // reap finished connections so the list does not grow with every connection ever made
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->first < 0) {
        // Joining under mu_ cannot deadlock: handleConn sets -1 as its last step under that lock
        // and does not take it again.
        if (it->second.joinable()) it->second.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // mu_ is held from here until the thread is stored, so a connection that ends at once still
    // finds its entry to close.
    conns_.emplace_back(fd, std::thread());
    conns_.back().second = std::thread([this, fd] { handleConn(fd); });
  }
}

void BinaryServer::handleConn(int fd) {
  for (;;) {
    unsigned char head[5];
    if (!readExact(fd, reinterpret_cast<char*>(head), 5)) break;
    uint32_t len = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
    // Checked before the payload is allocated. The connection is dropped because the unread
    // payload would otherwise be taken for the next header.
    if (len > kMaxFrameBytes) {
      (void)writeBinaryFrame(fd, kFrameVerdict, FailureVerdict(failOpen_, "payload too large"));
      break;
    }
    std::string payload(len, '\0');
    if (len > 0 && !readExact(fd, payload.data(), len)) break;
    if (head[0] != kFrameRequest) {
      (void)writeBinaryFrame(fd, kFrameVerdict, R"({"action":"allow","error":"unsupported frame type"})");
      continue;
    }
    auto verdict = analyze_(payload);
    std::string answer = verdict ? std::move(*verdict) : FailureVerdict(failOpen_, "analyze failed");
    if (!writeBinaryFrame(fd, kFrameVerdict, answer)) break;
  }
  // the descriptor is closed by Close() or here, whichever comes first, under the lock
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (c.first == fd) {
      ::close(fd);
      c.first = -1;
    }
  }
}

void BinaryServer::Close() {
  if (closing_.exchange(true)) return;
  if (!path_.empty()) ::unlink(path_.c_str());
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      // shutdown wakes a thread blocked in read but leaves closing to handleConn. The joins wait
      // until the lock is released, since each thread needs mu_ to finish.
      if (c.first >= 0) ::shutdown(c.first, SHUT_RDWR);
      threads.push_back(std::move(c.second));
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  for (auto& c : conns_)
    if (c.first >= 0) ::close(c.first);
  conns_.clear();
}

}  // namespace quarn::agent
