/*
 * Holds enforcement policies, picks the action a trace event gets and records the outcome in a
 * capped log. AddPolicy normalizes a policy, compiles its match lists and stores both, so Evaluate
 * can test events without parsing the lists again. Evaluate counts hits and logs its decision as
 * successful, and UpdateLastLogFailure can flip that entry afterwards; RecordKernelEnforcement
 * logs actions already taken in the kernel. One shared mutex guards the policies, the log and the
 * callbacks. Adding or deleting a policy also recomputes the kernel rules per event type and hands
 * them to the callbacks, once both are set.
 */
#include "ebpf/policy_engine.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "common/time_format.h"
#include "common/unicode.h"

namespace quarn::ebpf {
namespace {

// Expects text that is already lower-cased, so both callers lower the action word first.
bool simulateLike(std::string_view lowerAction) {
  return lowerAction == "simulate" || lowerAction == "dryrun" || lowerAction == "dry-run" || lowerAction == "shadow";
}

// kill outranks alert, which outranks simulate
int userspaceRank(uint32_t code) {
  // The codes cannot be compared directly here: by the header's numbering simulate (3) would beat
  // kill (2). Codes not listed get 0, which Evaluate treats as no action.
  switch (code) {
    case QUARN_TRACE_ACTION_KILL:
      return 3;
    case QUARN_TRACE_ACTION_ALERT:
      return 2;
    case QUARN_TRACE_ACTION_SIMULATE:
      return 1;
  }
  return 0;
}

// Comma-separated parts, trimmed and lower-cased; empty parts left out.
std::vector<std::string> lowerParts(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes list.size() so that an empty list or a trailing comma gives one last empty
  // part, which is dropped. " Curl,,WGET," becomes {"curl", "wget"}.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = common::TrimSpace(list.substr(start, comma - start));
    if (!part.empty()) out.push_back(common::ToLowerUnicode(part));
    start = comma + 1;
  }
  return out;
}

std::optional<uint16_t> portNumber(std::string_view text) {
  // Five characters at most keeps the sum at 99999 or less, so the 32-bit value cannot overflow
  // before the range check. "00080" gives 80, while "+80" and "70000" give nothing.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// The last element of a path: "." for an empty one, "/" for slashes only.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only has been cut down to "/" by now; without this case the split below
  // would return an empty name. "/usr/bin/" ends as "bin".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Plain substring search, so the part "url" is found in "curl". An empty part would be found in
// every text, which is why lowerParts leaves them out. An empty list matches nothing.
bool anyIn(const std::vector<std::string>& parts, std::string_view text) {
  for (const auto& part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::string nowUTCSeconds(const Clock& clock) { return common::FormatRFC3339(clock(), common::TimeZone::UTC); }

}  // namespace

// The event's texts lower-cased once per evaluation, and only when a policy asks for them.
struct PolicyEngine::EventTexts {
  // A reference, so the event must outlive this object; Evaluate builds one per call and shares it
  // between the policies it tests.
  const TraceEvent& Event;
  // Optional rather than a plain string, so that a text that is itself empty still counts as
  // computed.
  std::optional<std::string> Name, Comm, Filename, Base;

  const std::string& name() {
    if (!Name) Name = common::ToLowerUnicode(Event.EventName);
    return *Name;
  }
  const std::string& comm() {
    if (!Comm) Comm = common::ToLowerUnicode(Event.Comm);
    return *Comm;
  }
  const std::string& filename() {
    if (!Filename) Filename = common::ToLowerUnicode(Event.Filename);
    return *Filename;
  }
  const std::string& base() {
    if (!Base) Base = common::ToLowerUnicode(baseName(Event.Filename));
    return *Base;
  }
};

uint32_t PolicyActionCode(std::string_view action) {
  std::string lower = common::ToLowerUnicode(action);
  if (lower == "kill") return QUARN_TRACE_ACTION_KILL;
  if (lower == "alert") return QUARN_TRACE_ACTION_ALERT;
  if (simulateLike(lower)) return QUARN_TRACE_ACTION_SIMULATE;
  return QUARN_TRACE_ACTION_NONE;
}

void normalizeEnforcementMode(EnforcementPolicy& p) {
  // Saved before the branch below can clear KernelEnforce. A second run on a downgraded policy
  // would therefore record the request as false.
  p.KernelEnforceRequested = p.KernelEnforce;
  // A user id of 0 is a condition too, because has_value() looks at presence and not at the
  // number.
  bool conditions =
      !p.MatchComm.empty() || !p.MatchFilename.empty() || p.MatchUID.has_value() || !p.MatchDestPort.empty();
  if (p.KernelEnforce && (conditions || simulateLike(common::ToLowerUnicode(p.Action)))) {
    p.KernelEnforce = false;
    p.AutoDowngraded = true;
  } else {
    p.AutoDowngraded = false;
  }
  p.EnforcementMode = p.KernelEnforce ? "kernel" : p.AutoDowngraded ? "downgraded" : "userspace";
}

PolicyEngine::PolicyEngine(Clock clock) : clock_(std::move(clock)) {}
PolicyEngine::~PolicyEngine() = default;

std::unique_ptr<PolicyEngine> NewPolicyEngine() { return std::make_unique<PolicyEngine>(); }

void PolicyEngine::SetKernelCallbacks(PushKernelRule push, RemoveKernelRule remove) {
  std::unique_lock lock(mu_);
  pushKernelRule_ = std::move(push);
  removeKernelRule_ = std::move(remove);
}

// The Has flags record that a condition was written, apart from whether any usable part came out
// of it. A MatchComm of "," sets HasComm with an empty list, so the policy matches no event
// instead of dropping the condition.
PolicyEngine::Compiled PolicyEngine::compile(const EnforcementPolicy& p) {
  Compiled c;
  for (const auto& t : p.EventTypes) c.EventTypes.push_back(common::ToLowerUnicode(t));
  c.MinSeverity = TraceSeverityCode(common::ToLowerUnicode(p.MinSeverity));
  c.HasComm = !p.MatchComm.empty();
  c.Comm = lowerParts(p.MatchComm);
  c.HasFilename = !p.MatchFilename.empty();
  c.Filename = lowerParts(p.MatchFilename);
  c.HasPorts = !p.MatchDestPort.empty();
  std::string_view ports = p.MatchDestPort;
  size_t start = 0;
  while (c.HasPorts && start <= ports.size()) {
    size_t comma = ports.find(',', start);
    if (comma == std::string_view::npos) comma = ports.size();
    // Parts that are not port numbers are skipped: "443, https, 8443" gives {443, 8443}. With
    // "https" alone the list stays empty and no event matches.
    if (auto n = portNumber(common::TrimSpace(ports.substr(start, comma - start)))) c.Ports.push_back(*n);
    start = comma + 1;
  }
  c.Action = PolicyActionCode(p.Action);
  return c;
}

// All conditions must hold, while within one list a single hit is enough. The texts are filled in
// on first use, so the early returns also save lower-casing.
bool PolicyEngine::matches(const Held& h, const TraceEvent& e, EventTexts& texts) {
  const Compiled& m = h.Match;
  if (!m.EventTypes.empty()) {
    bool found = false;
    for (const auto& t : m.EventTypes) found = found || t == texts.name();
    if (!found) return false;
  }
  if (e.Severity < m.MinSeverity) return false;
  if (m.HasComm) {
    bool exec = texts.name() == "execve" || texts.name() == "execveat";
    // For the exec calls the fragment may also match the file being started: "curl" matches bash
    // calling execve on /usr/bin/curl, though the event's Comm is "bash".
    if (!anyIn(m.Comm, texts.comm()) && !(exec && anyIn(m.Comm, texts.base()))) return false;
  }
  if (m.HasFilename && !anyIn(m.Filename, texts.filename())) return false;
  if (h.Policy.MatchUID && *h.Policy.MatchUID != e.UID) return false;
  if (m.HasPorts) {
    bool found = false;
    for (uint16_t port : m.Ports) found = found || port == e.Port;
    if (!found) return false;
  }
  return true;
}

Result<EnforcementPolicy> PolicyEngine::AddPolicy(const EnforcementPolicy& policy) {
  EnforcementPolicy p = policy;
  if (p.Name.empty()) return Fail("policy name is required");
  // "monitor" has no action code of its own, so such a policy counts hits but is not chosen by
  // Evaluate.
  if (p.Action.empty()) p.Action = "monitor";
  normalizeEnforcementMode(p);
  std::unique_lock lock(mu_);
  // Taken under the lock and after the name check, so a rejected policy uses up no id. Whatever
  // id, timestamps or hit count the caller passed in are overwritten.
  p.ID = nextID_++;
  p.CreatedAt = p.UpdatedAt = nowUTCSeconds(clock_);
  p.HitCount = 0;
  // Compiled after normalization, from the same copy that is stored. The match lists are not
  // refreshed later, so code that edits a stored policy must compile it again.
  Held held{p, compile(p)};
  policies_.insert_or_assign(p.ID, std::move(held));
  syncKernelRulesLocked();
  return p;
}

VoidResult PolicyEngine::DeletePolicy(uint32_t id) {
  std::unique_lock lock(mu_);
  if (policies_.erase(id) == 0) return Fail(fmt::format("policy {} not found", id));
  syncKernelRulesLocked();
  return {};
}

Result<EnforcementPolicy> PolicyEngine::GetPolicy(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return Fail(fmt::format("policy {} not found", id));
  return it->second.Policy;
}

std::vector<EnforcementPolicy> PolicyEngine::ListPolicies() const {
  std::shared_lock lock(mu_);
  std::vector<EnforcementPolicy> out;
  out.reserve(policies_.size());
  for (const auto& [id, held] : policies_) out.push_back(held.Policy);
  return out;
}

PolicyEngine::Decision PolicyEngine::Evaluate(const TraceEvent& e) {
  // Exclusive although it looks like a read, because hit counts and the log change.
  std::unique_lock lock(mu_);
  EventTexts texts{e, {}, {}, {}, {}};
  Held* best = nullptr;
  for (auto& [id, held] : policies_) {
    if (!held.Policy.Enabled || !matches(held, e, texts)) continue;
    held.Policy.HitCount++;
    // Strictly greater, starting from 0: policies without an action are not picked, and on a tie
    // the lowest id wins because the map is walked in id order. With 1 alert, 2 kill and 3 kill,
    // policy 2 is chosen and all three count a hit.
    if (userspaceRank(held.Match.Action) > (best ? userspaceRank(best->Match.Action) : 0)) best = &held;
  }
  if (!best) return {};
  const EnforcementPolicy& p = best->Policy;
  EnforcementLogEntry entry;
  entry.Timestamp = clock_();
  entry.PolicyID = p.ID;
  entry.PolicyName = p.Name;
  entry.Action = TraceActionName(best->Match.Action);
  // Provisional: the action is carried out after this returns, and UpdateLastLogFailure corrects
  // the entry if it fails.
  entry.Success = true;
  entry.Mode = "userspace";
  entry.Event = e;
  entry.MITRETechniqueID = p.MITRETechniqueID;
  entry.MITRETechniqueName = p.MITRETechniqueName;
  entry.MITRETactic = p.MITRETactic;
  entry.Severity = p.Severity;
  entry.Tags = p.Tags;
  appendLog(std::move(entry));
  return {best->Match.Action, p.ID};
}

void PolicyEngine::RecordKernelEnforcement(const TraceEvent& e) {
  std::unique_lock lock(mu_);
  EnforcementLogEntry entry;
  entry.Timestamp = clock_();
  entry.PolicyID = e.PolicyID;
  // The policy may have been deleted since the kernel acted. The entry is then still logged with
  // its id, but without name, severity or tags.
  if (auto it = policies_.find(e.PolicyID); it != policies_.end()) {
    EnforcementPolicy& p = it->second.Policy;
    p.HitCount++;
    entry.PolicyName = p.Name;
    entry.MITRETechniqueID = p.MITRETechniqueID;
    entry.MITRETechniqueName = p.MITRETechniqueName;
    entry.MITRETactic = p.MITRETactic;
    entry.Severity = p.Severity;
    entry.Tags = p.Tags;
  }
  entry.Action = TraceActionName(e.Action);
  entry.Success = true;
  entry.Mode = "kernel";
  entry.Event = e;
  appendLog(std::move(entry));
}

void PolicyEngine::UpdateLastLogFailure(uint32_t policyID, const std::string& reason) {
  std::unique_lock lock(mu_);
  for (auto it = enforcementLog_.rbegin(); it != enforcementLog_.rend(); ++it) {
    // Entries already marked as failed are passed over, so two failures reported in a row for one
    // policy mark two different entries.
    if (it->PolicyID != policyID || !it->Success) continue;
    it->Success = false;
    it->FailureReason = reason;
    return;
  }
}

// The caller must hold mu_ exclusively.
void PolicyEngine::appendLog(EnforcementLogEntry entry) {
  enforcementLog_.push_back(std::move(entry));
  while (enforcementLog_.size() > maxLogEntries) enforcementLog_.pop_front();
}

size_t PolicyEngine::ReturnEnforcementLog(std::vector<EnforcementLogEntry> entries) {
  std::unique_lock lock(mu_);
  enforcementLog_.insert(enforcementLog_.begin(), std::make_move_iterator(entries.begin()),
                         std::make_move_iterator(entries.end()));
  size_t dropped = 0;
  // Returned entries sit at the front, so they are the first to go. With 1950 entries in the log
  // and 100 returned, the 50 oldest returned ones are dropped.
  for (; enforcementLog_.size() > maxLogEntries; ++dropped) enforcementLog_.pop_front();
  return dropped;
}

std::vector<EnforcementLogEntry> PolicyEngine::GetEnforcementLog(int limit) const {
  std::shared_lock lock(mu_);
  size_t n = enforcementLog_.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  return std::vector<EnforcementLogEntry>(enforcementLog_.rbegin(), enforcementLog_.rbegin() + static_cast<long>(n));
}

std::vector<EnforcementLogEntry> PolicyEngine::DrainEnforcementLog(int limit) {
  std::unique_lock lock(mu_);
  size_t n = enforcementLog_.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<EnforcementLogEntry> out(std::make_move_iterator(enforcementLog_.begin()),
                                       std::make_move_iterator(enforcementLog_.begin() + static_cast<long>(n)));
  // The entries in this range have been moved from, so they must be erased under the same lock
  // before a reader can see them.
  enforcementLog_.erase(enforcementLog_.begin(), enforcementLog_.begin() + static_cast<long>(n));
  return out;
}

void PolicyEngine::ClearEnforcementLog() {
  std::unique_lock lock(mu_);
  enforcementLog_.clear();
}

// Runs with mu_ held exclusively, callbacks included, so a callback must not call back into the
// engine: the mutex is not recursive. The whole rule set is rebuilt from the policies each time,
// which lets a weaker policy take over an event type when the stronger one is deleted.
void PolicyEngine::syncKernelRulesLocked() {
  if (!pushKernelRule_ || !removeKernelRule_) return;
  std::map<uint32_t, TraceEnforceRuleBPF> rules;
  for (const auto& [id, held] : policies_) {
    const EnforcementPolicy& p = held.Policy;
    if (!p.Enabled || !p.KernelEnforce) continue;
    // the kernel rule has no room for these conditions
    if (!p.MatchComm.empty() || !p.MatchFilename.empty() || p.MatchUID || !p.MatchDestPort.empty()) continue;
    TraceEnforceRuleBPF rule{1, held.Match.Action, held.Match.MinSeverity, p.ID};
    std::vector<uint32_t> types;
    if (p.EventTypes.empty()) {
      for (uint32_t t = 1; t <= QUARN_TRACE_EVENT_TYPES; ++t) types.push_back(t);
    } else {
      for (const auto& name : p.EventTypes) {
        // Names that map to 0 are skipped. A policy with only such names yields no rule, unlike an
        // empty list, which covers every type.
        if (uint32_t t = TraceEventTypeID(name)) types.push_back(t);
      }
    }
    for (uint32_t t : types) {
      auto it = rules.find(t);
      // There is one rule per event type, and the higher action code takes it; on a tie the policy
      // with the lower id keeps it. Raw codes suffice here because normalization has already
      // turned kernel enforcement off for simulated actions.
      if (it == rules.end() || rule.Action > it->second.Action) rules[t] = rule;
    }
  }
  // Types left without a rule are cleared explicitly, otherwise the rule of a deleted policy would
  // stay in force.
  for (uint32_t t = 1; t <= QUARN_TRACE_EVENT_TYPES; ++t) {
    if (!rules.count(t)) (void)removeKernelRule_(t);
  }
  for (const auto& [t, rule] : rules) (void)pushKernelRule_(t, rule);
}

}  // namespace quarn::ebpf
