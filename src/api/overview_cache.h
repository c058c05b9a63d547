#pragma once
// Finished project overview documents kept for five minutes, stale in their last minute, with
// the set of keys whose background refresh is under way.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"

namespace quarn::api {

struct overviewCacheKey {
  std::string projectID;
  std::string wafAgentID;
  std::string hostID;
  int64_t minutes = 0;
  int64_t bucketSecs = 0;
  int64_t limit = 0;
  bool operator==(const overviewCacheKey&) const = default;
};

struct overviewCacheKeyHash {
  size_t operator()(const overviewCacheKey& k) const;
};

struct overviewCacheEntry {
  std::shared_ptr<const std::string> body;  // shared with every reader, never copied
  TimePoint expiresAt{};
};

class OverviewCache {
 public:
  static constexpr std::chrono::seconds kTTL{300};
  static constexpr std::chrono::seconds kStaleWindow{60};

  explicit OverviewCache(Clock clock = SystemClock()) : clock_(std::move(clock)) {}

  struct Hit {
    std::shared_ptr<const std::string> body;  // null when not found
    bool found = false;
    bool stale = false;
  };
  Hit Get(const overviewCacheKey& key);
  void Set(std::shared_ptr<const std::string> body, const overviewCacheKey& key);
  // True for exactly one caller until UnmarkRefreshing.
  bool MarkRefreshing(const overviewCacheKey& key);
  void UnmarkRefreshing(const overviewCacheKey& key);

  size_t Size();

 private:
  void evictExpired(TimePoint now);  // with mu_ held

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<overviewCacheKey, overviewCacheEntry, overviewCacheKeyHash> entries_;
  TimePoint lastSweep_{};
  std::mutex refreshMu_;
  std::unordered_set<overviewCacheKey, overviewCacheKeyHash> refresh_;
};

}  // namespace quarn::api
