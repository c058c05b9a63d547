#pragma once
// IPv4 reputation (FireHOL level 1 and level 2 netsets) and good-bot crawler ranges for the
// inline proxy. Each checker rebuilds its set whole on its own refresh task and publishes it
// through one atomically replaced reference, so lookups take no lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace quarn::agent {

struct ipRange {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  bool operator==(const ipRange&) const = default;
};

// Four dot-separated decimal groups, each at most 255; nothing else.
std::optional<uint32_t> parseIPv4Fast(std::string_view text);
// An entry without "/" is a /32; IPv4 (or IPv4-mapped) blocks only.
std::optional<ipRange> parseCIDRRange(std::string_view entry);
// Reads netset text: comments and blank lines skipped, bad entries skipped; sorted and merged.
Result<std::vector<ipRange>> parseNetset(std::string_view text);
std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges);
bool rangesContain(const std::vector<ipRange>& sorted, uint32_t ip);

// Where the lists come from; every address is a setting.
struct ReputationSources {
  std::string level1URL = "https://iplists.firehol.org/files/firehol_level1.netset";
  std::string level2URL = "https://iplists.firehol.org/files/firehol_level2.netset";
  std::string googlebotURL = "https://developers.google.com/search/apis/ipranges/googlebot.json";
  std::string bingbotURL = "https://www.bing.com/toolbox/bingbot.json";
  std::chrono::milliseconds repTimeout{60'000};
  std::chrono::milliseconds botTimeout{30'000};
  std::chrono::seconds refreshEvery{24 * 3600};
};

// Runs fn now and then every period until stop is requested.
class PeriodicTask {
 public:
  PeriodicTask(std::stop_token stop, std::chrono::seconds period, std::function<void()> fn);
  ~PeriodicTask();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

class ipRepChecker {
 public:
  struct DB {
    std::vector<ipRange> block;      // level 1
    std::vector<ipRange> challenge;  // level 2
  };

  // With startRefresh, loads at once on its refresh task and then every 24 hours; otherwise
  // nothing is loaded until StartRefresh (or load, in tests).
  ipRepChecker(std::stop_token stop, std::string level1File, std::string level2File,
               ReputationSources sources = {}, bool startRefresh = true);
  // Starts the refresh task unless it runs already.
  void StartRefresh(std::stop_token stop);

  // 2: level 1 (block), 1: level 2 only (challenge), 0: neither, not IPv4, or nothing loaded.
  int Check(std::string_view clientAddr) const;
  // One load round; public for tests and the refresh task.
  void load();
  std::shared_ptr<const DB> Current() const { return db_.load(); }

 private:
  Result<std::vector<ipRange>> fetchList(const std::string& file, const std::string& url);

  std::atomic<std::shared_ptr<const DB>> db_;
  std::string level1File_, level2File_;
  ReputationSources sources_;
  std::mutex taskMu_;
  std::unique_ptr<PeriodicTask> task_;
};

class goodBotIPChecker {
 public:
  goodBotIPChecker(std::stop_token stop, ReputationSources sources = {}, bool startRefresh = true);
  // Starts the refresh task unless it runs already.
  void StartRefresh(std::stop_token stop);

  bool IsGoodBotIP(std::string_view addr) const;
  // Crawler ranges delivered with an app bundle replace the set (until the next refresh).
  void LoadFromCIDRs(const std::vector<std::string>& cidrs);
  void refresh();
  size_t RangeCount() const { return db_.load()->size(); }

 private:
  Result<std::vector<ipRange>> fetchSource(const std::string& url);

  std::atomic<std::shared_ptr<const std::vector<ipRange>>> db_;
  ReputationSources sources_;
  std::mutex lastMu_;
  std::vector<ipRange> lastGoogle_, lastBing_;
  std::mutex taskMu_;
  std::unique_ptr<PeriodicTask> task_;
};

}  // namespace quarn::agent
