#pragma once
// Records of the agents store and of the host telemetry it carries to and from the host event
// store. Plain data: their JSON forms are in repository/records_json.h.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace quarn::repository {

// An agent is online while its last contact is at most this old.
inline constexpr std::chrono::seconds kAgentOnlineWindow{300};

struct EBPFAgent {
  std::string ID;
  std::string UserID;
  std::string ProjectID;  // empty when the agent has no project
  std::string Name;
  std::string Kind;
  std::string CallbackURL;  // always empty: no agent keeps a callback address
  std::optional<TimePoint> LastSeen;
  TimePoint CreatedAt{};
};

struct AgentWithHostInfo {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string ProjectID;
  std::string HostID;
  std::string CallbackURL;
  std::optional<TimePoint> LastSeen;
  bool IsOnline = false;
  TimePoint CreatedAt{};
  std::string Hostname;
  std::string Version;
  std::string HostOS;
  std::string HostOSVersion;
  std::string HostKernel;
  std::string HostArch;
  int64_t HostCPUCount = 0;
  int64_t HostMemory = 0;
  std::string HostVirt;
  std::optional<TimePoint> HostBootTime;
  std::optional<TimePoint> HostUpdatedAt;
  std::string HostInfo;  // the stored host-facts document; empty when none
  std::optional<int64_t> ProxyListenPort;
};

struct TracePolicyRow {
  std::string ID;
  std::string AgentID;
  std::optional<int64_t> PolicyID;
  std::string Name;
  std::string Description;
  bool Enabled = false;
  std::vector<std::string> EventTypes;
  std::string MinSeverity;
  std::string MatchComm;
  std::string MatchFilename;
  std::optional<uint32_t> MatchUID;
  std::string MatchDestPort;
  std::string Action;
  bool KernelEnforce = false;
  bool KernelEnforceRequested = false;
  bool AutoDowngraded = false;
  std::string EnforcementMode;
  std::string MITRETechniqueID;
  std::string MITRETechniqueName;
  std::string MITRETactic;
  std::string Severity;
  std::vector<std::string> Tags;
  int64_t HitCount = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// The firewall counters of one agent at one moment.
struct EBPFMetricsRow {
  int64_t RxPackets = 0;
  int64_t RxBytes = 0;
  int64_t TxPackets = 0;
  int64_t TxBytes = 0;
  int64_t DroppedPackets = 0;
  int64_t DroppedBytes = 0;
  int64_t RatelimitedPackets = 0;
  int64_t SynfloodDrops = 0;
  int64_t BlocklistDrops = 0;
  int64_t AllowlistPasses = 0;
  int64_t GeoblockDrops = 0;
  int64_t ConntrackEntries = 0;
  int64_t PortScanDrops = 0;
  int64_t PortPolicyDrops = 0;
  int64_t EgressIPDrops = 0;
  int64_t PPS = 0;
  int64_t BPS = 0;
  float DropRatePct = 0;
  TimePoint RecordedAt{};
};

// One firewall event as the API carries it.
struct EBPFEventRow {
  std::string SrcIP;
  std::string DstIP;
  int64_t SrcPort = 0;
  int64_t DstPort = 0;
  std::string Proto;
  std::string Action;
  std::string Reason;
  std::string TCPFlags;
  int64_t PktLen = 0;
  int64_t RuleID = 0;
  TimePoint EventTime{};
};

// One firewall event as the host event store holds it in memory.
struct fwEventInMem {
  int64_t Ts = 0;  // whole Unix seconds, always positive
  std::string SrcIP;
  std::string DstIP;
  int64_t SrcPort = 0;
  int64_t DstPort = 0;
  std::string Proto;
  std::string Action;
  std::string Reason;
  std::string TCPFlags;
  int64_t PktLen = 0;
  int64_t RuleID = 0;
};

struct EBPFConnectionRow {
  std::string SrcIP;
  std::string DstIP;
  int64_t SrcPort = 0;
  int64_t DstPort = 0;
  std::string Proto;
  std::string State;
  TimePoint FirstSeen{};
  TimePoint LastSeen{};
  int64_t Packets = 0;
  int64_t Bytes = 0;
};

struct EBPFBandwidthRow {
  std::string IP;
  int64_t IngressBytes = 0;
  int64_t EgressBytes = 0;
  int64_t IngressPackets = 0;
  int64_t EgressPackets = 0;
  int64_t IngressBPS = 0;
  int64_t EgressBPS = 0;
};

// One runtime security event, the row of host_security_events.
struct TraceEventRow {
  int64_t PID = 0;
  int64_t TID = 0;
  int64_t PPID = 0;
  int64_t UID = 0;
  int64_t GID = 0;
  int64_t EventType = 0;
  std::string EventName;
  std::string Category;
  int64_t Severity = 0;
  std::string SeverityName;
  std::string Comm;
  std::string Filename;
  std::string Args;
  int64_t Flags = 0;
  int64_t RetVal = 0;
  int64_t Detail = 0;
  int64_t Port = 0;
  int64_t AddrFamily = 0;
  std::string Addr;
  std::string Description;
  int64_t Action = 0;
  std::string ActionName;
  int64_t PolicyID = 0;
  TimePoint EventTime{};
  std::string ParentComm;
  std::string GrandparentComm;
  std::string ContainerID;
  std::string ContainerImage;
  std::string ContainerName;
  bool IsContainer = false;
  bool IsPrivileged = false;
  std::string K8sPod;
  std::string K8sNamespace;
};

// One enforcement action a trace policy took, the row of host_enforcement_events.
struct EnforcementLogRow {
  int64_t PolicyID = 0;
  std::string PolicyName;
  std::string Action;
  bool Success = false;
  std::string Mode;
  std::string FailureReason;
  std::string EventData;  // raw JSON
  TimePoint EventTime{};
  TimePoint RecordedAt{};
  std::string MITRETechniqueID;
  std::string MITRETechniqueName;
  std::string MITRETactic;
  std::string Severity;
  std::string Tags;  // raw JSON array of texts
};

// One source address merged over firewall rollup windows, as the host event store answers it.
struct FirewallTopIPEntry {
  std::string SrcIP;
  int64_t Blocklist = 0;
  int64_t RateLimit = 0;
  int64_t SynFlood = 0;
  int64_t GeoBlock = 0;
  int64_t PortScan = 0;
  int64_t PortPolicy = 0;
  int64_t Other = 0;  // egress included
  int64_t Total = 0;
};

// The same as an API answer; the country is filled in by the caller's GeoIP lookup.
struct FirewallTopIPRow {
  std::string SrcIP;
  std::string CountryCode;
  std::string CountryName;
  int64_t Blocklist = 0;
  int64_t RateLimit = 0;
  int64_t SynFlood = 0;
  int64_t GeoBlock = 0;
  int64_t PortScan = 0;
  int64_t PortPolicy = 0;
  int64_t Other = 0;
  int64_t Total = 0;
};

// Severity counts of the security rollups: "info", "low", "medium", "high", "critical", and
// their sum. Empty and 0 when nothing could be read.
struct SeverityCounts {
  std::map<std::string, int64_t> Counts;
  int64_t Total = 0;
};

using DropsSummary = std::map<std::string, int64_t>;  // drop reason -> count
// Every drop reason with 0.
DropsSummary ZeroDropsSummary();
using PeakHours = std::array<int64_t, 24>;  // drops per UTC hour of the day

}  // namespace quarn::repository
