#include "ebpf/bpf_loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"

namespace quarn::ebpf {
namespace {

// TCX hooks (Linux 6.6), absent from the headers of libbpf 1.1 and linux-libc-dev 6.1.
constexpr int kAttachTCXIngress = 46;
constexpr int kAttachTCXEgress = 47;

// A wake-up per sample caps a flood at about 60,000 events a second (the sending CPU spends
// its time waking the reader); one per 64 samples, with a read at least every 100 ms for
// quiet rings, reads over 150,000 a second without loss (bench/ebpf).
constexpr uint32_t kWakeupEvents = 64;

std::string errnoText(int err) {
  if (err < 0) err = -err;
  char buf[256];
  libbpf_strerror(err, buf, sizeof buf);
  return buf;
}

// Key operations name the two answers callers meet most in the map's own words.
std::string keyOpError(const char* op, const std::string& map, int err) {
  if (err < 0) err = -err;
  std::string what = err == ENOENT ? "key does not exist" : err == E2BIG ? "map is full" : errnoText(err);
  return fmt::format("{} {}: {}", op, map, what);
}

// libbpf's own warnings (verifier refusals among them) go to the process log.
int libbpfPrint(libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) return 0;
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view line(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty()) log::Line("[ebpf] " + std::string(line));
  return n;
}

void installPrint() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(libbpfPrint); });
}

Result<MapInfo> infoOf(int fd) {
  bpf_map_info info{};
  uint32_t len = sizeof info;
  if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0) return Fail("map info: " + errnoText(errno));
  return MapInfo{info.type, info.key_size, info.value_size, info.max_entries, info.map_flags};
}

// Records of the perf ring as the kernel writes them (PERF_SAMPLE_RAW samples).
struct RawSample {
  perf_event_header header;
  uint32_t size;
  uint8_t data[];
};
struct LostSamples {
  perf_event_header header;
  uint64_t id;
  uint64_t lost;
};

bpf_perf_event_ret onRecord(void* ctx, int cpu, perf_event_header* event) {
  auto* reader = static_cast<PerfReader*>(ctx);
  if (event->type == PERF_RECORD_SAMPLE) {
    auto* s = reinterpret_cast<const RawSample*>(event);
    reader->deliver(PerfReader::Record{cpu, {s->data, s->size}, 0});
  } else if (event->type == PERF_RECORD_LOST) {
    auto* l = reinterpret_cast<const LostSamples*>(event);
    reader->deliver(PerfReader::Record{cpu, {}, l->lost});
  }
  return LIBBPF_PERF_EVENT_CONT;
}

}  // namespace

VoidResult MapHandle::checkSizes(size_t key, size_t value) const {
  if (fd_ < 0) return Fail("map " + name_ + " not loaded");
  if (info_.KeySize == key && info_.ValueSize == value) return {};
  return Fail(fmt::format("map {}: key size {}, value size {} differ from the record's {}, {}", name_, info_.KeySize,
                          info_.ValueSize, key, value));
}

VoidResult MapHandle::lookupRaw(const void* key, void* value) const {
  if (bpf_map_lookup_elem(fd_, key, value) != 0) return Fail(keyOpError("lookup", name_, errno));
  return {};
}

VoidResult MapHandle::updateRaw(const void* key, const void* value) const {
  if (bpf_map_update_elem(fd_, key, value, BPF_ANY) != 0) return Fail(keyOpError("update", name_, errno));
  return {};
}

VoidResult MapHandle::deleteRaw(const void* key) const {
  if (bpf_map_delete_elem(fd_, key) != 0) return Fail(keyOpError("delete", name_, errno));
  return {};
}

