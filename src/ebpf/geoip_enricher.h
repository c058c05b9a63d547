#pragma once
// Keeps the kernel firewall's country data filled from the country database: every 10 s the
// public source addresses of tracked connections are looked up once each and written to the
// IP-to-country map; and the address ranges of geo-blocked countries are loaded into the
// country range tries, on a thread of the enricher's own, one load at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ip.h"
#include "domain/interfaces.h"
#include "ebpf/manager.h"

namespace quarn::ebpf {

struct GeoIPEnricherOptions {
  std::chrono::milliseconds Interval = std::chrono::seconds(10);
  // Addresses remembered as taken up; beyond this the oldest are forgotten (and, should they
  // come back, looked up again).
  size_t SeenLimit = 65536;
  Logger Log{};  // the process log when empty
};

class GeoIPEnricher {
 public:
  // Both borrowed; either may be absent, which makes the enricher do nothing.
  GeoIPEnricher(Manager* ebpfMgr, domain::GeoLookup* lookup, GeoIPEnricherOptions options = {});
  // Waits for a running bulk load to finish (a pending one is dropped).
  ~GeoIPEnricher();
  GeoIPEnricher(const GeoIPEnricher&) = delete;
  GeoIPEnricher& operator=(const GeoIPEnricher&) = delete;

  // One pass at once (also when ctx has already ended), then one every interval until ctx ends.
  void Run(std::stop_token ctx);
  // Takes up one source address: looked up and written once in the life of the process (or
  // until forgotten as the oldest), never for private, loopback and other bogon addresses.
  void EnrichIP(std::string_view ip);
  // Replaces the country range tries by every range of the countries (an empty list clears
  // them). Returns at once; loads run one after another on the enricher's thread, and a load
  // still waiting when a newer one arrives is replaced by it, so the tries end up holding the
  // countries of the last call.
  void BulkLoadForCountries(std::vector<std::string> codes);
  // Waits until no bulk load is waiting or running.
  void WaitForBulkLoads();

  // Addresses the kernel map refused because it was full, since start.
  uint64_t Refusals() const;
  // The country remembered for an address: empty when none was written, absent when the
  // address is not remembered.
  std::optional<std::string> Seen(std::string_view ip) const;

 private:
  void enrichOnce();
  void bulkLoadWorker();
  void bulkLoad(const std::vector<std::string>& codes);
  // under mu_
  void remember(const std::string& ip);
  void forget(const std::string& ip);

  Manager* ebpfMgr_;
  domain::GeoLookup* lookup_;
  GeoIPEnricherOptions options_;

  struct seenEntry {
    std::string country;
    std::list<std::string>::iterator order;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, seenEntry> seen_;
  std::list<std::string> order_;  // oldest first
  uint64_t refusals_ = 0;
  uint64_t refusalsLogged_ = 0;

  std::mutex bulkMu_;
  std::condition_variable bulkCv_;
  std::optional<std::vector<std::string>> pending_;
  bool loading_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};  // the enricher is going: a running walk writes no more
  std::thread bulkThread_;
};

std::unique_ptr<GeoIPEnricher> NewGeoIPEnricher(Manager* ebpfMgr, domain::GeoLookup* lookup);

// Addresses never looked up: none at all, loopback, link-local, multicast and unspecified ones,
// and for IPv4 10/8, 172.16/12, 192.168/16 and 100.64/10. Other IPv6 ranges count as public.
bool isPrivateOrBogon(const common::IPAddress* ip);

}  // namespace quarn::ebpf
