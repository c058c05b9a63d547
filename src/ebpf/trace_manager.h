#pragma once
// The runtime tracer. Start loads the trace object, attaches its programs to the kernel
// tracepoints of the table in trace_manager.cpp (those the kernel has), writes the default
// configuration and reads the ring buffer on a task of its own: each record becomes a
// TraceEvent, goes through the owned PolicyEngine (and is killed, alerted or simulated as it
// decides) and is kept among the newest events, all together and per category.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "ebpf/bpf_loader.h"
#include "ebpf/policy_engine.h"
#include "ebpf/trace_events.h"

namespace quarn::ebpf {

class RingReader;

// Receives one message per call, without a trailing newline.
using Logger = std::function<void(std::string_view)>;

// A kernel tracepoint and the program of the trace object attached to it.
struct TracepointProgram {
  const char* Program;
  const char* Category;
  const char* Name;
};
// Every tracepoint the manager attaches, in attach order.
std::span<const TracepointProgram> TraceTracepoints();

struct TraceManagerConfig {
  std::string ObjectPath;
};

class TraceManager {
 public:
  static constexpr size_t maxRecentEvents = 5000;
  static constexpr size_t maxCatEvents = 1000;

  // Not running; without a logger, lines go to the process log prefixed "[trace] ".
  explicit TraceManager(TraceManagerConfig cfg, Logger log = nullptr);
  ~TraceManager();
  TraceManager(const TraceManager&) = delete;
  TraceManager& operator=(const TraceManager&) = delete;

  // Nothing stays loaded or attached when it fails. ctx also ends the ring-buffer task.
  VoidResult Start(std::stop_token ctx = {});
  // Always succeeds; recent events, counters, policies and the enforcement log survive it.
  VoidResult Stop();
  TraceStatus Status() const;
  Result<TraceStats> GetStats() const;
  // The configuration as the kernel map holds it.
  Result<TraceConfigAPI> GetConfig() const;
  VoidResult UpdateConfig(const TraceConfigAPI& c);

  // Copies of the newest events, oldest first; limit <= 0 or beyond what is held: all.
  std::vector<TraceEvent> DrainRecentTraceEvents(int limit) const;
  // category "process", "file", "network" or "security" reads that list, anything else all
  // events; the newest events of at least minSeverity, at most limit (> 0), oldest first.
  std::vector<TraceEvent> FilterRecentEvents(std::string_view category, uint32_t minSeverity, int limit) const;

  Result<EnforcementPolicy> AddPolicy(const EnforcementPolicy& p) { return engine_->AddPolicy(p); }
  VoidResult DeletePolicy(uint32_t id) { return engine_->DeletePolicy(id); }
  Result<EnforcementPolicy> GetPolicy(uint32_t id) const { return engine_->GetPolicy(id); }
  std::vector<EnforcementPolicy> ListPolicies() const { return engine_->ListPolicies(); }
  std::vector<EnforcementLogEntry> GetEnforcementLog(int limit) const { return engine_->GetEnforcementLog(limit); }
  std::vector<EnforcementLogEntry> DrainEnforcementLog(int limit) { return engine_->DrainEnforcementLog(limit); }
  size_t ReturnEnforcementLog(std::vector<EnforcementLogEntry> entries) {
    return engine_->ReturnEnforcementLog(std::move(entries));
  }
  void ClearEnforcementLog() { engine_->ClearEnforcementLog(); }

  // One ring-buffer record through conversion, enforcement and the recent lists: the reader
  // task's step, also taken by tests with records of their own.
  void HandleRecord(std::span<const uint8_t> record);

 private:
  using EventPtr = std::shared_ptr<const TraceEvent>;

  VoidResult pushKernelRule(uint32_t eventType, const TraceEnforceRuleBPF& rule);
  VoidResult removeKernelRule(uint32_t eventType);
  VoidResult writeConfig(const TraceConfigBPF& c);
  void ringbufLoop(std::stop_token ctx);
  void closeLinks();
  void enforce(TraceEvent& e, uint64_t kernelNs);
  void store(EventPtr e);
  void logf(std::string_view message) const { log_(message); }

  mutable std::shared_mutex mu_;
  TraceManagerConfig cfg_;
  Logger log_;
  std::unique_ptr<Collection> coll_;
  MapHandle eventsMap_;
  MapHandle configMap_;
  MapHandle pidFilterMap_;
  MapHandle statsMap_;
  // read by the kernel-rule callbacks, which run under the engine's lock and so never take mu_
  mutable std::mutex enforceMu_;
  MapHandle enforceMap_;
  std::vector<Link> links_;
  std::vector<std::string> linkNames_;
  std::unique_ptr<RingReader> reader_;

  mutable std::mutex recentEventsMu_;
  std::deque<EventPtr> recentEvents_;
  std::array<std::deque<EventPtr>, 4> catEvents_;  // process, file, network, security

  std::atomic<int64_t> bootTimeOffset_{0};
  std::atomic<uint64_t> totalEvents_{0};
  std::atomic<uint64_t> droppedEvents_{0};
  std::unique_ptr<PolicyEngine> engine_;
  bool running_ = false;
  TimePoint startedAt_{};

  std::stop_source cancel_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> ctxLink_;
  std::thread readerThread_;
};

std::unique_ptr<TraceManager> NewTraceManager(TraceManagerConfig cfg, Logger log = nullptr);

}  // namespace quarn::ebpf
