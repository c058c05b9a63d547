#include "ebpf/ring_reader.h"

#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::ebpf {
namespace {

// The kernel wakes a reader that has caught up; the timeout only bounds how long a record
// committed without a wake-up can wait.
constexpr int kPollMs = 100;
constexpr uint32_t kRingTag = 1;
constexpr uint32_t kCloseTag = 2;

int onRecord(void* ctx, void* data, size_t size) {
  auto* reader = static_cast<RingReader*>(ctx);
  // libbpf reads on while records keep coming: a storm must not hold a closing reader
  if (reader->Closed()) return -ECANCELED;
  reader->deliver({static_cast<const uint8_t*>(data), size});
  return 0;
}

std::string errnoText(int err) {
  if (err < 0) err = -err;
  char buf[256];
  libbpf_strerror(err, buf, sizeof buf);
  return buf;
}

}  // namespace

RingReader::~RingReader() {
  if (rb_) ring_buffer__free(rb_);
  if (epollFD_ >= 0) ::close(epollFD_);
  if (closeFD_ >= 0) ::close(closeFD_);
}

Result<std::unique_ptr<RingReader>> RingReader::Open(const MapHandle& ring) {
  if (!ring) return Fail("ring buffer map not loaded");
  std::unique_ptr<RingReader> r(new RingReader());
  r->rb_ = ring_buffer__new(ring.FD(), &onRecord, r.get(), nullptr);
  if (!r->rb_) return Fail(errnoText(errno));
  r->epollFD_ = epoll_create1(EPOLL_CLOEXEC);
  r->closeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->epollFD_ < 0 || r->closeFD_ < 0) return Fail(std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kRingTag;
  if (epoll_ctl(r->epollFD_, EPOLL_CTL_ADD, ring_buffer__epoll_fd(r->rb_), &ev) != 0) {
    return Fail(std::strerror(errno));
  }
  ev.data.u32 = kCloseTag;
  if (epoll_ctl(r->epollFD_, EPOLL_CTL_ADD, r->closeFD_, &ev) != 0) return Fail(std::strerror(errno));
  return r;
}

Result<bool> RingReader::Read(const Sink& fn) {
  epoll_event evs[2];
  while (true) {
    int n = epoll_wait(epollFD_, evs, 2, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u32 == kCloseTag) return false;
    }
    sink_ = &fn;
    int consumed = ring_buffer__consume(rb_);
    sink_ = nullptr;
    if (consumed < 0) {
      if (closed_) return false;
      return Fail(errnoText(consumed));
    }
    if (consumed > 0) return true;
  }
}

void RingReader::Close() {
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(closeFD_, &one, sizeof one);
}

bool RingReader::Closed() const { return closed_; }

}  // namespace quarn::ebpf
