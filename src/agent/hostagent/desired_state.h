#pragma once
// What the control server asks of the host agent's kernel firewall and tracer: the desired-state
// document, reconciled by replacing every list it names, and the trace-policy list.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "ebpf/documents.h"
#include "ebpf/policy_engine.h"
#include "ebpf/trace_events.h"

namespace quarn::ebpf {
class Manager;
class TraceManager;
class GeoIPEnricher;
}  // namespace quarn::ebpf

namespace quarn::agent {

// An address-list entry as the server sends it: only "ip" and "expires_at" are used.
struct desiredAddress {
  std::string IP;
  std::optional<TimePoint> ExpiresAt;
};

struct ebpfDesiredState {
  std::optional<ebpf::FullConfigAPI> Config;
  std::optional<std::vector<desiredAddress>> Blocklist;
  std::optional<std::vector<desiredAddress>> Allowlist;
  std::optional<std::vector<ebpf::CountryEntry>> GeoBlocked;
  std::optional<std::vector<ebpf::PortPolicyAPI>> PortPolicies;
  std::optional<ebpf::PortPolicyConfigAPI> PortPolicyConfig;
  std::optional<std::vector<desiredAddress>> EgressBlocklist;
  std::optional<ebpf::TraceConfigAPI> TraceConfig;
};

// Absent and null keys stay absent; any member of the wrong shape fails the whole document.
Result<ebpfDesiredState> DecodeDesiredState(std::string_view json);

// The addresses an entry stands for: the wildcards as they are, an IPv4 range "a - b", a CIDR
// block from its network address up, or the text itself. At most 65,536 addresses.
std::vector<std::string> expandIPStr(std::string_view text);
inline constexpr size_t maxExpandedAddresses = 65536;

// Entries of a list step that were not applied whole (a block cut at the expansion limit).
struct applyReport {
  std::vector<std::string> Cut;
};

// The targets of one reconciliation; any may be absent.
struct reconcileTargets {
  ebpf::Manager* Firewall = nullptr;
  ebpf::TraceManager* Tracer = nullptr;
  ebpf::GeoIPEnricher* Geo = nullptr;
  Clock Now = SystemClock();
};

// Without a firewall nothing is applied (the trace configuration included).
applyReport applyEBPFState(const reconcileTargets& t, const ebpfDesiredState& s);
// Replaces every enforcement policy by the list; an empty list clears them.
void applyTracePoliciesFromBundle(ebpf::TraceManager* tracer, const std::vector<ebpf::EnforcementPolicy>& policies);

// Applies a bundle's "trace_policies" and "ebpf_state"; anything that does not decode is
// ignored. Returns the report when an "ebpf_state" was reconciled.
std::optional<applyReport> applyEBPFBundle(const reconcileTargets& t, std::string_view bundle);

}  // namespace quarn::agent