BatchWrite MapHandle::updateBatchRaw(const void* keys, const void* values, size_t count) const {
  constexpr size_t kMaxBatch = 4096;
  const auto* k = static_cast<const uint8_t*>(keys);
  const auto* v = static_cast<const uint8_t*>(values);
  BatchWrite out;
  auto refuse = [&](int err) {
    ++out.Failed;
    if (!out.FirstError) out.FirstError = Error(keyOpError("update", name_, err));
  };
  bool batches = true;
  size_t i = 0;
  while (i < count) {
    const void* key = k + i * info_.KeySize;
    const void* value = v + i * info_.ValueSize;
    if (!batches) {
      if (bpf_map_update_elem(fd_, key, value, BPF_ANY) == 0) {
        ++out.Written;
      } else {
        refuse(errno);
      }
      ++i;
      continue;
    }
    auto n = static_cast<__u32>(std::min(count - i, kMaxBatch));
    LIBBPF_OPTS(bpf_map_batch_opts, opts, .elem_flags = BPF_ANY);
    if (bpf_map_update_batch(fd_, key, value, &n, &opts) == 0) {
      out.Written += n;
      i += n;
      continue;
    }
    // the kernel wrote n records, then stopped at the next one
    out.Written += n;
    i += n;
    if (i >= count) break;
    key = k + i * info_.KeySize;
    value = v + i * info_.ValueSize;
    if (bpf_map_update_elem(fd_, key, value, BPF_ANY) == 0) {
      // the record itself is fine: this map (or kernel) has no batch writes
      if (n == 0) batches = false;
      ++out.Written;
    } else {
      refuse(errno);
    }
    ++i;
  }
  return out;
}

size_t MapHandle::deleteBatchRaw(const void* keys, size_t count) const {
  constexpr size_t kMaxBatch = 4096;
  const auto* k = static_cast<const uint8_t*>(keys);
  size_t deleted = 0;
  bool batches = true;
  size_t i = 0;
  while (i < count) {
    const void* key = k + i * info_.KeySize;
    if (batches) {
      auto n = static_cast<__u32>(std::min(count - i, kMaxBatch));
      LIBBPF_OPTS(bpf_map_batch_opts, opts);
      int rc = bpf_map_delete_batch(fd_, key, &n, &opts);
      // on failure the kernel deleted n keys, then stopped at the next one (absent, or no batches)
      deleted += n;
      i += n;
      if (rc == 0 || i >= count) continue;
      key = k + i * info_.KeySize;
      if (n == 0 && bpf_map_delete_elem(fd_, key) == 0) {
        batches = false;  // the key was there: this map (or kernel) has no batch deletes
        ++deleted;
      }
      ++i;
      continue;
    }
    if (bpf_map_delete_elem(fd_, key) == 0) ++deleted;
    ++i;
  }
  return deleted;
}

VoidResult MapHandle::lookupPerCPUBytes(const void* key, std::vector<uint8_t>& out, size_t& stride) const {
  int cpus = PossibleCPUs();
  if (cpus <= 0) return Fail("possible CPUs: " + errnoText(cpus));
  stride = (info_.ValueSize + 7) / 8 * 8;
  out.assign(stride * static_cast<size_t>(cpus), 0);
  if (bpf_map_lookup_elem(fd_, key, out.data()) != 0) return Fail(keyOpError("lookup", name_, errno));
  return {};
}

VoidResult MapHandle::forEachRaw(const std::function<bool(const void*, const void*)>& fn) const {
  if (fd_ < 0) return Fail("map " + name_ + " not loaded");
  std::vector<uint8_t> key(info_.KeySize), next(info_.KeySize), value(info_.ValueSize);
  const void* prev = nullptr;
  while (true) {
    if (bpf_map_get_next_key(fd_, prev, next.data()) != 0) {
      if (errno == ENOENT) return {};
      return Fail(keyOpError("next key of", name_, errno));
    }
    if (bpf_map_lookup_elem(fd_, next.data(), value.data()) != 0) {
      if (errno != ENOENT) return Fail(keyOpError("lookup", name_, errno));
      // deleted since the key was read: go on from it
    } else if (!fn(next.data(), value.data())) {
      return {};
    }
    key.swap(next);
    prev = key.data();
  }
}

Result<std::vector<std::vector<uint8_t>>> MapHandle::Keys() const {
  if (fd_ < 0) return Fail("map " + name_ + " not loaded");
  std::vector<std::vector<uint8_t>> keys;
  std::vector<uint8_t> next(info_.KeySize);
  const void* prev = nullptr;
  while (true) {
    if (bpf_map_get_next_key(fd_, prev, next.data()) != 0) {
      if (errno == ENOENT) return keys;
      return Fail(keyOpError("next key of", name_, errno));
    }
    keys.push_back(next);
    prev = keys.back().data();
  }
}

int MapHandle::PossibleCPUs() { return libbpf_num_possible_cpus(); }

Collection::~Collection() {
  if (obj_) bpf_object__close(obj_);
}

