#pragma once
// A thin layer over libbpf: ELF objects opened and loaded as collections of programs and maps,
// map handles with fixed-layout records, XDP and TCX links, and a perf event reader. Error
// texts are those of the kernel and libbpf.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct bpf_object;
struct perf_buffer;

namespace quarn::ebpf {

using VoidResult = quarn::Status;

struct MapInfo {
  uint32_t Type = 0;
  uint32_t KeySize = 0;
  uint32_t ValueSize = 0;
  uint32_t MaxEntries = 0;
  uint32_t Flags = 0;
  bool operator==(const MapInfo&) const = default;
};

// What a batch write did: records written, records the kernel refused (skipped), and the
// first refusal.
struct BatchWrite {
  size_t Written = 0;
  size_t Failed = 0;
  std::optional<Error> FirstError{};
};

// A map of a loaded collection. It does not own the descriptor: it is valid while its
// collection is, and the empty handle stands for a map the object does not have.
class MapHandle {
 public:
  MapHandle() = default;
  MapHandle(int fd, std::string name, MapInfo info) : fd_(fd), name_(std::move(name)), info_(info) {}

  explicit operator bool() const { return fd_ >= 0; }
  int FD() const { return fd_; }
  const std::string& Name() const { return name_; }
  const MapInfo& Info() const { return info_; }

  // The typed forms check that the record sizes are the map's, so a foreign object cannot
  // make the kernel read or write past a record.
  template <class K, class V>
  VoidResult Lookup(const K& key, V& value) const {
    if (auto ok = checkSizes(sizeof(K), sizeof(V)); !ok) return ok;
    return lookupRaw(&key, &value);
  }
  template <class K, class V>
  VoidResult Update(const K& key, const V& value) const {
    if (auto ok = checkSizes(sizeof(K), sizeof(V)); !ok) return ok;
    return updateRaw(&key, &value);
  }
  template <class K>
  VoidResult Delete(const K& key) const {
    if (auto ok = checkSizes(sizeof(K), info_.ValueSize); !ok) return ok;
    return deleteRaw(&key);
  }
  // Writes every record in as few system calls as the kernel allows (one per batch of
  // records where the map type offers batches, one per record otherwise). A record the kernel
  // refuses is skipped and counted; the records after it are still written.
  template <class K, class V>
  BatchWrite UpdateBatch(std::span<const K> keys, std::span<const V> values) const {
    BatchWrite out;
    if (auto ok = checkSizes(sizeof(K), sizeof(V)); !ok || keys.size() != values.size()) {
      out.Failed = keys.size();
      out.FirstError = ok ? Error("batch of " + name_ + ": keys and values differ in number") : ok.error();
      return out;
    }
    return updateBatchRaw(keys.data(), values.data(), keys.size());
  }
  // Deletes every key present in as few system calls as the kernel allows; keys that are
  // absent are passed over. Returns how many were deleted.
  template <class K>
  size_t DeleteBatch(std::span<const K> keys) const {
    if (auto ok = checkSizes(sizeof(K), info_.ValueSize); !ok) return 0;
    return deleteBatchRaw(keys.data(), keys.size());
  }
  // Every entry in the map's own order until fn returns false; entries deleted meanwhile are
  // skipped. The walk's error, if any.
  template <class K, class V, class Fn>
  VoidResult ForEach(Fn&& fn) const {
    if (auto ok = checkSizes(sizeof(K), sizeof(V)); !ok) return ok;
    return forEachRaw([&](const void* k, const void* v) { return fn(*static_cast<const K*>(k), *static_cast<const V*>(v)); });
  }
  // One value per possible CPU.
  template <class K, class V>
  Result<std::vector<V>> LookupPerCPU(const K& key) const {
    if (auto ok = checkSizes(sizeof(K), sizeof(V)); !ok) return tl::unexpected(ok.error());
    std::vector<uint8_t> raw;
    size_t stride = 0;
    if (auto ok = lookupPerCPUBytes(&key, raw, stride); !ok) return tl::unexpected(ok.error());
    std::vector<V> out(raw.size() / stride);
    for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], raw.data() + i * stride, sizeof(V));
    return out;
  }

  // Raw forms over the map's own key and value sizes.
  VoidResult lookupRaw(const void* key, void* value) const;
  VoidResult updateRaw(const void* key, const void* value) const;
  VoidResult deleteRaw(const void* key) const;
  BatchWrite updateBatchRaw(const void* keys, const void* values, size_t count) const;
  size_t deleteBatchRaw(const void* keys, size_t count) const;
  VoidResult forEachRaw(const std::function<bool(const void* key, const void* value)>& fn) const;
  // The keys in the map's order, as raw bytes.
  Result<std::vector<std::vector<uint8_t>>> Keys() const;

  static int PossibleCPUs();

 private:
  VoidResult checkSizes(size_t key, size_t value) const;
  // Values of all possible CPUs, each `stride` bytes apart.
  VoidResult lookupPerCPUBytes(const void* key, std::vector<uint8_t>& out, size_t& stride) const;

  int fd_ = -1;
  std::string name_;
  MapInfo info_;
};

