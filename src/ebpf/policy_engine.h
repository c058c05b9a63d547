#pragma once
// Enforcement policies over trace events: matching, the one action an event gets (kill over
// alert over simulate), hit counts, the bounded enforcement log, and the per-event-type rules
// of the trace object's enforcement map for the policies the kernel can apply by itself.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "ebpf/bpf_loader.h"
#include "ebpf/trace_events.h"

namespace quarn::ebpf {

struct EnforcementPolicy {
  uint32_t ID = 0;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  std::vector<std::string> EventTypes;  // empty: every type
  std::string MinSeverity;
  std::string MatchComm;      // comma-separated fragments
  std::string MatchFilename;  // comma-separated fragments
  std::optional<uint32_t> MatchUID;
  std::string MatchDestPort;  // comma-separated port numbers
  std::string Action;
  std::string MITRETechniqueID;
  std::string MITRETechniqueName;
  std::string MITRETactic;
  std::string Severity;
  std::vector<std::string> Tags;
  bool KernelEnforce = false;
  bool KernelEnforceRequested = false;
  bool AutoDowngraded = false;
  std::string EnforcementMode;
  std::string CreatedAt;
  std::string UpdatedAt;
  uint64_t HitCount = 0;
};

struct EnforcementLogEntry {
  TimePoint Timestamp{};
  uint32_t PolicyID = 0;
  std::string PolicyName;
  std::string Action;
  bool Success = false;
  std::string FailureReason;
  std::string Mode;  // "userspace" or "kernel"
  TraceEvent Event;
  std::string MITRETechniqueID;
  std::string MITRETechniqueName;
  std::string MITRETactic;
  std::string Severity;
  std::vector<std::string> Tags;
};

// The action code of an action word (any case): "kill" 2, "alert" 1, "simulate", "dryrun",
// "dry-run", "shadow" 3, anything else 0.
uint32_t PolicyActionCode(std::string_view action);

// Turns kernel enforcement off where the kernel could not apply the policy as written, and
// records what was asked and what is done. The rule the kernel gets holds only the event type,
// the minimum severity and the action: a policy with a process-name, path, user or port
// condition, or a simulated action, is left to user space ("downgraded").
void normalizeEnforcementMode(EnforcementPolicy& p);

using PushKernelRule = std::function<VoidResult(uint32_t eventType, const TraceEnforceRuleBPF& rule)>;
using RemoveKernelRule = std::function<VoidResult(uint32_t eventType)>;

class PolicyEngine {
 public:
  static constexpr size_t maxLogEntries = 2000;

  explicit PolicyEngine(Clock clock = SystemClock());
  ~PolicyEngine();
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // Rules are first written at the next AddPolicy or DeletePolicy.
  void SetKernelCallbacks(PushKernelRule push, RemoveKernelRule remove);

  // Fails with "policy name is required" and stores nothing; any given id is replaced.
  Result<EnforcementPolicy> AddPolicy(const EnforcementPolicy& policy);
  // Fails with "policy <id> not found".
  VoidResult DeletePolicy(uint32_t id);
  Result<EnforcementPolicy> GetPolicy(uint32_t id) const;
  std::vector<EnforcementPolicy> ListPolicies() const;

  struct Decision {
    uint32_t Action = 0;  // 0: no policy acts
    uint32_t PolicyID = 0;
  };
  // Counts a hit on every enabled policy that matches, logs the strongest action and returns it.
  Decision Evaluate(const TraceEvent& e);
  // An action the kernel already took (the event's action and policy id).
  void RecordKernelEnforcement(const TraceEvent& e);
  // Marks the newest still-successful entry of the policy as failed.
  void UpdateLastLogFailure(uint32_t policyID, const std::string& reason);

  // Newest first; the log keeps them. limit <= 0 or beyond the log: all.
  std::vector<EnforcementLogEntry> GetEnforcementLog(int limit) const;
  // Oldest first; they leave the log.
  std::vector<EnforcementLogEntry> DrainEnforcementLog(int limit);
  // Drained entries (oldest first) whose delivery failed go back ahead of the newer ones; past
  // the cap the oldest are dropped. Returns how many were dropped.
  size_t ReturnEnforcementLog(std::vector<EnforcementLogEntry> entries);
  void ClearEnforcementLog();

 private:
  // Match lists as matching reads them, made once when the policy is added.
  struct Compiled {
    std::vector<std::string> EventTypes;  // lower-cased
    uint32_t MinSeverity = 0;
    bool HasComm = false;
    std::vector<std::string> Comm;  // trimmed, lower-cased, empty parts left out
    bool HasFilename = false;
    std::vector<std::string> Filename;
    bool HasPorts = false;
    std::vector<uint16_t> Ports;  // parts that are port numbers
    uint32_t Action = 0;
  };
  struct Held {
    EnforcementPolicy Policy;
    Compiled Match;
  };
  struct EventTexts;

  static Compiled compile(const EnforcementPolicy& p);
  static bool matches(const Held& h, const TraceEvent& e, EventTexts& texts);
  void appendLog(EnforcementLogEntry entry);
  void syncKernelRulesLocked();

  mutable std::shared_mutex mu_;
  std::map<uint32_t, Held> policies_;
  uint32_t nextID_ = 1;
  std::deque<EnforcementLogEntry> enforcementLog_;
  PushKernelRule pushKernelRule_;
  RemoveKernelRule removeKernelRule_;
  Clock clock_;
};

std::unique_ptr<PolicyEngine> NewPolicyEngine();

}  // namespace quarn::ebpf
