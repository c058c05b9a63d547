#pragma once
// The kernel packet firewall of one network interface. Start loads the XDP and TC objects
// (the TC object gets the XDP object's seven shared maps), pins the XDP object's maps marked
// for pinning, attaches XDP and the two TCX programs as BPF links (so a crashed agent leaves
// nothing attached), writes the default configuration and runs two loops: the perf reader,
// which keeps the 1,000 newest events, and the metrics poller. The map operations, one entry
// at a time, are in map_operations.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/ip.h"
#include "ebpf/bpf_loader.h"
#include "ebpf/documents.h"

namespace quarn::ebpf {

struct ManagerConfig {
  std::string Interface;
  std::string XDPObjectPath;
  std::string TCObjectPath;
  std::string PinPath;  // "/sys/fs/bpf/quarn" when empty
  XDPAttachMode XDPMode = XDPModeAuto;
  int EventBufferSize = 0;  // pages per CPU; 128 when 0 or less
  int EventChanSize = 0;    // live event queue; 4096 when 0 or less
  int MetricsPollMs = 0;    // 1000 when 0 or less
};

// Receives one message per call, without a trailing newline.
using Logger = std::function<void(std::string_view)>;

// A list read from a kernel map: the entries taken and the walk's error, if any.
template <class T>
struct Listing {
  std::vector<T> Items;
  std::optional<Error> Err;
};

class Manager {
 public:
  static constexpr size_t maxRecentEvents = 1000;

  // Applies the defaults; without a logger, lines go to the process log prefixed "[ebpf] ".
  Manager(ManagerConfig cfg, Logger log = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Nothing stays loaded or attached when it fails. The metrics poller also ends with ctx.
  VoidResult Start(std::stop_token ctx = {});
  // Stops the loops, detaches, unloads and removes this manager's pins. Idempotent.
  void Stop();
  bool IsRunning() const;
  ebpf::Status Status() const;
  // The last polled reading; before the first poll a fresh one with the rates at 0.
  Result<Metrics> ReadMetrics() const;
  const ManagerConfig& Config() const { return cfg_; }

  // The live event queue: the perf reader offers each event without waiting and drops it when
  // EventChanSize events are queued. Empty when none arrived within the wait.
  std::optional<Event> NextEvent(std::chrono::milliseconds wait);

  // ---- single-entry configuration ----
  Result<GlobalConfigAPI> GetGlobalConfig() const;
  VoidResult UpdateGlobalConfig(const GlobalConfigAPI& c);
  Result<RateConfigAPI> GetRateConfig() const;
  VoidResult UpdateRateConfig(const RateConfigAPI& c);
  Result<PortScanConfigAPI> GetPortScanConfig() const;
  VoidResult UpdatePortScanConfig(const PortScanConfigAPI& c);
  Result<AnomalyConfigAPI> GetAnomalyConfig() const;
  VoidResult UpdateAnomalyConfig(const AnomalyConfigAPI& c);
  Result<FullConfigAPI> GetFullConfig() const;
  // Global first; parts written before a failure stay written.
  VoidResult UpdateFullConfig(const FullConfigAPI& c);
  Result<PortPolicyConfigAPI> GetPortPolicyConfig() const;
  VoidResult UpdatePortPolicyConfig(const PortPolicyConfigAPI& c);

  // ---- address lists: "0.0.0.0/0" and "::/0" name the wildcard; ttl <= 0 never expires ----
  VoidResult AddToBlocklist(std::string_view ip, Duration ttl);
  VoidResult AddToAllowlist(std::string_view ip, Duration ttl);
  VoidResult AddToEgressBlocklist(std::string_view ip, Duration ttl);
  VoidResult RemoveFromBlocklist(std::string_view ip);
  VoidResult RemoveFromAllowlist(std::string_view ip);
  VoidResult RemoveFromEgressBlocklist(std::string_view ip);
  // limit <= 0: 1,000
  Listing<BlocklistEntry> ListBlocklist(int limit) const;
  Listing<AllowlistEntry> ListAllowlist(int limit) const;
  Listing<EgressBlocklistEntry> ListEgressBlocklist(int limit) const;
  // Many addresses with one time to live, written in batches; hit counts start at 0, so these
  // suit a list that was just emptied. Returns the addresses that were not written.
  struct AddressFailure {
    std::string IP;
    Error Err;
  };
  std::vector<AddressFailure> AddManyToBlocklist(std::span<const std::string> ips, Duration ttl);
  std::vector<AddressFailure> AddManyToAllowlist(std::span<const std::string> ips, Duration ttl);
  std::vector<AddressFailure> AddManyToEgressBlocklist(std::span<const std::string> ips, Duration ttl);
  // Removes the addresses in batch deletes; texts that are no address, and absent ones, are
  // passed over. Returns how many entries went.
  size_t RemoveManyFromBlocklist(std::span<const std::string> ips);
  size_t RemoveManyFromAllowlist(std::span<const std::string> ips);
  size_t RemoveManyFromEgressBlocklist(std::span<const std::string> ips);

  // ---- countries (two bytes, no case folding) ----
  VoidResult BlockCountry(std::string_view code);
  VoidResult UnblockCountry(std::string_view code);
  Listing<std::string> ListBlockedCountries() const;

  // ---- read-only views ----
  Listing<Connection> ListConnections(int limit) const;  // limit <= 0: 100
  Listing<BandwidthEntry> ListBandwidth(int limit) const;  // limit <= 0: 100
  // The newest events, newest first; the ring keeps them. count <= 0: 100.
  std::vector<Event> DrainRecentEvents(int count) const;

  // ---- port policies ----
  VoidResult AddPortPolicy(const PortPolicyAPI& p);
  VoidResult RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction);
  Listing<PortPolicyAPI> ListPortPolicies(int limit) const;  // limit <= 0: 500