class Link;

// An object read from an ELF file and, after Load, its programs and maps in the kernel.
class Collection {
 public:
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Reads the file ("read %s: %w") and parses it as a BPF object ("parse %s: %w").
  static Result<std::unique_ptr<Collection>> Open(const std::string& path);

  // Creates maps and loads programs. Maps the object marks for pinning by name are pinned in
  // pinDir (an existing pin of that name is taken over); with an empty pinDir nothing is
  // pinned. Each replacement stands in for the object's map of its name, which must exist and
  // be declared alike (type, key and value size, entries, flags).
  VoidResult Load(const std::string& pinDir, const std::vector<MapHandle>& replacements);

  // Before Load: sets a read-only global of the object ("const volatile" in its source), found
  // by name in the object's BTF; the size must be the variable's.
  VoidResult SetReadOnlyVariable(std::string_view name, const void* value, size_t size);

  // Empty when the object has no map of the name.
  MapHandle Map(std::string_view name) const;
  // -1 when the object has no program of the name.
  int ProgramFD(std::string_view name) const;
  // After Load: attaches the named program to a kernel tracepoint (category and name as under
  // the tracing file system's events directory).
  Result<Link> AttachTracepoint(std::string_view program, std::string_view category,
                                      std::string_view name) const;
  // Files of the maps this collection pinned or took over.
  const std::vector<std::string>& PinnedPaths() const { return pinned_; }

 private:
  Collection() = default;

  std::vector<char> elf_;  // libbpf reads the image until the object is loaded
  bpf_object* obj_ = nullptr;
  std::vector<std::string> pinned_;
};

// An attachment; closing the link detaches the program.
class Link {
 public:
  Link() = default;
  explicit Link(int fd) : fd_(fd) {}
  ~Link() { Close(); }
  Link(Link&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Link& operator=(Link&& o) noexcept;
  explicit operator bool() const { return fd_ >= 0; }
  int FD() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// XDP as a BPF link with the mode flag (0: the kernel chooses).
Result<Link> AttachXDP(int progFD, int ifIndex, uint32_t flags);
// TCX ingress or egress, behind programs already attached there (Linux 6.6 and later).
Result<Link> AttachTCX(int progFD, int ifIndex, bool egress);

// libbpf's texts for an error number (either sign).
std::string LibbpfErrorText(int err);

// The key of the one slot of a single-entry array map (the programs' configuration).
inline constexpr uint32_t kOnlySlot = 0;
// How long a blocking reader waits at a time before it looks whether it was stopped.
inline constexpr int kReaderPollMs = 100;

// The wait of a blocking reader: a libbpf reader's epoll descriptor beside an eventfd that
// Close sets from any thread, which gives the read its "closed" end.
class ClosableWait {
 public:
  ClosableWait() = default;
  ~ClosableWait();
  ClosableWait(const ClosableWait&) = delete;
  ClosableWait& operator=(const ClosableWait&) = delete;

  VoidResult Open(int readerFD);
  // Up to timeoutMs for the reader; false once Close was called.
  Result<bool> Wait(int timeoutMs);
  void Close();
  bool Closed() const { return closed_; }

 private:
  int epollFD_ = -1;
  int closeFD_ = -1;
  std::atomic<bool> closed_{false};
};

// Reads a perf event array: one ring per CPU, woken every 64 samples and read at least
// every 100 ms.
class PerfReader {
 public:
  struct Record {
    int CPU = 0;
    std::span<const uint8_t> Sample;  // empty for a loss report
    uint64_t LostSamples = 0;
  };

  ~PerfReader();
  // bytesPerCPU is rounded up to a power-of-two count of pages, as the rings need.
  static Result<std::unique_ptr<PerfReader>> Open(const MapHandle& events, size_t bytesPerCPU);

  // Waits for records and hands each to fn; false once Close was called.
  Result<bool> Read(const std::function<void(const Record&)>& fn);
  // Ends a waiting or later Read; safe from any thread.
  void Close() { wait_.Close(); }
  bool Closed() const { return wait_.Closed(); }

  // Hands one record to the running Read (libbpf's callback, from inside Read).
  void deliver(const Record& r) {
    if (sink_) (*sink_)(r);
  }

 private:
  PerfReader() = default;

  perf_buffer* pb_ = nullptr;
  ClosableWait wait_;
  const std::function<void(const Record&)>* sink_ = nullptr;
};

}  // namespace quarn::ebpf
