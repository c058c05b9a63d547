/*
 * Counts calls per composite key in fixed windows and, for logins, can also refuse a key for a
 * lock-out time once it passes its limit. Allow and AllowLogin find or create the bucket under its
 * shard's lock, open a new window if the old one is over, and count the call before comparing.
 * Both use the same map, so equal pairs of strings given to the two share one bucket.
 */
#include "stores/rate_limit_store.h"

#include "common/saturating_time.h"
#include "stores/sharded_map.h"

namespace quarn::stores::ratelimit {
namespace {

struct Bucket {
  int64_t Count = 0;
  TimePoint WindowEnd{};
  TimePoint LockedUntil{};
};

// Window and lock-out both over: the bucket answers as an absent one would.
auto idleAt(TimePoint now) {
  // The strict comparison matches the window test in Allow and AllowLogin: at exactly WindowEnd
  // the bucket still counts, and dropping it then would hand out a fresh window early.
  return [now](const Bucket& b) { return now > b.WindowEnd && (IsZero(b.LockedUntil) || now >= b.LockedUntil); };
}

}  // namespace

struct MemoryStore::Impl {
  Clock clock;
  ShardedMap<Bucket> map;
  Sweeper::Registration sweeping;  // last: off the sweeper before the map goes
};

MemoryStore::MemoryStore(Clock clock, Sweeper& sweeper) : impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->sweeping = sweeper.Register([this] {
    EvictExpired();
    return Size();
  });
}
MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemoryStore(Clock clock) { return std::make_unique<MemoryStore>(std::move(clock)); }

bool MemoryStore::Allow(std::string_view scope, std::string_view key, int64_t maximum, int64_t windowSeconds) {
  // A limit or window below 1 means unlimited, and no bucket is made.
  if (maximum < 1 || windowSeconds < 1) return true;
  std::string composite = CompositeKey(scope, key);
  auto& shard = impl_->map.ShardFor(composite);
  std::lock_guard lock(shard.mu);
  TimePoint now = impl_->clock();
  Bucket& b = impl_->map.GetOrCreate(shard, composite, idleAt(now));
  // A new bucket has a zero WindowEnd and so opens its window here. With maximum 3 and 60 seconds,
  // a call at second 100 sets the end to 160; the fourth call by then is refused, and one at 161
  // counts from 1 again.
  if (now > b.WindowEnd) {
    b.Count = 0;
    b.WindowEnd = AddSecondsSaturating(now, windowSeconds);
  }
  ++b.Count;
  return b.Count <= maximum;
}

bool MemoryStore::AllowLogin(std::string_view key, std::string_view value, int64_t maxAttempts,
                             int64_t windowSeconds, int64_t lockoutSeconds) {
  if (maxAttempts < 1 || windowSeconds < 1) return true;
  std::string composite = CompositeKey(key, value);
  auto& shard = impl_->map.ShardFor(composite);
  std::lock_guard lock(shard.mu);
  TimePoint now = impl_->clock();
  Bucket& b = impl_->map.GetOrCreate(shard, composite, idleAt(now));
  // Tested before the window and the count, so attempts during a lock-out neither add to the count
  // nor lengthen the lock, and a lock longer than the window holds to its end.
  if (!IsZero(b.LockedUntil) && now < b.LockedUntil) return false;
  if (now > b.WindowEnd) {
    b.Count = 0;
    b.LockedUntil = TimePoint{};
    b.WindowEnd = AddSecondsSaturating(now, windowSeconds);
  }
  ++b.Count;
  if (b.Count > maxAttempts) {
    // With maxAttempts 5 the sixth attempt sets the lock. A lockoutSeconds of 0 or less sets none,
    // and refusals then last until the window ends.
    if (lockoutSeconds > 0) b.LockedUntil = AddSecondsSaturating(now, lockoutSeconds);
    return false;
  }
  return true;
}

void MemoryStore::Unblock(std::string_view scope, std::string_view key) {
  std::string composite = CompositeKey(scope, key);
  auto& shard = impl_->map.ShardFor(composite);
  std::lock_guard lock(shard.mu);
  shard.data.erase(composite);
}

void MemoryStore::ClearLoginScope(std::string_view scope) {
  std::string prefix(scope);
  // The NUL closes the scope, so clearing "login" leaves the buckets of "login2" alone.
  prefix.push_back('\0');
  for (auto& shard : impl_->map.All()) {
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.data, [&](const auto& kv) { return std::string_view(kv.first).starts_with(prefix); });
  }
}

size_t MemoryStore::EvictExpired() { return impl_->map.SweepAll(idleAt(impl_->clock())); }

size_t MemoryStore::Size() const { return impl_->map.Size(); }

}  // namespace quarn::stores::ratelimit
