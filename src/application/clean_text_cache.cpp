/*
 * Keeps judged texts in a fixed table where the hash picks a single slot and a newer text replaces
 * the older one there.
 */
#include "application/clean_text_cache.h"

#include <functional>

namespace quarn::application {

bool CleanTextCache::Contains(std::string_view text) const {
  if (text.size() > kMaxTextBytes) return false;
  uint64_t h = std::hash<std::string_view>{}(text);
  const shard& s = shards_[h % kShards];
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // The shard used the hash modulo 64, so dividing first makes the slot depend on other bits: hash
  // 4231 gives shard 7, slot 2.
  const slot& e = s.slots[(h / kShards) % kSlotsPerShard];
  return e.hash == h && e.text == text;
}

void CleanTextCache::Add(std::string_view text) {
  if (text.size() > kMaxTextBytes) return;
  uint64_t h = std::hash<std::string_view>{}(text);
  shard& s = shards_[h % kShards];
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  slot& e = s.slots[(h / kShards) % kSlotsPerShard];
  e.hash = h;
  e.text.assign(text);
}

}  // namespace quarn::application
