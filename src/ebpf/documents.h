#pragma once
// The firewall's documents (configuration, port policies, events, metrics, status, list
// entries, connections, bandwidth) and their conversions to and from the kernel records.
// Their JSON form is in documents_json.h.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "ebpf/records.h"

namespace quarn::ebpf {

struct GlobalConfigAPI {
  bool Enabled = false;
  bool MonitorOnly = false;
  bool LogAllowed = false;
  bool LogBlocked = false;
  bool EnableConntrack = false;
  bool EnableSynflood = false;
  bool EnableRatelimit = false;
  bool EnableGeoblock = false;
  uint32_t MaxPayloadBytes = 0;
  bool operator==(const GlobalConfigAPI&) const = default;
};

struct RateConfigAPI {
  uint64_t WindowMs = 0;
  uint32_t MaxPPS = 0;
  uint32_t MaxBPS = 0;
  uint32_t MaxSynPPS = 0;
  uint32_t BurstPPS = 0;
  uint32_t BurstSyn = 0;
  bool DropOnLimit = false;
  bool operator==(const RateConfigAPI&) const = default;
};

struct AnomalyConfigAPI {
  bool DetectXmas = false;
  bool DetectNull = false;
  bool DetectFinOnly = false;
  bool DropOnDetect = false;
  bool operator==(const AnomalyConfigAPI&) const = default;
};

struct PortScanConfigAPI {
  bool Enabled = false;
  uint64_t WindowMs = 0;
  uint32_t MaxUniquePorts = 0;
  bool DropOnDetect = false;
  bool operator==(const PortScanConfigAPI&) const = default;
};

struct FullConfigAPI {
  GlobalConfigAPI Global{};
  RateConfigAPI Rate{};
  AnomalyConfigAPI Anomaly{};
  PortScanConfigAPI PortScan{};
  bool operator==(const FullConfigAPI&) const = default;
};

GlobalConfigAPI ToAPI(const GlobalConfig& c);
RateConfigAPI ToAPI(const RateConfig& c);
AnomalyConfigAPI ToAPI(const AnomalyConfig& c);
PortScanConfigAPI ToAPI(const PortScanConfig& c);
GlobalConfig FromAPI(const GlobalConfigAPI& c);
RateConfig FromAPI(const RateConfigAPI& c);
AnomalyConfig FromAPI(const AnomalyConfigAPI& c);
PortScanConfig FromAPI(const PortScanConfigAPI& c);

struct PortPolicyAPI {
  uint16_t Port = 0;
  std::string Proto{};      // "tcp", "udp", "any"
  std::string Direction{};  // "ingress", "egress", "both"
  std::string Action{};     // "allow", "drop", "log"
  int64_t TTLMs = 0;      // life when adding; never read back
  uint64_t HitCount = 0;
  std::string AddedAt{};  // RFC 3339 in seconds, empty when unset
  std::string ExpiresAt{};
  bool operator==(const PortPolicyAPI&) const = default;
};

struct PortPolicyConfigAPI {
  bool Enabled = false;
  std::string DefaultIngress{};  // "allow" or "deny"
  std::string DefaultEgress{};
  bool operator==(const PortPolicyConfigAPI&) const = default;
};

struct PortPoliciesSnapshot {
  PortPolicyConfigAPI Config{};
  std::vector<PortPolicyAPI> Policies{};
  int Count = 0;
};

// Words to kernel codes (exact lower-case words; anything else the default) and back.
uint8_t PortProtoCode(std::string_view proto);          // tcp 6, udp 17, else 0
uint8_t PortDirectionCode(std::string_view direction);  // egress 1, both 2, else 0
uint32_t PortActionCode(std::string_view action);       // allow 0, log 2, else 1
std::string PortProtoText(uint8_t proto);
std::string PortDirectionText(uint8_t direction);
std::string PortActionText(uint32_t action);
PortPolicyConfig FromAPI(const PortPolicyConfigAPI& c);
PortPolicyConfigAPI ToAPI(const PortPolicyConfig& c);

// One firewall event. Ports in host order; TCPFlags only for TCP.
struct Event {
  TimePoint Timestamp{};
  std::string SrcIP{};
  std::string DstIP{};
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Proto{};
  std::string Action{};
  std::string Reason{};
  std::string TCPFlags{};
  uint32_t PktLen = 0;
  uint32_t RuleID = 0;
  bool operator==(const Event&) const = default;
};

// The record from the first 64 bytes of a perf sample; "perf event too short: %d < 64".
Result<PerfEventData> ParsePerfEvent(std::span<const uint8_t> sample);
// Every field but the timestamp, which the reader sets from kernel time.
Event ToEvent(const PerfEventData& record);

struct Metrics {
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t DroppedPackets = 0;
  uint64_t DroppedBytes = 0;
  uint64_t RatelimitedPackets = 0;
  uint64_t SynfloodDrops = 0;
  uint64_t BlocklistDrops = 0;
  uint64_t AllowlistPasses = 0;
  uint64_t GeoblockDrops = 0;
  uint64_t ConntrackEntries = 0;
  uint64_t PortScanDrops = 0;
  uint64_t PortPolicyDrops = 0;
  uint64_t EgressIPDrops = 0;
  double PPS = 0;
  double BPS = 0;
  double DropRatePct = 0;
  TimePoint Timestamp{};
};

// The fifteen counters of a raw reading, rates at 0.
Metrics MetricsFromCounters(const MetricsVal& sums, TimePoint at);
// A poll's document: received packets and bytes per second since the previous poll (0 without
// one), and dropped packets as a share of all received and sent.
Metrics PolledMetrics(const MetricsVal& sums, TimePoint at, const MetricsVal* prev, TimePoint prevAt);
MetricsVal AddCounters(const MetricsVal& a, const MetricsVal& b);

struct Status {
  bool Running = false;
  std::string Interface{};
  int InterfaceIdx = 0;
  bool XDPAttached = false;
  bool TCIngressAttached = false;
  bool TCEgressAttached = false;
  std::string XDPMode{};
  std::optional<TimePoint> StartedAt{};  // absent: written as the zero time
  double UptimeSeconds = 0;
  std::string PinPath{};
  std::string KernelVersion{};
  std::optional<FullConfigAPI> Config{};
  std::optional<PortPoliciesSnapshot> PortPolicies{};
};

// One entry of the blocklist, the allowlist or the egress blocklist.
struct BlocklistEntry {
  std::string IP{};
  TimePoint AddedAt{};
  std::optional<TimePoint> ExpiresAt{};
  uint32_t HitCount = 0;
};
using AllowlistEntry = BlocklistEntry;
using EgressBlocklistEntry = BlocklistEntry;

struct CountryEntry {
  std::string Code{};
  bool Blocked = false;
};

struct Connection {
  std::string SrcIP{};
  std::string DstIP{};
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Proto{};
  std::string State{};
  TimePoint FirstSeen{};
  TimePoint LastSeen{};
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
};

struct BandwidthEntry {
  std::string IP{};
  uint64_t IngressBytes = 0;
  uint64_t EgressBytes = 0;
  uint64_t IngressPackets = 0;
  uint64_t EgressPackets = 0;
  double IngressBps = 0;  // no rate is computed
  double EgressBps = 0;
};

}  // namespace quarn::ebpf
