#include "ebpf/ring_reader.h"

#include <bpf/libbpf.h>

#include <cerrno>

namespace quarn::ebpf {
namespace {

int onRecord(void* ctx, void* data, size_t size) {
  auto* reader = static_cast<RingReader*>(ctx);
  // libbpf reads on while records keep coming: a storm must not hold a closing reader
  if (reader->Closed()) return -ECANCELED;
  reader->deliver({static_cast<const uint8_t*>(data), size});
  return 0;
}

}  // namespace

RingReader::~RingReader() {
  if (rb_) ring_buffer__free(rb_);
}

Result<std::unique_ptr<RingReader>> RingReader::Open(const MapHandle& ring) {
  if (!ring) return Fail("ring buffer map not loaded");
  std::unique_ptr<RingReader> r(new RingReader());
  r->rb_ = ring_buffer__new(ring.FD(), &onRecord, r.get(), nullptr);
  if (!r->rb_) return Fail(LibbpfErrorText(errno));
  if (auto ok = r->wait_.Open(ring_buffer__epoll_fd(r->rb_)); !ok) return Fail(ok.error());
  return r;
}

Result<bool> RingReader::Read(const Sink& fn) {
  while (true) {
    // The kernel wakes a reader that has caught up; the timeout only bounds how long a record
    // committed without a wake-up can wait.
    auto open = wait_.Wait(kReaderPollMs);
    if (!open) return Fail(open.error());
    if (!*open) return false;
    sink_ = &fn;
    int consumed = ring_buffer__consume(rb_);
    sink_ = nullptr;
    if (consumed < 0) {
      if (Closed()) return false;
      return Fail(LibbpfErrorText(consumed));
    }
    if (consumed > 0) return true;
  }
}

}  // namespace quarn::ebpf
