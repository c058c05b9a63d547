/*
 * Keeps per key a count of recorded blocks and an optional time until which the key is blocked, in
 * a map split over locked shards. Each call that takes a key picks the shard from it, takes that
 * shard's lock and only then touches the record. One expiry predicate serves both the sweep inside
 * GetOrCreate and EvictExpired, which the sweeper runs through the callback registered in the
 * constructor.
 */
#include "stores/block_store.h"

#include "stores/sharded_map.h"

namespace quarn::stores::blocklist {
namespace {

struct Record {
  int64_t Count = 0;
  TimePoint BlockUntil{};
  TimePoint Touched{};
};

}  // namespace

struct MemoryStore::Impl {
  Clock clock;
  Duration idle;
  ShardedMap<Record, std::shared_mutex> map;
  Sweeper::Registration sweeping;  // last: off the sweeper before the map goes

  auto expired(TimePoint now) const {
    return [now, this](const Record& r) {
      if (!IsZero(r.BlockUntil)) return now >= r.BlockUntil;  // a run-out block reads as absent
      return now - r.Touched >= idle;
    };
  }
};

MemoryStore::MemoryStore(Clock clock, Duration idle, Sweeper& sweeper) : impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->idle = idle;
  // The size is taken after the eviction, so the sweeper adds up what is still held, not what was
  // there before.
  impl_->sweeping = sweeper.Register([this] {
    EvictExpired();
    return Size();
  });
}
MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemoryStore(Clock clock) { return std::make_unique<MemoryStore>(std::move(clock)); }

void MemoryStore::ClearBlock(std::string_view key) {
  auto& shard = impl_->map.ShardFor(key);
  std::unique_lock lock(shard.mu);
  if (auto it = shard.data.find(key); it != shard.data.end()) shard.data.erase(it);
}

int64_t MemoryStore::GetBlockCount(std::string_view key) {
  auto& shard = impl_->map.ShardFor(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.data.find(key);
  return it == shard.data.end() ? 0 : it->second.Count;
}

std::optional<TimePoint> MemoryStore::GetBlockUntil(std::string_view key) {
  auto& shard = impl_->map.ShardFor(key);
  // Exclusive although this is a getter: a run-out block is reset in place below, which a shared
  // lock would not permit.
  std::unique_lock lock(shard.mu);
  auto it = shard.data.find(key);
  if (it == shard.data.end() || IsZero(it->second.BlockUntil)) return std::nullopt;
  TimePoint now = impl_->clock();
  if (now < it->second.BlockUntil) return it->second.BlockUntil;
  it->second.BlockUntil = TimePoint{};
  it->second.Count = 0;
  // With no block left the idle rule applies, counted from now: a block that ended at 10:00 and is
  // asked for at 10:05 stays as an empty record for one idle time after 10:05 unless touched
  // again.
  it->second.Touched = now;
  return std::nullopt;
}

void MemoryStore::RecordBlock(std::string_view key) {
  auto& shard = impl_->map.ShardFor(key);
  std::unique_lock lock(shard.mu);
  TimePoint now = impl_->clock();
  Record& r = impl_->map.GetOrCreate(shard, key, impl_->expired(now));
  ++r.Count;
  r.Touched = now;
}

void MemoryStore::SetBlockUntil(std::string_view key, TimePoint until) {
  auto& shard = impl_->map.ShardFor(key);
  std::unique_lock lock(shard.mu);
  TimePoint now = impl_->clock();
  Record& r = impl_->map.GetOrCreate(shard, key, impl_->expired(now));
  r.BlockUntil = until;
  r.Touched = now;
}

size_t MemoryStore::ClearBlocksWhere(const std::function<bool(std::string_view key)>& match) {
  size_t n = 0;
  for (auto& shard : impl_->map.All()) {
    // One shard is locked at a time, so a key added to a shard already walked survives. match runs
    // under the lock and must not call back into this store.
    std::unique_lock lock(shard.mu);
    n += std::erase_if(shard.data, [&](const auto& kv) { return match(kv.first); });
  }
  return n;
}

size_t MemoryStore::EvictExpired() { return impl_->map.SweepAll(impl_->expired(impl_->clock())); }

size_t MemoryStore::Size() const { return impl_->map.Size(); }

}  // namespace quarn::stores::blocklist