Result<std::unique_ptr<Collection>> Collection::Open(const std::string& path) {
  installPrint();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("read " + path + ": " + std::strerror(errno));
  std::unique_ptr<Collection> c(new Collection());
  c->elf_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  std::string name = std::filesystem::path(path).stem().string();
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str());
  c->obj_ = bpf_object__open_mem(c->elf_.data(), c->elf_.size(), &opts);
  if (!c->obj_) return Fail("parse " + path + ": " + errnoText(errno));
  return c;
}

VoidResult Collection::Load(const std::string& pinDir, const std::vector<MapHandle>& replacements) {
  bpf_map* map;
  bpf_object__for_each_map(map, obj_) {
    if (!bpf_map__pin_path(map)) continue;  // not marked for pinning
    if (pinDir.empty()) {
      bpf_map__set_pin_path(map, nullptr);
    } else if (int err = bpf_map__set_pin_path(map, (pinDir + "/" + bpf_map__name(map)).c_str()); err != 0) {
      return Fail(fmt::format("pin path of {}: {}", bpf_map__name(map), errnoText(err)));
    }
  }
  for (const auto& rep : replacements) {
    bpf_map* own = bpf_object__find_map_by_name(obj_, rep.Name().c_str());
    if (!own) return Fail("map " + rep.Name() + ": replacement not declared by the object");
    MapInfo want{bpf_map__type(own), bpf_map__key_size(own), bpf_map__value_size(own), bpf_map__max_entries(own),
                 bpf_map__map_flags(own)};
    if (want.Type == BPF_MAP_TYPE_PERF_EVENT_ARRAY && want.MaxEntries == 0) {
      want.MaxEntries = static_cast<uint32_t>(MapHandle::PossibleCPUs());
    }
    const MapInfo& got = rep.Info();
    if (!(want == got)) {
      return Fail(fmt::format(
          "map {}: replacement declared differently (type {}/{}, key {}/{}, value {}/{}, entries {}/{}, flags {}/{})",
          rep.Name(), got.Type, want.Type, got.KeySize, want.KeySize, got.ValueSize, want.ValueSize, got.MaxEntries,
          want.MaxEntries, got.Flags, want.Flags));
    }
    // a replacement is never pinned by this object
    bpf_map__set_pin_path(own, nullptr);
    if (int err = bpf_map__reuse_fd(own, rep.FD()); err != 0) {
      return Fail("map " + rep.Name() + ": reuse: " + errnoText(err));
    }
  }
  if (int err = bpf_object__load(obj_); err != 0) return Fail("load: " + errnoText(err));
  bpf_object__for_each_map(map, obj_) {
    if (bpf_map__is_pinned(map) && bpf_map__pin_path(map)) pinned_.emplace_back(bpf_map__pin_path(map));
  }
  return {};
}

MapHandle Collection::Map(std::string_view name) const {
  bpf_map* map = bpf_object__find_map_by_name(obj_, std::string(name).c_str());
  if (!map) return {};
  int fd = bpf_map__fd(map);
  if (fd < 0) return {};
  auto info = infoOf(fd);
  if (!info) return {};
  return MapHandle(fd, std::string(name), *info);
}

VoidResult Collection::SetReadOnlyVariable(std::string_view name, const void* value, size_t size) {
  std::string var(name);
  bpf_map* rodata = bpf_object__find_map_by_name(obj_, ".rodata");
  const btf* types = bpf_object__btf(obj_);
  if (!rodata || !types) return Fail("variable " + var + ": object has no read-only data");
  int sec = btf__find_by_name_kind(types, ".rodata", BTF_KIND_DATASEC);
  if (sec < 0) return Fail("variable " + var + ": object has no read-only data");
  const btf_type* t = btf__type_by_id(types, static_cast<uint32_t>(sec));
  const btf_var_secinfo* info = btf_var_secinfos(t);
  for (uint16_t i = 0; i < btf_vlen(t); ++i, ++info) {
    const char* varName = btf__name_by_offset(types, btf__type_by_id(types, info->type)->name_off);
    if (!varName || var != varName) continue;
    if (info->size != size) {
      return Fail(fmt::format("variable {}: size {} differs from the value's {}", var, info->size, size));
    }
    size_t total = 0;
    const void* initial = bpf_map__initial_value(rodata, &total);
    if (!initial || info->offset + size > total) return Fail("variable " + var + ": outside the read-only data");
    std::vector<uint8_t> data(static_cast<const uint8_t*>(initial), static_cast<const uint8_t*>(initial) + total);
    std::memcpy(data.data() + info->offset, value, size);
    if (int err = bpf_map__set_initial_value(rodata, data.data(), data.size()); err != 0) {
      return Fail("variable " + var + ": " + errnoText(err));
    }
    return {};
  }
  return Fail("variable " + var + " not found in the object");
}

