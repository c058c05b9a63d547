#pragma once
// A map split into shards, each behind its own lock. Entries that a predicate calls expired
// are swept from a shard when it has doubled since its last sweep, so a sweep costs O(1)
// amortised per insert; SweepAll drops them from every shard as time passes.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn::stores {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class Value, class Mutex = std::mutex, size_t Shards = 64>
class ShardedMap {
 public:
  struct Shard {
    mutable Mutex mu;
    std::unordered_map<std::string, Value, StringHash, std::equal_to<>> data;
    size_t sweepAt = 1024;
  };

  Shard& ShardFor(std::string_view key) { return shards_[StringHash{}(key) % Shards]; }
  std::array<Shard, Shards>& All() { return shards_; }
  const std::array<Shard, Shards>& All() const { return shards_; }

  // Finds or creates the entry; the shard's lock must be held. Sweeps expired entries first
  // when the shard has grown enough.
  template <class Expired>
  Value& GetOrCreate(Shard& shard, std::string_view key, Expired&& expired) {
    auto it = shard.data.find(key);
    if (it != shard.data.end()) return it->second;
    if (shard.data.size() >= shard.sweepAt) sweep(shard, expired);
    return shard.data.emplace(std::string(key), Value{}).first->second;
  }

  // Takes each shard's lock in turn, so requests wait for one shard's sweep at most.
  template <class Expired>
  size_t SweepAll(Expired&& expired) {
    size_t dropped = 0;
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mu);
      dropped += sweep(shard, expired);
    }
    return dropped;
  }

  size_t Size() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.data.size();
    }
    return n;
  }

 private:
  template <class Expired>
  static size_t sweep(Shard& shard, Expired& expired) {
    size_t dropped = std::erase_if(shard.data, [&](const auto& kv) { return expired(kv.second); });
    shard.sweepAt = std::max<size_t>(1024, shard.data.size() * 2);
    // The bucket array does not shrink by itself: after a flood it would stay at the flood's size.
    if (shard.data.bucket_count() > 4096 && shard.data.size() * 4 < shard.data.bucket_count()) shard.data.rehash(0);
    return dropped;
  }

  std::array<Shard, Shards> shards_;
};

inline std::string CompositeKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + 1 + b.size());
  k.append(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

}  // namespace quarn::stores
