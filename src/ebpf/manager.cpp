/*
 * Loads two BPF object files, attaches their programs to one network interface and runs two
 * threads: one turns perf samples into events, the other sums per-CPU counters into metrics. Start
 * builds this up in order, the XDP side before the TC side that borrows its maps, and Stop takes
 * it down again. lifecycleMu_ keeps whole starts and stops apart, while mu_ covers the state they
 * share with readers. Events go into a history and into a live queue that NextEvent empties; the
 * latest metrics wait for ReadMetrics under a lock of their own.
 */
#include "ebpf/manager.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quote.h"

namespace quarn::ebpf {
namespace {

constexpr const char* kXDPProgram = "quarn_xdp_firewall";
constexpr const char* kTCIngressProgram = "quarn_tc_ingress";
constexpr const char* kTCEgressProgram = "quarn_tc_egress";
constexpr const char* kSharedMaps[] = {"quarn_config",      "quarn_conntrack",          "quarn_events",
                                       "quarn_metrics",     "quarn_port_policy",        "quarn_port_policy_config",
                                       "quarn_egress_blocklist"};

// mkdir -p with mode 0700 for the directories it creates.
VoidResult makeDirs(const std::string& path) {
  // Creates each prefix in turn, for /a/b first /a and then /a/b. Doubled slashes give empty
  // parts, which are skipped. EEXIST is no error here, but it also comes up when a plain file has
  // the name, which is why the finished path is checked to be a directory.
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(std::strerror(errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(std::strerror(ENOTDIR));
  return {};
}

int64_t monotonicNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t unixNs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Manager::Manager(ManagerConfig cfg, Logger log) : cfg_(std::move(cfg)), log_(std::move(log)) {
  if (cfg_.PinPath.empty()) cfg_.PinPath = "/sys/fs/bpf/quarn";
  if (cfg_.EventBufferSize <= 0) cfg_.EventBufferSize = 128;
  if (cfg_.EventChanSize <= 0) cfg_.EventChanSize = 4096;
  if (cfg_.MetricsPollMs <= 0) cfg_.MetricsPollMs = 1000;
  if (!log_) {
    log_ = [](std::string_view m) { log::Line("[ebpf] " + std::string(m)); };
  }
}

Manager::~Manager() { Stop(); }

std::unique_ptr<Manager> NewManager(ManagerConfig cfg, Logger log) {
  return std::make_unique<Manager>(std::move(cfg), std::move(log));
}

// Start and Stop log while they hold mu_ exclusively, so the log function must not call back into
// Status, IsRunning or other methods that take that lock.
void Manager::logf(std::string_view message) const { log_(message); }

// Current time on the kernel's clock: wall time minus the offset that Start measured. A negative
// result becomes 0, since the cast would turn it into a huge value.
uint64_t Manager::ktimeNow() const {
  int64_t k = unixNs(std::chrono::system_clock::now()) - bootTimeOffset_.load();
  return k < 0 ? 0 : static_cast<uint64_t>(k);
}

TimePoint Manager::kernelToWall(uint64_t kernelNs) const {
  // If Start saw wall time 1000000 s at monotonic time 400 s, the offset is 999600 s, and an event
  // stamped 450 s happened at 1000050 s.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(bootTimeOffset_.load() + static_cast<int64_t>(kernelNs))));
}

VoidResult Manager::Start(std::stop_token ctx) {
  std::lock_guard lifecycle(lifecycleMu_);
  std::unique_lock lock(mu_);
  if (running_) return Fail("ebpf manager already running on " + ifName_);

  unsigned idx = if_nametoindex(cfg_.Interface.c_str());
  if (idx == 0) return Fail(fmt::format("interface {}: {}", common::QuoteGo(cfg_.Interface), std::strerror(errno)));
  ifIndex_ = static_cast<int>(idx);
  ifName_ = cfg_.Interface;

  if (auto ok = makeDirs(cfg_.PinPath); !ok) return Fail(ok.error().Wrap("create pin path " + cfg_.PinPath));
  if (auto ok = loadXDP(); !ok) {
    cleanup();
    return Fail(ok.error().Wrap("load XDP"));
  }
  if (auto ok = loadTC(); !ok) {
    cleanup();
    return Fail(ok.error().Wrap("load TC"));
  }
  if (auto ok = attachXDP(); !ok) {
    cleanup();
    return Fail(ok.error().Wrap("attach XDP"));
  }
  // From here on problems are logged and the start goes on: the XDP program is attached, and the
  // manager can run without TC links, default settings or events.
  attachTC();
  if (auto ok = writeDefaultConfig(); !ok) logf("WARN: write default config: " + ok.error().message);
  if (auto ok = startPerfReader(); !ok) logf("WARN: start perf reader: " + ok.error().message);

  // Both clocks are read one right after the other, so their difference is the offset between
  // them. This comes before the perf thread starts, because that thread needs the offset for its
  // first event.
  if (int64_t mono = monotonicNs(); mono >= 0) {
    bootTimeOffset_ = unixNs(std::chrono::system_clock::now()) - mono;
  }

  // rates start afresh: counters of a new collection are not comparable with the last run's
  prevMetrics_.reset();
  // A stop source cannot be rearmed, so each run gets a new one. The callback holds a copy that
  // shares its state; if ctx has already ended, it fires right here. The end of ctx stops the
  // poller but detaches nothing: that still takes a call to Stop.
  cancel_ = std::stop_source();
  ctxLink_.reset();
  if (ctx.stop_possible()) {
    ctxLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx, std::function<void()>([src = cancel_]() mutable { src.request_stop(); }));
  }
  running_ = true;
  startedAt_ = std::chrono::system_clock::now();
  perfThread_ = std::thread([this] { perfReaderLoop(); });
  pollThread_ = std::thread([this, stop = cancel_.get_token()] { metricsPollerLoop(stop); });
  logf(fmt::format("eBPF started: iface={} (idx {}) xdp={} pin={}", ifName_, ifIndex_, String(cfg_.XDPMode),
                   cfg_.PinPath));
  return {};
}

void Manager::Stop() {
  std::lock_guard lifecycle(lifecycleMu_);
  std::unique_lock lock(mu_);
  if (!running_) return;
  logf("stopping eBPF on " + ifName_ + " \u2026");
  running_ = false;
  cancel_.request_stop();
  if (perfReader_) perfReader_->Close();
  // mu_ is given up for the joins so that Status and other readers are not held up while the
  // threads end; lifecycleMu_ is still held, so no Start can slip in between.
  lock.unlock();
  if (perfThread_.joinable()) perfThread_.join();
  if (pollThread_.joinable()) pollThread_.join();
  // The threads use perfReader_ and metricsMap_ without mu_, so neither may be released before
  // both joins have returned.
  lock.lock();
  ctxLink_.reset();
  perfReader_.reset();
  cleanup();
  logf("eBPF stopped");
}

bool Manager::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

VoidResult Manager::loadXDP() {
  if (cfg_.XDPObjectPath.empty()) return Fail("BPF object path not configured");
  auto coll = Collection::Open(cfg_.XDPObjectPath);
  if (!coll) return tl::unexpected(coll.error());
  if (auto ok = (*coll)->Load(cfg_.PinPath, {}); !ok) return Fail(ok.error().Wrap("new XDP collection"));
  xdpColl_ = std::move(*coll);
  takeXDPMaps();
  return {};
}

void Manager::takeXDPMaps() {
  configMap_ = xdpColl_->Map("quarn_config");
  blocklistMap_ = xdpColl_->Map("quarn_blocklist");
  allowlistMap_ = xdpColl_->Map("quarn_allowlist");
  egressBlocklistMap_ = xdpColl_->Map("quarn_egress_blocklist");
  rateConfigMap_ = xdpColl_->Map("quarn_rate_config");
  rateStateMap_ = xdpColl_->Map("quarn_rate_state");
  synStateMap_ = xdpColl_->Map("quarn_syn_state");
  conntrackMap_ = xdpColl_->Map("quarn_conntrack");
  geoipMap_ = xdpColl_->Map("quarn_geoip");
  geoBlockedMap_ = xdpColl_->Map("quarn_geo_blocked");
  geoCIDR4Map_ = xdpColl_->Map("quarn_geo_cidr4");
  geoCIDR6Map_ = xdpColl_->Map("quarn_geo_cidr6");
  metricsMap_ = xdpColl_->Map("quarn_metrics");
  eventsMap_ = xdpColl_->Map("quarn_events");
  portscanMap_ = xdpColl_->Map("quarn_portscan");
  portscanCfgMap_ = xdpColl_->Map("quarn_portscan_config");
  portPolicyMap_ = xdpColl_->Map("quarn_port_policy");
  portPolicyCfgMap_ = xdpColl_->Map("quarn_port_policy_config");
}

VoidResult Manager::loadTC() {
  if (cfg_.TCObjectPath.empty()) return Fail("BPF object path not configured");
  auto coll = Collection::Open(cfg_.TCObjectPath);
  if (!coll) return tl::unexpected(coll.error());
  // The TC programs are given maps of the XDP collection, so both sides work on the same
  // connections, policies and counters; loadXDP must therefore have run before. Names the XDP
  // object lacks are left out.
  std::vector<MapHandle> shared;
  for (const char* name : kSharedMaps) {
    if (auto m = xdpColl_->Map(name)) shared.push_back(m);
  }
  if (auto ok = (*coll)->Load("", shared); !ok) return Fail(ok.error().Wrap("new TC collection"));
  tcColl_ = std::move(*coll);
  bandwidthMap_ = tcColl_->Map("quarn_bandwidth");
  anomalyConfigMap_ = tcColl_->Map("quarn_anomaly_config");
  return {};
}

VoidResult Manager::attachXDP() {
  int prog = xdpColl_->ProgramFD(kXDPProgram);
  if (prog < 0) return Fail(fmt::format("XDP program '{}' not found in collection", kXDPProgram));
  auto link = AttachXDP(prog, ifIndex_, XDPAttachFlags(cfg_.XDPMode));
  if (!link) return Fail(link.error().Wrap("attach XDP to " + ifName_));
  xdpLink_ = std::move(*link);
  return {};
}

void Manager::attachTC() {
  if (int prog = tcColl_->ProgramFD(kTCIngressProgram); prog >= 0) {
    auto link = AttachTCX(prog, ifIndex_, false);
    if (link) {
      tcIngressLink_ = std::move(*link);
    } else {
      logf("WARN: TCX ingress attach failed: " + link.error().message);
    }
  }
  if (int prog = tcColl_->ProgramFD(kTCEgressProgram); prog >= 0) {
    auto link = AttachTCX(prog, ifIndex_, true);
    if (link) {
      tcEgressLink_ = std::move(*link);
    } else {
      logf("WARN: TCX egress attach failed: " + link.error().message);
    }
  }
}

// Run at every start. Failing to write the global settings ends the method with an error, which
// Start logs; failures in the rate, anomaly and port policy settings are logged here and do not
// keep the others from being written.
VoidResult Manager::writeDefaultConfig() {
  if (!configMap_) return Fail("config map not loaded");
  GlobalConfig global{};
  global.Enabled = 1;
  global.Mode = 1;  // monitor only until told otherwise
  global.LogBlocked = 1;
  global.EnableConntrack = 1;
  global.EnableSynflood = 1;
  global.EnableRatelimit = 1;
  if (auto ok = configMap_.Update(kOnlySlot, global); !ok) return ok;

  if (rateConfigMap_) {
    RateConfig rate{};
    rate.WindowNs = 1'000'000'000;
    rate.MaxPPS = 10'000;
    rate.MaxBPS = 12'500'000;
    rate.MaxSynPPS = 1'000;
    rate.BurstPPS = 2'000;
    rate.BurstSyn = 200;
    rate.Action = QUARN_CFG_ACTION_LOG;
    if (auto ok = rateConfigMap_.Update(kOnlySlot, rate); !ok) logf("WARN: set default rate config: " + ok.error().message);
  }
  if (anomalyConfigMap_) {
    AnomalyConfig anomaly{};
    anomaly.DetectXmas = 1;
    anomaly.DetectNull = 1;
    anomaly.DetectFinOnly = 1;
    anomaly.Action = QUARN_CFG_ACTION_LOG;
    if (auto ok = anomalyConfigMap_.Update(kOnlySlot, anomaly); !ok) {
      logf("WARN: set default anomaly config: " + ok.error().message);
    }
  }
  if (portPolicyCfgMap_) {
    PortPolicyConfig ports{};
    if (auto ok = portPolicyCfgMap_.Update(kOnlySlot, ports); !ok) {
      logf("WARN: set default port policy config: " + ok.error().message);
    }
  }
  return {};
}

VoidResult Manager::startPerfReader() {
  if (!eventsMap_) return Fail("events map not loaded");
  // EventBufferSize counts pages: with 4096-byte pages, the default of 128 makes 524288 bytes.
  size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE)) * static_cast<size_t>(cfg_.EventBufferSize);
  auto reader = PerfReader::Open(eventsMap_, bytes);
  if (!reader) return Fail(reader.error().Wrap("perf reader"));
  perfReader_ = std::move(*reader);
  return {};
}

// The history drops its oldest entry when full, while the live queue refuses the newest, so a slow
// caller of NextEvent loses events but does not hold up the perf thread. The two locks are taken
// one after the other, not nested, and the copy for the history has to come before the move.
void Manager::onEvent(Event e) {
  {
    std::lock_guard lock(recentEventsMu_);
    recentEvents_.push_back(e);
    while (recentEvents_.size() > maxRecentEvents) recentEvents_.pop_front();
  }
  std::lock_guard lock(liveMu_);
  if (live_.size() < static_cast<size_t>(cfg_.EventChanSize)) {
    live_.push_back(std::move(e));
    liveCv_.notify_one();
  }
}

std::optional<Event> Manager::NextEvent(std::chrono::milliseconds wait) {
  std::unique_lock lock(liveMu_);
  if (!liveCv_.wait_for(lock, wait, [this] { return !live_.empty(); })) return std::nullopt;
  Event e = std::move(live_.front());
  live_.pop_front();
  return e;
}

void Manager::perfReaderLoop() {
  PerfReader* reader = perfReader_.get();
  if (!reader) return;
  std::stop_token ctx = cancel_.get_token();
  std::function<void(const PerfReader::Record&)> handle = [this](const PerfReader::Record& r) {
    if (r.LostSamples > 0) {
      logf(fmt::format("perf lost {} samples", r.LostSamples));
      return;
    }
    auto record = ParsePerfEvent(r.Sample);
    if (!record) return;  // malformed samples are skipped quietly
    Event e = ToEvent(*record);
    e.Timestamp = kernelToWall(record->TimestampNs);
    onEvent(std::move(e));
  };
  while (true) {
    // The outcome has three cases: an error ends the loop after a close or a stop request and is
    // otherwise logged and retried; false ends it; true goes on to the next read.
    auto more = reader->Read(handle);
    if (!more) {
      if (reader->Closed() || ctx.stop_requested()) return;
      logf("perf read error: " + more.error().message);
      continue;
    }
    if (!*more) return;
  }
}

// The map holds a set of counters for each CPU, so the totals are their sum: 5 on one CPU and 7 on
// another make 12. No lock is taken here; ReadMetrics holds mu_ around the call, and the poller
// relies on being joined before cleanup.
Result<MetricsVal> Manager::readRawMetrics() const {
  if (!metricsMap_) return Fail("metrics map not loaded");
  auto perCPU = metricsMap_.LookupPerCPU<uint32_t, MetricsVal>(kOnlySlot);
  if (!perCPU) return Fail(perCPU.error().Wrap("metrics lookup"));
  MetricsVal sum{};
  for (const auto& v : *perCPU) sum = AddCounters(sum, v);
  return sum;
}

void Manager::metricsPollerLoop(std::stop_token stop) {
  std::mutex waitMu;
  std::condition_variable_any wake;
  auto period = std::chrono::milliseconds(cfg_.MetricsPollMs);
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(waitMu);
      // The predicate is constantly false, so the wait ends at the deadline or at a stop request,
      // whichever comes first; a long poll period therefore does not delay Stop.
      if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    next += period;
    // With a period of 1000 ms, a poll begun at 1000 and lasting until 3500 finds its next time,
    // 2000, gone and runs at once; the time after that, 3000, is gone too, so it becomes 4500.
    if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;  // ticks do not pile up

    auto raw = readRawMetrics();
    // After a failed read the previous counters and their time stay, so the next comparison spans
    // the longer gap.
    if (!raw) continue;
    TimePoint now = std::chrono::system_clock::now();
    Metrics m = PolledMetrics(*raw, now, prevMetrics_ ? &*prevMetrics_ : nullptr, prevMetricsAt_);
    prevMetrics_ = *raw;
    prevMetricsAt_ = now;
    std::unique_lock lock(lastMetricsMu_);
    lastMetrics_ = m;
  }
}

