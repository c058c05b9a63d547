/*
 * Keeps finished documents in a map under mu_ and, under a separate lock, the keys being
 * refreshed, so marking a key does not wait for a lookup.
 */
#include "api/overview_cache.h"

#include <functional>

namespace quarn::api {

size_t overviewCacheKeyHash::operator()(const overviewCacheKey& k) const {
  size_t h = std::hash<std::string>{}(k.projectID);
  // The shifts make the order of the fields count; with a plain XOR, equal IDs in two fields would
  // cancel out.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(k.wafAgentID));
  mix(std::hash<std::string>{}(k.hostID));
  mix(std::hash<int64_t>{}(k.minutes));
  mix(std::hash<int64_t>{}(k.bucketSecs));
  mix(std::hash<int64_t>{}(k.limit));
  return h;
}

OverviewCache::Hit OverviewCache::Get(const overviewCacheKey& key) {
  TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  if (now > it->second.expiresAt) {
    entries_.erase(it);
    return {};
  }
  // Up to 240 s after Set the entry is fresh, at 250 s it is stale but still served, and past 300
  // s the branch above has erased it.
  return {it->second.body, true, now > it->second.expiresAt - kStaleWindow};
}

void OverviewCache::Set(std::shared_ptr<const std::string> body, const overviewCacheKey& key) {
  TimePoint now = clock_();
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, overviewCacheEntry{std::move(body), now + kTTL});
  evictExpired(now);
}

// Keys nobody asks for again would stay for ever; one sweep per lifetime bounds the map by
// what was set in the last five minutes.
void OverviewCache::evictExpired(TimePoint now) {
  if (now - lastSweep_ < kTTL) return;
  lastSweep_ = now;
  std::erase_if(entries_, [now](const auto& e) { return now > e.second.expiresAt; });
}

bool OverviewCache::MarkRefreshing(const overviewCacheKey& key) {
  std::lock_guard lock(refreshMu_);
  // insert reports whether the key was new, so test and mark are one step under the lock.
  return refresh_.insert(key).second;
}

void OverviewCache::UnmarkRefreshing(const overviewCacheKey& key) {
  std::lock_guard lock(refreshMu_);
  refresh_.erase(key);
}

size_t OverviewCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quarn::api