Result<Link> Collection::AttachTracepoint(std::string_view program, std::string_view category,
                                          std::string_view name) const {
  bpf_program* prog = bpf_object__find_program_by_name(obj_, std::string(program).c_str());
  if (!prog) return Fail("program " + std::string(program) + " not found");
  bpf_link* link = bpf_program__attach_tracepoint(prog, std::string(category).c_str(), std::string(name).c_str());
  if (!link) return Fail(errnoText(errno));
  // our own descriptor keeps the attachment; libbpf's handle and its perf event go
  int fd = ::fcntl(bpf_link__fd(link), F_DUPFD_CLOEXEC, 0);
  int err = errno;
  bpf_link__destroy(link);
  if (fd < 0) return Fail(errnoText(err));
  return Link(fd);
}

int Collection::ProgramFD(std::string_view name) const {
  bpf_program* prog = bpf_object__find_program_by_name(obj_, std::string(name).c_str());
  if (!prog) return -1;
  return bpf_program__fd(prog);
}

Link& Link::operator=(Link&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Link::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Link> AttachXDP(int progFD, int ifIndex, uint32_t flags) {
  LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = flags);
  int fd = bpf_link_create(progFD, ifIndex, BPF_XDP, &opts);
  if (fd < 0) return Fail(errnoText(errno));
  return Link(fd);
}

Result<Link> AttachTCX(int progFD, int ifIndex, bool egress) {
  auto type = static_cast<bpf_attach_type>(egress ? kAttachTCXEgress : kAttachTCXIngress);
  int fd = bpf_link_create(progFD, ifIndex, type, nullptr);
  if (fd < 0) return Fail(errnoText(errno));
  return Link(fd);
}

std::string LibbpfErrorText(int err) { return errnoText(err); }

ClosableWait::~ClosableWait() {
  if (epollFD_ >= 0) ::close(epollFD_);
  if (closeFD_ >= 0) ::close(closeFD_);
}

VoidResult ClosableWait::Open(int readerFD) {
  epollFD_ = epoll_create1(EPOLL_CLOEXEC);
  closeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFD_ < 0 || closeFD_ < 0) return Fail(std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = readerFD;
  if (epoll_ctl(epollFD_, EPOLL_CTL_ADD, readerFD, &ev) != 0) return Fail(std::strerror(errno));
  ev.data.fd = closeFD_;
  if (epoll_ctl(epollFD_, EPOLL_CTL_ADD, closeFD_, &ev) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<bool> ClosableWait::Wait(int timeoutMs) {
  epoll_event evs[2];
  int n;
  do {
    n = epoll_wait(epollFD_, evs, 2, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(std::strerror(errno));
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.fd == closeFD_) return false;
  }
  return !closed_;
}

void ClosableWait::Close() {
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(closeFD_, &one, sizeof one);
}

PerfReader::~PerfReader() {
  if (pb_) perf_buffer__free(pb_);
}

Result<std::unique_ptr<PerfReader>> PerfReader::Open(const MapHandle& events, size_t bytesPerCPU) {
  if (!events) return Fail("events map not loaded");
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t want = (bytesPerCPU + page - 1) / page;
  size_t pages = 1;
  while (pages < want) pages <<= 1;
  std::unique_ptr<PerfReader> r(new PerfReader());
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.sample_period = 1;
  attr.wakeup_events = kWakeupEvents;
  r->pb_ = perf_buffer__new_raw(events.FD(), pages, &attr, &onRecord, r.get(), nullptr);
  if (!r->pb_) return Fail(errnoText(errno));
  if (auto ok = r->wait_.Open(perf_buffer__epoll_fd(r->pb_)); !ok) return Fail(ok.error());
  return r;
}

Result<bool> PerfReader::Read(const std::function<void(const Record&)>& fn) {
  // a timeout too collects what did not reach the wake-up mark
  auto open = wait_.Wait(kReaderPollMs);
  if (!open) return Fail(open.error());
  if (!*open) return false;
  sink_ = &fn;
  int err = perf_buffer__consume(pb_);
  sink_ = nullptr;
  if (err < 0) return Fail(errnoText(err));
  return true;
}

}  // namespace quarn::ebpf