Result<Metrics> Manager::ReadMetrics() const {
  {
    std::shared_lock lock(lastMetricsMu_);
    // The poller's result is preferred, because from its second poll on it was worked out against
    // an earlier reading. Until one exists, the counters are read directly, with nothing to
    // compare them to.
    if (lastMetrics_) return *lastMetrics_;
  }
  std::shared_lock lock(mu_);
  auto raw = readRawMetrics();
  if (!raw) return tl::unexpected(raw.error());
  return MetricsFromCounters(*raw, std::chrono::system_clock::now());
}

// Callers hold mu_ exclusively. The links go first, so the programs are detached before their maps
// are dropped, and the pin paths are copied out before the collection that knows them is
// destroyed. It has to cope with parts that were never set up, since Start also calls it after a
// failed step.
void Manager::cleanup() {
  xdpLink_.Close();
  tcIngressLink_.Close();
  tcEgressLink_.Close();
  std::vector<std::string> pins;
  if (xdpColl_) pins = xdpColl_->PinnedPaths();
  xdpColl_.reset();
  tcColl_.reset();
  if (!cfg_.PinPath.empty()) {
    for (const auto& pin : pins) ::unlink(pin.c_str());
    ::rmdir(cfg_.PinPath.c_str());  // only succeeds when nothing else is left in it
  }
  for (MapHandle* m : {&configMap_, &blocklistMap_, &allowlistMap_, &rateConfigMap_, &rateStateMap_, &synStateMap_,
                       &conntrackMap_, &geoipMap_, &geoBlockedMap_, &geoCIDR4Map_, &geoCIDR6Map_, &metricsMap_,
                       &eventsMap_, &portscanMap_, &portscanCfgMap_, &bandwidthMap_, &anomalyConfigMap_,
                       &portPolicyMap_, &portPolicyCfgMap_, &egressBlocklistMap_}) {
    *m = MapHandle();
  }
}