  // ---- GeoIP ----
  VoidResult LoadGeoIPEntry(const common::IPAddress& ip, std::string_view code);
  // Writes nothing (and succeeds) when the trie of the network's family is missing.
  VoidResult LoadGeoCIDR(const common::IPNetwork& network);
  // Many networks with batch writes: a network the kernel refuses is skipped and counted.
  BatchWrite LoadGeoCIDRs(std::span<const common::IPNetwork> networks);
  void ClearGeoCIDRs();

  // Kernel time (monotonic ns) now, and a kernel time as a wall-clock instant.
  uint64_t ktimeNow() const;
  TimePoint kernelToWall(uint64_t kernelNs) const;

 private:
  VoidResult loadXDP();
  VoidResult loadTC();
  VoidResult attachXDP();
  void attachTC();
  VoidResult writeDefaultConfig();
  VoidResult startPerfReader();
  void perfReaderLoop();
  void metricsPollerLoop(std::stop_token stop);
  Result<MetricsVal> readRawMetrics() const;
  void cleanup();
  void takeXDPMaps();
  void logf(std::string_view message) const;
  void onEvent(Event e);

  // lock-free bodies shared by the public operations and Status
  Result<GlobalConfigAPI> readGlobal() const;
  Result<RateConfigAPI> readRate() const;
  Result<AnomalyConfigAPI> readAnomaly() const;
  Result<PortScanConfigAPI> readPortScan() const;
  VoidResult addToList(const MapHandle& map, const char* notLoaded, uint32_t ruleType, std::string_view ip,
                       Duration ttl);
  std::vector<AddressFailure> addManyToList(const MapHandle& map, const char* notLoaded, uint32_t ruleType,
                                            std::span<const std::string> ips, Duration ttl);
  size_t removeManyFromList(const MapHandle& map, std::span<const std::string> ips);
  VoidResult removeFromList(const MapHandle& map, const char* notLoaded, std::string_view ip);
  Listing<BlocklistEntry> listAddresses(const MapHandle& map, const char* notLoaded, int limit) const;
  std::vector<PortPolicyAPI> readPortPolicies(int limit, bool withTimes, std::optional<Error>& err) const;

  // serialises whole Start and Stop calls, which let go of mu while the loops end
  std::mutex lifecycleMu_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Collection> xdpColl_;
  std::unique_ptr<Collection> tcColl_;
  Link xdpLink_;
  Link tcIngressLink_;
  Link tcEgressLink_;

  MapHandle configMap_;
  MapHandle blocklistMap_;
  MapHandle allowlistMap_;
  MapHandle rateConfigMap_;
  MapHandle rateStateMap_;
  MapHandle synStateMap_;
  MapHandle conntrackMap_;
  MapHandle geoipMap_;
  MapHandle geoBlockedMap_;
  MapHandle geoCIDR4Map_;
  MapHandle geoCIDR6Map_;
  MapHandle metricsMap_;
  MapHandle eventsMap_;
  MapHandle portscanMap_;
  MapHandle portscanCfgMap_;
  MapHandle bandwidthMap_;
  MapHandle anomalyConfigMap_;
  MapHandle portPolicyMap_;
  MapHandle portPolicyCfgMap_;
  MapHandle egressBlocklistMap_;

  std::unique_ptr<PerfReader> perfReader_;
  ManagerConfig cfg_;
  Logger log_;
  bool running_ = false;
  TimePoint startedAt_{};
  int ifIndex_ = 0;
  std::string ifName_;

  mutable std::mutex recentEventsMu_;
  std::deque<Event> recentEvents_;

  std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::deque<Event> live_;

  std::atomic<int64_t> bootTimeOffset_{0};

  mutable std::shared_mutex lastMetricsMu_;
  std::optional<Metrics> lastMetrics_;
  std::optional<MetricsVal> prevMetrics_;
  TimePoint prevMetricsAt_{};

  std::stop_source cancel_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> ctxLink_;
  std::thread perfThread_;
  std::thread pollThread_;
};

std::unique_ptr<Manager> NewManager(ManagerConfig cfg, Logger log = nullptr);

// The kernel release: the third field of /proc/version.
Result<std::string> kernelVersion();
Result<std::string> kernelVersionFrom(std::string_view procVersion);

}  // namespace quarn::ebpf
