#pragma once
// The published IPv4 ranges of the well-known search-engine crawlers, downloaded at start and
// then once a day for the WAF bundles. The list only ever changes to a non-empty new one, so
// failed downloads keep the last good ranges.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace quarn::agentserver {

struct GoodBotSource {
  std::string Name;
  std::string URL;
};

// Where the lists come from; every address is a setting.
struct GoodBotSources {
  std::vector<GoodBotSource> Sources = {
      {"Googlebot", "https://developers.google.com/search/apis/ipranges/googlebot.json"},
      {"Bingbot", "https://www.bing.com/toolbox/bingbot.json"},
  };
  std::chrono::milliseconds Timeout{30'000};
  size_t MaxBytes = 2 << 20;
  std::chrono::seconds RefreshEvery{24 * 3600};
};

// The non-empty "ipv4Prefix" texts of a crawler range document, in order, unchecked.
Result<std::vector<std::string>> ParseGoodBotDocument(std::string_view body);

class GoodBotFetcher {
 public:
  // Starts the refresh task at once; it ends with stop (or the destructor).
  GoodBotFetcher(std::stop_token stop, GoodBotSources sources);
  ~GoodBotFetcher();
  GoodBotFetcher(const GoodBotFetcher&) = delete;
  GoodBotFetcher& operator=(const GoodBotFetcher&) = delete;

  // A copy of the current list; empty before the first successful refresh.
  std::vector<std::string> GetCIDRs() const;
  // One refresh pass over the sources; the refresh task calls it, tests may too.
  void Refresh();

 private:
  Result<std::vector<std::string>> download(const GoodBotSource& source) const;
  void run(std::stop_token stop);

  const GoodBotSources sources_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> cidrs_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

std::shared_ptr<GoodBotFetcher> NewGoodBotFetcher(std::stop_token stop, GoodBotSources sources = {});

}  // namespace quarn::agentserver