ebpf::Status Manager::Status() const {
  std::shared_lock lock(mu_);
  ebpf::Status s;
  s.Running = running_;
  s.Interface = ifName_;
  s.InterfaceIdx = ifIndex_;
  s.XDPAttached = static_cast<bool>(xdpLink_);
  s.TCIngressAttached = static_cast<bool>(tcIngressLink_);
  s.TCEgressAttached = static_cast<bool>(tcEgressLink_);
  s.XDPMode = String(cfg_.XDPMode);
  s.PinPath = cfg_.PinPath;
  if (running_) {
    s.StartedAt = startedAt_;
    s.UptimeSeconds = std::chrono::duration<double>(std::chrono::system_clock::now() - startedAt_).count();
  }
  if (auto v = kernelVersion()) s.KernelVersion = *v;
  if (!running_) return s;

  // A part that cannot be read keeps its default, so one failed lookup does not spoil the others.
  FullConfigAPI config;
  if (auto g = readGlobal()) config.Global = *g;
  if (auto r = readRate()) config.Rate = *r;
  if (auto a = readAnomaly()) config.Anomaly = *a;
  if (auto p = readPortScan()) config.PortScan = *p;
  s.Config = config;

  PortPoliciesSnapshot snap;
  PortPolicyConfig raw{};
  if (portPolicyCfgMap_ && portPolicyCfgMap_.Lookup(kOnlySlot, raw)) snap.Config = ToAPI(raw);
  std::optional<Error> ignored;
  snap.Policies = readPortPolicies(500, false, ignored);
  snap.Count = static_cast<int>(snap.Policies.size());
  s.PortPolicies = std::move(snap);
  return s;
}

Result<std::string> kernelVersionFrom(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string a, b, release;
  // The text begins with "Linux version" and then the release, so the third word is wanted; the
  // first two are read but not checked.
  if (!(in >> a >> b >> release)) return Fail("unexpected /proc/version format");
  return release;
}

Result<std::string> kernelVersion() {
  std::ifstream in("/proc/version");
  if (!in) return Fail(std::string("open /proc/version: ") + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  return kernelVersionFrom(buf.str());
}

}  // namespace quarn::ebpf
