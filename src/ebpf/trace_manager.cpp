/*
 * Loads the trace BPF object, attaches its programs and turns ring-buffer records into stored,
 * policy-checked events. A reader thread passes each record to HandleRecord, which converts it,
 * lets the policy engine act on it and then files it in the recent lists that the query methods
 * copy from. mu_ guards start, stop and the kernel handles, enforceMu_ the rule map and
 * recentEventsMu_ the lists; the counters are atomic. The reader thread must not take mu_, because
 * Stop holds it while joining that thread. Where mu_ is combined with either of the other two, mu_
 * is taken first.
 */
#include "ebpf/trace_manager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/quote.h"
#include "ebpf/process_kill.h"
#include "ebpf/ring_reader.h"

namespace quarn::ebpf {
namespace {

// Start walks the rows in order and skips a row whose program is absent or whose attach fails, so
// a misspelt name shows up as a log line and a lower attached count, not as an error.
constexpr TracepointProgram tracepoints[] = {
    {"trace_sys_enter_execve", "syscalls", "sys_enter_execve"},
    {"trace_sys_enter_execveat", "syscalls", "sys_enter_execveat"},
    {"trace_sched_process_fork", "sched", "sched_process_fork"},
    {"trace_sched_process_exit", "sched", "sched_process_exit"},
    {"trace_sys_enter_kill", "syscalls", "sys_enter_kill"},
    {"trace_sys_enter_prctl", "syscalls", "sys_enter_prctl"},
    {"trace_sys_enter_openat", "syscalls", "sys_enter_openat"},
    {"trace_sys_enter_unlinkat", "syscalls", "sys_enter_unlinkat"},
    {"trace_sys_enter_renameat2", "syscalls", "sys_enter_renameat2"},
    {"trace_sys_enter_fchmodat", "syscalls", "sys_enter_fchmodat"},
    {"trace_sys_enter_fchownat", "syscalls", "sys_enter_fchownat"},
    {"trace_sys_enter_connect", "syscalls", "sys_enter_connect"},
    {"trace_sys_enter_accept4", "syscalls", "sys_enter_accept4"},
    {"trace_sys_enter_bind", "syscalls", "sys_enter_bind"},
    {"trace_sys_enter_socket", "syscalls", "sys_enter_socket"},
    {"trace_sys_enter_listen", "syscalls", "sys_enter_listen"},
    {"trace_sys_enter_setuid", "syscalls", "sys_enter_setuid"},
    {"trace_sys_enter_setgid", "syscalls", "sys_enter_setgid"},
    {"trace_sys_enter_ptrace", "syscalls", "sys_enter_ptrace"},
    {"trace_sys_enter_finit_module", "syscalls", "sys_enter_finit_module"},
    {"trace_sys_enter_init_module", "syscalls", "sys_enter_init_module"},
    {"trace_sys_enter_mount", "syscalls", "sys_enter_mount"},
    {"trace_sys_enter_umount", "syscalls", "sys_enter_umount"},
    {"trace_sys_enter_mprotect", "syscalls", "sys_enter_mprotect"},
    {"trace_sys_enter_memfd_create", "syscalls", "sys_enter_memfd_create"},
    {"trace_sys_enter_dup3", "syscalls", "sys_enter_dup3"},
    {"trace_sys_enter_pipe2", "syscalls", "sys_enter_pipe2"},
};

// The position is meaningful: index i is the slot in catEvents_ and stands for bit 1 << i of an
// event type's category mask. "network" is index 2, so mask bit 4. store goes by the bit and
// categoryIndex by the name, so reordering the names would make queries read the wrong list.
constexpr std::string_view categoryLists[] = {"process", "file", "network", "security"};

// The recent list of a category name; -1 for any other name.
int categoryIndex(std::string_view name) {
  // The comparison is exact, so "File" gives -1 and the caller falls back to the list of all
  // events.
  for (size_t i = 0; i < std::size(categoryLists); ++i) {
    if (categoryLists[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Expects a time taken from system_clock, as startedAt_ is; the result follows any adjustment of
// that clock.
int64_t millisSince(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t).count();
}

}  // namespace

std::span<const TracepointProgram> TraceTracepoints() { return tracepoints; }

// The engine is created here and not in Start, which is what lets policies and the enforcement log
// outlast a stop and restart.
TraceManager::TraceManager(TraceManagerConfig cfg, Logger log)
    : cfg_(std::move(cfg)), log_(std::move(log)), engine_(NewPolicyEngine()) {
  // logf calls log_ without a test, and calling an empty std::function throws, so a logger has to
  // be in place from here on.
  if (!log_) {
    log_ = [](std::string_view m) { log::Line("[trace] " + std::string(m)); };
  }
}

// Stop joins the reader thread; destroying a std::thread that is still joinable would terminate
// the process.
TraceManager::~TraceManager() { Stop(); }

std::unique_ptr<TraceManager> NewTraceManager(TraceManagerConfig cfg, Logger log) {
  return std::make_unique<TraceManager>(std::move(cfg), std::move(log));
}

// Holds mu_ exclusively throughout, so status queries wait until the start has succeeded or been
// undone.
VoidResult TraceManager::Start(std::stop_token ctx) {
  std::unique_lock lock(mu_);
  if (running_) return Fail("trace manager already running");

  timespec mono{};
  if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return Fail(std::string("clock_gettime: ") + std::strerror(errno));
  int64_t wallNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The distance from the monotonic clock to wall time, taken once per start and handed to
  // ToTraceEvent with each record. With the monotonic clock at 100 s and wall time at
  // 1,700,000,100 s it is 1,700,000,000 s, in nanoseconds.
  bootTimeOffset_ = wallNs - (int64_t(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec);

  auto opened = Collection::Open(cfg_.ObjectPath);
  if (!opened) return Fail(opened.error().Wrap("load trace BPF object " + cfg_.ObjectPath));
  uint32_t self = static_cast<uint32_t>(::getpid());
  // Has to happen between Open and Load, since read-only BPF data is frozen at load. A failure
  // costs this one guard, so the start goes on with a warning.
  if (auto ok = (*opened)->SetReadOnlyVariable("trace_agent_tgid", &self, sizeof self); !ok) {
    logf("warning: kernel kills are not kept from the agent: " + ok.error().message);
  }
  if (auto ok = (*opened)->Load("", {}); !ok) return Fail(ok.error().Wrap("create trace BPF collection"));
  // Assigned after a successful load, so the failures above leave the manager without a collection
  // to undo.
  coll_ = std::move(*opened);

  eventsMap_ = coll_->Map("trace_events");
  // The one map the manager cannot work without. configMap_, statsMap_ and enforceMap_ may stay
  // empty handles, and their users test them first.
  if (!eventsMap_) {
    coll_.reset();
    return Fail(fmt::format("map {} not found in BPF object", common::QuoteGo("trace_events")));
  }
  configMap_ = coll_->Map("trace_config_map");
  pidFilterMap_ = coll_->Map("trace_pid_filter");
  statsMap_ = coll_->Map("trace_stats");
  bool enforcement;
  {
    // Released before the callbacks are registered: they lock enforceMu_ themselves and would
    // deadlock if the engine called one while it was still held here.
    std::lock_guard enforceLock(enforceMu_);
    enforceMap_ = coll_->Map("trace_enforce_map");
    enforcement = static_cast<bool>(enforceMap_);
  }
  if (enforcement) {
    // The callbacks stay registered after Stop. With the map handle empty by then, pushing a rule
    // fails and removing one succeeds.
    engine_->SetKernelCallbacks(
        [this](uint32_t id, const TraceEnforceRuleBPF& rule) { return pushKernelRule(id, rule); },
        [this](uint32_t id) { return removeKernelRule(id); });
    logf("enforcement map loaded \u2014 kernel-side enforcement available");
  } else {
    logf("warning: enforcement map not found \u2014 kernel-side enforcement unavailable");
  }

  // Written on each start and before any program is attached, so events are filtered from the
  // first one. Settings from an earlier UpdateConfig are not carried over a restart.
  TraceConfigAPI defaults{true, {}, "info", true, {}};
  if (configMap_) {
    if (auto ok = writeConfig(ToBPF(defaults, self)); !ok) {
      logf("warning: failed to write default trace config: " + ok.error().message);
    }
  }

  for (const auto& tp : tracepoints) {
    if (coll_->ProgramFD(tp.Program) < 0) {
      logf(fmt::format("trace program {} not found in BPF object, skipping", common::QuoteGo(tp.Program)));
      continue;
    }
    auto link = coll_->AttachTracepoint(tp.Program, tp.Category, tp.Name);
    if (!link) {
      logf(fmt::format("attach {}/{} failed: {}, skipping", tp.Category, tp.Name, link.error().message));
      continue;
    }
    // The link and its name are added together, so the count and the names in Status agree.
    links_.push_back(std::move(*link));
    linkNames_.emplace_back(tp.Name);
  }
  // Undoes a partial start: programs are detached first, then the map handles and the collection
  // go. The caller holds mu_.
  auto release = [this] {
    closeLinks();
    {
      std::lock_guard enforceLock(enforceMu_);
      enforceMap_ = MapHandle();
    }
    eventsMap_ = configMap_ = pidFilterMap_ = statsMap_ = MapHandle();
    coll_.reset();
  };
  if (links_.empty()) {
    release();
    return Fail("no tracepoints could be attached");
  }
  logf(fmt::format("attached {}/{} tracepoints", links_.size(), std::size(tracepoints)));

  auto reader = RingReader::Open(eventsMap_);
  if (!reader) {
    release();
    return Fail(reader.error().Wrap("create ringbuf reader"));
  }
  reader_ = std::move(*reader);

  // A stop_source that was once triggered cannot be reset, so each start needs a new one.
  cancel_ = std::stop_source();
  ctxLink_.reset();
  // reader_ must be set by now: if ctx is already stopped, the callback runs inside this
  // constructor and closes it. Stopping ctx ends the reading alone; running_ stays true and the
  // programs stay attached until Stop.
  if (ctx.stop_possible()) {
    ctxLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx, std::function<void()>([this, src = cancel_]() mutable {
          src.request_stop();
          reader_->Close();
        }));
  }
  running_ = true;
  startedAt_ = std::chrono::system_clock::now();
  // Started last, because the thread reads reader_ without a lock.
  readerThread_ = std::thread([this, stop = cancel_.get_token()] { ringbufLoop(stop); });
  return {};
}

// The order matters: request the stop, remove the ctx callback, close the reader so that a waiting
// Read returns, join, and then free what the thread was using. When not running it does nothing.
VoidResult TraceManager::Stop() {
  std::unique_lock lock(mu_);
  if (!running_) return {};
  cancel_.request_stop();
  ctxLink_.reset();  // waits for a callback under way, so the reader outlives it
  reader_->Close();
  if (readerThread_.joinable()) readerThread_.join();
  reader_.reset();
  closeLinks();
  {
    std::lock_guard enforceLock(enforceMu_);
    enforceMap_ = MapHandle();
  }
  eventsMap_ = configMap_ = pidFilterMap_ = statsMap_ = MapHandle();
  coll_.reset();
  running_ = false;
  // Nothing resets the counter, so the figure covers all runs of this manager.
  logf(fmt::format("trace manager stopped (processed {} events)", totalEvents_.load(std::memory_order_relaxed)));
  return {};
}

void TraceManager::closeLinks() {
  // Each detach waits for the kernel's grace periods; side by side they share them (two
  // seconds one after another for the whole table).
  std::vector<std::thread> closers;
  // Each thread takes its link over by move, so links_ holds moved-from entries until it is
  // cleared after the joins.
  for (auto& link : links_) closers.emplace_back([l = std::move(link)]() mutable { l.Close(); });
  for (auto& t : closers) t.join();
  links_.clear();
  linkNames_.clear();
}

// A failed read ends the loop if the reader has been closed; any other error is logged and the
// read repeated. The stop token is tested between reads, so ending a blocked read takes Close as
// well.
void TraceManager::ringbufLoop(std::stop_token ctx) {
  RingReader::Sink handle = [this](std::span<const uint8_t> record) { HandleRecord(record); };
  while (!ctx.stop_requested()) {
    auto more = reader_->Read(handle);
    if (!more) {
      if (reader_->Closed()) return;
      logf("ringbuf read error: " + more.error().message);
      continue;
    }
    if (!*more) return;  // closed
  }
}

void TraceManager::HandleRecord(std::span<const uint8_t> record) {
  auto raw = ParseRawTraceEvent(record);
  if (!raw) {
    // Counts records that could not be parsed; they are not part of totalEvents_.
    droppedEvents_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto e = std::make_shared<TraceEvent>(ToTraceEvent(*raw, bootTimeOffset_.load(std::memory_order_relaxed)));
  totalEvents_.fetch_add(1, std::memory_order_relaxed);
  // Must precede store: enforce writes the decision into the event, which is shared as const from
  // then on.
  enforce(*e, raw->TimestampNs);
  store(std::move(e));
}

void TraceManager::enforce(TraceEvent& e, uint64_t kernelNs) {
  // The kernel has already acted on this event, so it is recorded without evaluating the policies
  // or killing a second time.
  if (e.Action != QUARN_TRACE_ACTION_NONE) {
    engine_->RecordKernelEnforcement(e);
    return;
  }
  auto decision = engine_->Evaluate(e);
  if (decision.Action == QUARN_TRACE_ACTION_NONE) return;
  e.Action = decision.Action;
  e.ActionName = TraceActionName(decision.Action);
  e.PolicyID = decision.PolicyID;
  // To POSIX kill, 0 means the caller's own process group, hence the test. A failed kill leaves
  // the kill action on the event; the reason goes into the enforcement log.
  if (decision.Action == QUARN_TRACE_ACTION_KILL && e.PID != 0) {
    if (auto ok = killPID(e.PID, kernelNs); !ok) {
      logf(fmt::format("userspace kill pid={} policy={} failed: {}", e.PID, decision.PolicyID, ok.error().message));
      engine_->UpdateLastLogFailure(decision.PolicyID, ok.error().message);
    } else {
      logf(fmt::format("userspace kill pid={} policy={} ok", e.PID, decision.PolicyID));
    }
  } else if (decision.Action == QUARN_TRACE_ACTION_SIMULATE) {
    logf(fmt::format("simulate (dry-run) pid={} policy={} would have been killed/alerted", e.PID, decision.PolicyID));
  }
}

// An event enters one category list at most, that of its lowest category bit. A mask of 12 (bits 4
// and 8) stops at i = 2 and goes to network, not security. Without a matching bit it is kept in
// the general list alone.
void TraceManager::store(EventPtr e) {
  uint32_t bits = TraceEventType(e->EventType).Category;
  int list = -1;
  for (int i = 0; i < 4 && list < 0; ++i) {
    if (bits & (1u << i)) list = i;
  }
  std::lock_guard lock(recentEventsMu_);
  if (list >= 0) {
    auto& cat = catEvents_[static_cast<size_t>(list)];
    // Both lists point to the same event, so it lives until the later of the two drops it. Pushing
    // entry 1001 here removes the oldest.
    cat.push_back(e);
    if (cat.size() > maxCatEvents) cat.pop_front();
  }
  recentEvents_.push_back(std::move(e));
  if (recentEvents_.size() > maxRecentEvents) recentEvents_.pop_front();
}

// Despite the name nothing is removed. With five events held and a limit of 2, the copy starts two
// before the end and returns the fourth and fifth.
std::vector<TraceEvent> TraceManager::DrainRecentTraceEvents(int limit) const {
  std::lock_guard lock(recentEventsMu_);
  size_t n = recentEvents_.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<TraceEvent> out;
  out.reserve(n);
  for (auto it = recentEvents_.end() - static_cast<long>(n); it != recentEvents_.end(); ++it) out.push_back(**it);
  return out;
}

std::vector<TraceEvent> TraceManager::FilterRecentEvents(std::string_view category, uint32_t minSeverity,
                                                         int limit) const {
  std::lock_guard lock(recentEventsMu_);
  int list = categoryIndex(category);
  const auto& source = list >= 0 ? catEvents_[static_cast<size_t>(list)] : recentEvents_;
  std::vector<TraceEvent> out;
  // Walks back from the newest so that the limit keeps the latest matches, then reverses them.
  // Severities 1, 3, 2, 3 with a minimum of 2 and a limit of 2 collect 3 and 2, returned as 2, 3.
  for (auto it = source.rbegin(); it != source.rend(); ++it) {
    if ((*it)->Severity < minSeverity) continue;
    out.push_back(**it);
    if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Mixes two sources: event counts come from the kernel map, severities and categories from the
// recent list, so the sums need not match TotalEvents. When not running, the total is the one
// figure filled in.
Result<TraceStats> TraceManager::GetStats() const {
  std::shared_lock lock(mu_);
  TraceStats s;
  s.TotalEvents = totalEvents_.load(std::memory_order_relaxed);
  if (!running_) return s;
  s.UptimeMs = millisSince(startedAt_);
  if (statsMap_) {
    for (uint32_t id = 0; id <= QUARN_TRACE_EVENT_TYPES; ++id) {
      auto perCPU = statsMap_.LookupPerCPU<uint32_t, uint64_t>(id);
      if (!perCPU) continue;
      // The map keeps one counter per CPU: 4, 0 and 2 add up to 6. Types with a sum of zero are
      // left out.
      uint64_t sum = 0;
      for (uint64_t v : *perCPU) sum += v;
      if (sum != 0) s.EventCounts[std::string(TraceEventType(id).Name)] = sum;
    }
  }
  std::lock_guard recent(recentEventsMu_);
  for (const auto& e : recentEvents_) {
    s.BySeverity[e->SeverityName]++;
    // Category is a comma-separated text, and each part is counted: "process,security" adds one to
    // both, so these counts can add up to more than the number of events.
    std::string_view cats = e->Category;
    while (true) {
      size_t comma = cats.find(',');
      s.ByCategory[std::string(cats.substr(0, comma))]++;
      if (comma == std::string_view::npos) break;
      cats.remove_prefix(comma + 1);
    }
  }
  s.BufferUsed = recentEvents_.size();
  return s;
}

TraceStatus TraceManager::Status() const {
  std::shared_lock lock(mu_);
  TraceStatus s;
  s.Running = running_;
  s.Probes = static_cast<int>(links_.size());
  s.ProbeNames = linkNames_;
  s.EventsTotal = totalEvents_.load(std::memory_order_relaxed);
  s.EventsDropped = droppedEvents_.load(std::memory_order_relaxed);
  s.UptimeMs = running_ ? millisSince(startedAt_) : 0;
  {
    // Released before the engine is asked for its policies. The rule callbacks take enforceMu_
    // under the engine's lock, so taking the two the other way round could deadlock.
    std::lock_guard enforceLock(enforceMu_);
    s.Enforcement = static_cast<bool>(enforceMap_);
  }
  s.PoliciesTotal = static_cast<int>(engine_->ListPolicies().size());
  return s;
}

Result<TraceConfigAPI> TraceManager::GetConfig() const {
  std::shared_lock lock(mu_);
  if (!configMap_) return Fail("trace config map not available");
  TraceConfigBPF raw{};
  if (auto ok = configMap_.Lookup(kOnlySlot, raw); !ok) return Fail(ok.error().Wrap("read trace config"));
  return TraceConfigFromBPF(raw);
}

// Replaces the whole entry, so a caller changing one setting has to send the others too. The map
// is the sole place the settings are kept, hence the failure before Start and after Stop.
VoidResult TraceManager::UpdateConfig(const TraceConfigAPI& c) {
  std::unique_lock lock(mu_);
  if (!configMap_) return Fail("trace config map not available");
  return writeConfig(ToBPF(c, static_cast<uint32_t>(::getpid())));
}

// The caller holds mu_ and has checked configMap_.
VoidResult TraceManager::writeConfig(const TraceConfigBPF& c) { return configMap_.Update(kOnlySlot, c); }

VoidResult TraceManager::pushKernelRule(uint32_t eventType, const TraceEnforceRuleBPF& rule) {
  std::lock_guard lock(enforceMu_);
  if (!enforceMap_) return Fail("enforcement map not available");
  return enforceMap_.Update(eventType, rule);
}

VoidResult TraceManager::removeKernelRule(uint32_t eventType) {
  std::lock_guard lock(enforceMu_);
  if (!enforceMap_) return {};
  auto ok = enforceMap_.Delete(eventType);
  // A rule that is already gone counts as removed. The match is on the end of the loader's
  // message, so rewording that text would turn this case into a failure.
  if (!ok && ok.error().message.ends_with("key does not exist")) return {};
  return ok;
}

}  // namespace quarn::ebpf
