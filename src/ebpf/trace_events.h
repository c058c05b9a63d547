#pragma once
// The runtime tracer's documents: the event-type table, the trace event read out of a kernel
// record (bpf/trace_records.h) with its readable description, the configuration in its API
// and kernel forms, and the status and statistics documents. Their JSON form is in
// trace_json.h.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "trace_records.h"

namespace quarn::ebpf {

// Category bits of the event types.
inline constexpr uint32_t TraceCategoryProcess = 1;
inline constexpr uint32_t TraceCategoryFile = 2;
inline constexpr uint32_t TraceCategoryNetwork = 4;
inline constexpr uint32_t TraceCategorySecurity = 8;
inline constexpr uint32_t TraceCategoryContainer = 16;

struct TraceEventTypeInfo {
  std::string_view Name;
  uint32_t Category = 0;
  std::string_view Description;
};

// The row of an event-type id; an empty row (no name, no bits) for an id not in the table.
const TraceEventTypeInfo& TraceEventType(uint32_t id);
// The id of a name compared exactly (case-sensitive); 0 when the table has none.
uint32_t TraceEventTypeID(std::string_view name);

// The names of the set bits in the order process, file, network, security, container, joined
// with ","; "unknown" without any of them.
std::string categoryName(uint32_t bits);
// Family 2: the first four bytes as a dotted quad; family 10: the compressed IPv6 text (an
// IPv4-mapped address as a dotted quad), empty for sixteen zero bytes; other families: empty.
std::string formatAddr(uint16_t family, std::span<const uint8_t, 16> addr);
// "info", "low", "medium", "high", "critical" for 0 to 4, else "unknown".
std::string_view TraceSeverityName(uint32_t code);
// The words "low" 1 ... "critical" 4 as the kernel configuration takes them (exact lower case);
// anything else, "info" included, 0.
uint32_t TraceSeverityCode(std::string_view word);
// "alert" for 1, "kill" for 2, "simulate" for 3, otherwise "monitor".
std::string_view TraceActionName(uint32_t code);

// One event. Texts are the record's bytes as they are (not necessarily UTF-8): encode them
// with invalid sequences replaced.
struct TraceEvent {
  TimePoint Timestamp{};
  int64_t TimestampNs = 0;  // Unix nanoseconds
  uint64_t CgroupID = 0;
  uint32_t PID = 0;
  uint32_t TID = 0;
  uint32_t PPID = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t EventType = 0;
  std::string EventName;
  std::string Category;
  uint32_t Severity = 0;
  std::string SeverityName;
  std::string Comm;
  std::string Filename;
  std::string Args;
  uint32_t Flags = 0;
  int64_t RetVal = 0;
  uint32_t Detail = 0;
  uint16_t Port = 0;
  uint16_t AddrFamily = 0;
  std::string Addr;
  std::string Description;
  uint32_t Action = 0;
  std::string ActionName;
  uint32_t PolicyID = 0;
  std::string ParentComm;
  std::string GrandparentComm;
  // filled on their own copies by the telemetry push
  std::string ContainerID;
  std::string ContainerImage;
  std::string ContainerName;
  bool IsContainer = false;
  bool IsPrivileged = false;
  std::string K8sPod;
  std::string K8sNamespace;
};

inline constexpr size_t RawTraceEventSize = sizeof(RawTraceEvent);

// Fails with "trace event too short: <n> < 520"; bytes past the record are ignored.
Result<RawTraceEvent> ParseRawTraceEvent(std::span<const uint8_t> bytes);
// bootOffsetNs turns the record's monotonic time into Unix nanoseconds.
TraceEvent ToTraceEvent(const RawTraceEvent& raw, int64_t bootOffsetNs);
// The readable text of an event; the type row's description for types without their own text.
std::string buildDescription(const TraceEvent& e);

struct TraceConfigAPI {
  bool Enabled = false;
  std::vector<std::string> EventTypes;  // empty: every type
  std::string MinSeverity;
  bool FilterSelf = false;
  std::vector<uint32_t> FilteredPIDs;  // carried, never applied
  bool operator==(const TraceConfigAPI&) const = default;
};

TraceConfigBPF ToBPF(const TraceConfigAPI& c, uint32_t agentPid);
TraceConfigAPI TraceConfigFromBPF(const TraceConfigBPF& b);

struct TraceStatus {
  bool Running = false;
  int Probes = 0;
  std::vector<std::string> ProbeNames;
  uint64_t EventsTotal = 0;
  uint64_t EventsDropped = 0;
  int64_t UptimeMs = 0;
  int RingbufSizeMB = QUARN_TRACE_RINGBUF_BYTES >> 20;
  bool Enforcement = false;
  int PoliciesTotal = 0;
};

struct TraceStats {
  uint64_t TotalEvents = 0;
  std::map<std::string, uint64_t> EventCounts;
  std::map<std::string, uint64_t> BySeverity;
  std::map<std::string, uint64_t> ByCategory;
  uint64_t BufferUsed = 0;
  uint64_t BufferTotal = QUARN_TRACE_RINGBUF_BYTES;
  int64_t UptimeMs = 0;
};

}  // namespace quarn::ebpf
