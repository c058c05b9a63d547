#pragma once
// Reads a BPF ring buffer: records in the order the kernel committed them. Read blocks until
// records arrive; Close, from any thread, gives a waiting or later Read its "closed" end.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ebpf/bpf_loader.h"

struct ring_buffer;

namespace quarn::ebpf {

class RingReader {
 public:
  using Sink = std::function<void(std::span<const uint8_t> record)>;

  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  static Result<std::unique_ptr<RingReader>> Open(const MapHandle& ring);

  // Waits for records and hands each to fn, in order; false once Close was called.
  Result<bool> Read(const Sink& fn);
  void Close() { wait_.Close(); }
  bool Closed() const { return wait_.Closed(); }

  // Hands one record to the running Read (libbpf's callback, from inside Read).
  void deliver(std::span<const uint8_t> record) {
    if (sink_) (*sink_)(record);
  }

 private:
  RingReader() = default;

  ring_buffer* rb_ = nullptr;
  ClosableWait wait_;
  const Sink* sink_ = nullptr;
};

}  // namespace quarn::ebpf
