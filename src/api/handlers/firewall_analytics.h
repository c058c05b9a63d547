#pragma once
// What the host firewalls dropped over a time range, read from the 30-second rollups: the
// windows a range names, and the finished replies kept in memory per project, agent set and
// range.
#include <cstdint>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "repository/ebpf_records.h"

namespace quarn::api {

// Whole Unix seconds; 0 means no bound. The current window holds rollups after SinceTs, the
// previous one those after PrevSinceTs and at or before PrevBeforeTs.
struct firewallRangeWindow {
  std::string Range;  // as reported: "all" for any name outside the table
  int64_t SinceTs = 0;
  int64_t PrevSinceTs = 0;
  int64_t PrevBeforeTs = 0;
};

// "5m", "15m", "24h", "7d" and "30d" end at now; anything else (case matters) is the whole history.
firewallRangeWindow parseFirewallRange(std::string_view range, TimePoint now);
// How long a reply of the range stays fresh: 2 minutes for "5m" up to 45 for "all".
Duration firewallAnalyticsCacheTTL(std::string_view range);
// The eight drop reasons at 0, each reply's starting point.
repository::DropsSummary zeroFirewallDropsSummary();
// The project id, the agent ids sorted and joined by ",", each followed by ":".
std::string firewallCacheKeyPrefix(const std::string& projectID, std::vector<std::string> agentIDs);

struct firewallCacheEntry {
  std::shared_ptr<const std::string> data;  // the encoded reply, shared with every reader
  TimePoint expiresAt{};
};

// Finished replies by key. Nothing is held locked while a reply is computed: two misses of one
// key both compute and the later store wins.
class firewallReplyCache {
 public:
  // Swept at most this often; an entry nobody asks for again goes at the first sweep after it expired.
  static constexpr std::chrono::seconds kSweepEvery{60};

  // The entry's bytes while now is before its expiry; null otherwise.
  std::shared_ptr<const std::string> Fresh(const std::string& key, TimePoint now);
  void Store(const std::string& key, std::shared_ptr<const std::string> data, TimePoint expiresAt, TimePoint now);
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, firewallCacheEntry> entries_;
  TimePoint lastSweep_{};
};

}  // namespace quarn::api
