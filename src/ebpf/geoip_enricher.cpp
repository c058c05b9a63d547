/*
 * Feeds the firewall's country data in two ways. Run polls the open connections, and EnrichIP
 * looks up each new source address and writes its country; a bounded list of seen addresses under
 * mu_ holds back repeats. BulkLoadForCountries hands country codes to a worker thread that
 * replaces the loaded ranges, steered by pending_, loading_ and stopping_ under bulkMu_. The two
 * sides share the manager and the lookup, but no lock.
 */
#include "ebpf/geoip_enricher.h"

#include <fmt/format.h>

#include "common/log.h"
#include "geo/maxmind_lookup.h"

namespace quarn::ebpf {
namespace {

constexpr int kConnectionsPerPass = 2000;
constexpr size_t kBulkBatch = 4096;

// Codes separated by blanks, as in "[DE FR]"; an empty list gives "[]".
std::string codeList(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ' ';
    out += codes[i];
  }
  return out + "]";
}

// The manager words a full map this way whatever the map.
bool mapFull(const Error& e) { return e.message.ends_with("map is full"); }

}  // namespace

// A null address counts as private, so callers skip it.
bool isPrivateOrBogon(const common::IPAddress* ip) {
  if (!ip) return true;
  if (ip->IsLoopback() || ip->IsLinkLocalUnicast() || ip->IsLinkLocalMulticast() || ip->IsMulticast() ||
      ip->IsUnspecified()) {
    return true;
  }
  if (!ip->V4()) return false;
  static const common::IPNetwork kPrivate[] = {
      *common::ParseCIDR("10.0.0.0/8"),
      *common::ParseCIDR("172.16.0.0/12"),
      *common::ParseCIDR("192.168.0.0/16"),
      *common::ParseCIDR("100.64.0.0/10"),
  };
  for (const auto& n : kPrivate) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

GeoIPEnricher::GeoIPEnricher(Manager* ebpfMgr, domain::GeoLookup* lookup, GeoIPEnricherOptions options)
    : ebpfMgr_(ebpfMgr), lookup_(lookup), options_(std::move(options)) {
  // Without a positive interval Run would loop with no pause.
  if (options_.Interval.count() <= 0) options_.Interval = std::chrono::seconds(10);
  if (options_.SeenLimit == 0) options_.SeenLimit = 1;
  if (!options_.Log) options_.Log = [](std::string_view line) { log::Line(line); };
  seen_.reserve(std::min<size_t>(1024, options_.SeenLimit));
}

// abort_ makes a load under way discard its batches. The lock is released before the join, because
// the worker needs it to finish.
GeoIPEnricher::~GeoIPEnricher() {
  {
    std::lock_guard lock(bulkMu_);
    stopping_ = true;
    abort_ = true;
    pending_.reset();
  }
  bulkCv_.notify_all();
  if (bulkThread_.joinable()) bulkThread_.join();
}

std::unique_ptr<GeoIPEnricher> NewGeoIPEnricher(Manager* ebpfMgr, domain::GeoLookup* lookup) {
  return std::make_unique<GeoIPEnricher>(ebpfMgr, lookup);
}

// The caller holds mu_ and has checked that ip is not in seen_. Eviction goes by age of entry, not
// by use: with a limit of 2, adding A, B and C drops A.
void GeoIPEnricher::remember(const std::string& ip) {
  if (seen_.size() >= options_.SeenLimit && !order_.empty()) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(ip);
  seen_.emplace(ip, seenEntry{std::string(), std::prev(order_.end())});
}

void GeoIPEnricher::forget(const std::string& ip) {
  auto it = seen_.find(ip);
  if (it == seen_.end()) return;
  order_.erase(it->second.order);
  seen_.erase(it);
}

// No value means not marked, or evicted since; empty text means marked without a country written.
std::optional<std::string> GeoIPEnricher::Seen(std::string_view ip) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(ip));
  if (it == seen_.end()) return std::nullopt;
  return it->second.country;
}

uint64_t GeoIPEnricher::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void GeoIPEnricher::EnrichIP(std::string_view ipText) {
  if (ipText.empty() || !lookup_ || !ebpfMgr_) return;
  std::string ip(ipText);
  {
    // the empty entry keeps a second caller from looking the same address up meanwhile
    std::lock_guard lock(mu_);
    if (seen_.contains(ip)) return;
    remember(ip);
  }
  auto parsed = common::ParseIP(ip);
  // Such addresses, and those without a two-letter code, stay marked and are not looked up again
  // until evicted.
  if (!parsed || isPrivateOrBogon(&*parsed)) return;
  auto code = lookup_->Country(ip);
  if (!code || code->size() != 2) return;
  auto written = ebpfMgr_->LoadGeoIPEntry(*parsed, *code);
  std::lock_guard lock(mu_);
  if (!written) {
    // a full map refuses every new address: keep it marked, or each pass would try it again
    if (mapFull(written.error())) {
      ++refusals_;
    } else {
      forget(ip);  // tried again on a later pass
    }
    return;
  }
  // Looked up again, because the entry may have been evicted while mu_ was free.
  if (auto it = seen_.find(ip); it != seen_.end()) it->second.country = *code;
}

void GeoIPEnricher::enrichOnce() {
  if (!ebpfMgr_->IsRunning()) return;
  auto conns = ebpfMgr_->ListConnections(kConnectionsPerPass);
  if (conns.Err) return;
  int pushed = 0;
  for (const auto& c : conns.Items) {
    // Comparing before and after counts only the addresses that got a country in this pass.
    bool before = Seen(c.SrcIP).has_value();
    EnrichIP(c.SrcIP);
    if (!before) {
      auto now = Seen(c.SrcIP);
      if (now && !now->empty()) ++pushed;
    }
  }
  if (pushed > 0) options_.Log(fmt::format("geoip enricher: pushed {} new IP\u2192country entries to eBPF map", pushed));
  uint64_t refusals = 0;
  uint64_t fresh = 0;
  {
    std::lock_guard lock(mu_);
    refusals = refusals_;
    // With 7 refusals of which 5 were logged, the line reports 2 new and 7 in all.
    fresh = refusals_ - refusalsLogged_;
    refusalsLogged_ = refusals_;
  }
  if (fresh > 0) {
    options_.Log(fmt::format("geoip enricher: eBPF IP\u2192country map is full: {} new addresses not written ({} in all)",
                             fresh, refusals));
  }
}

void GeoIPEnricher::Run(std::stop_token ctx) {
  if (!ebpfMgr_ || !lookup_) return;
  std::mutex waitMu;
  std::condition_variable_any wake;
  while (true) {
    enrichOnce();
    std::unique_lock lock(waitMu);
    // The predicate is never true, so only the interval or a stop request ends the wait.
    wake.wait_for(lock, ctx, options_.Interval, [] { return false; });
    if (ctx.stop_requested()) return;
  }
}

void GeoIPEnricher::BulkLoadForCountries(std::vector<std::string> codes) {
  if (!ebpfMgr_) return;
  {
    std::lock_guard lock(bulkMu_);
    if (stopping_) return;
    // Replaces codes still waiting: of several calls made during a load, only the last is run.
    pending_ = std::move(codes);
    if (!bulkThread_.joinable()) bulkThread_ = std::thread([this] { bulkLoadWorker(); });
  }
  bulkCv_.notify_all();
}

void GeoIPEnricher::WaitForBulkLoads() {
  std::unique_lock lock(bulkMu_);
  bulkCv_.wait(lock, [&] { return stopping_ || (!pending_ && !loading_); });
}

void GeoIPEnricher::bulkLoadWorker() {
  std::unique_lock lock(bulkMu_);
  while (true) {
    bulkCv_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
    if (stopping_) return;
    auto codes = std::move(*pending_);
    pending_.reset();
    // Set before the lock is released, so WaitForBulkLoads sees no idle moment between taking the
    // codes and loading them.
    loading_ = true;
    lock.unlock();
    bulkLoad(codes);
    lock.lock();
    loading_ = false;
    bulkCv_.notify_all();
  }
}

void GeoIPEnricher::bulkLoad(const std::vector<std::string>& codes) {
  // Only this lookup type can list ranges; with another, even the clearing below is skipped.
  auto* walker = dynamic_cast<geo::MaxMindLookup*>(lookup_);
  if (!walker) return;
  ebpfMgr_->ClearGeoCIDRs();
  // With no codes, the clearing alone is the result.
  if (codes.empty()) return;
  std::vector<common::IPNetwork> batch;
  batch.reserve(kBulkBatch);
  size_t loaded = 0;
  auto flush = [&] {
    if (abort_) return batch.clear();
    loaded += ebpfMgr_->LoadGeoCIDRs(batch).Written;
    batch.clear();
  };
  auto walked = walker->ForEachCountryCIDR(codes, [&](const common::IPNetwork& network) {
    batch.push_back(network);
    // 10000 ranges go out as 4096, 4096 and, from the last flush, 1808.
    if (batch.size() >= kBulkBatch) flush();
  });
  // ranges walked before an error stay written
  flush();
  if (!walked) {
    options_.Log("geoip enricher: CIDR bulk-load error: " + walked.error().message);
    return;
  }
  options_.Log(fmt::format("geoip enricher: pre-loaded {} CIDRs for geo-blocked countries {}", loaded, codeList(codes)));
}

}  // namespace quarn::ebpf
