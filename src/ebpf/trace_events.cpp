/*
 * Turns the tracer's kernel records into readable events and converts the tracer's configuration
 * between its API and kernel forms. A record passes through ParseRawTraceEvent, which checks its
 * length and copies it, and then ToTraceEvent, which names the codes, formats the address and has
 * buildDescription write the text. One constant table, indexed by event-type id, supplies names,
 * categories and fallback descriptions, and the same ids give the configuration its mask bits. The
 * functions work on their arguments and constant tables alone, so they share no changing state.
 */
#include "ebpf/trace_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace quarn::ebpf {
namespace {

constexpr uint32_t P = TraceCategoryProcess;
constexpr uint32_t F = TraceCategoryFile;
constexpr uint32_t N = TraceCategoryNetwork;
constexpr uint32_t S = TraceCategorySecurity;
constexpr uint32_t C = TraceCategoryContainer;

// A row's position is its event-type id: execve is 1, init_module is 27. Moving a row would rename
// events and shift the mask bits in ToBPF, so a new type goes at the end together with its
// constant. Row 0 stays empty because TraceEventType returns it for unknown ids.
constexpr std::array<TraceEventTypeInfo, QUARN_TRACE_EVENT_TYPES + 1> eventTypes = {{
    {},
    {"execve", P, "Process executed a command"},
    {"execveat", P, "Process executed a command (at)"},
    {"openat", F, "File opened or created"},
    {"connect", N, "Outbound connection initiated"},
    {"accept", N, "Inbound connection accepted"},
    {"clone", P, "Process forked / cloned"},
    {"exit", P, "Process exited"},
    {"kill", P, "Signal sent to process"},
    {"unlink", F, "File or directory deleted"},
    {"rename", F, "File or directory renamed"},
    {"chmod", F | S, "File permissions changed"},
    {"chown", F | S, "File ownership changed"},
    {"setuid", S, "User ID changed (privilege escalation)"},
    {"setgid", S, "Group ID changed"},
    {"ptrace", S, "Process trace / debug (injection risk)"},
    {"mount", S | C, "Filesystem mounted"},
    {"umount", S, "Filesystem unmounted"},
    {"finit_module", S, "Kernel module loaded"},
    {"mprotect", S, "Memory protection changed (W^X)"},
    {"bind", N, "Port bound"},
    {"socket", N, "Socket created"},
    {"listen", N, "Socket started listening"},
    {"dup3", P, "File descriptor duplicated to stdin/out/err"},
    {"pipe2", P, "Pipe created"},
    {"prctl", S, "Process control operation"},
    {"memfd_create", S, "Memory-backed file created (fileless malware indicator)"},
    {"init_module", S, "Kernel module loaded (raw image)"},
}};

// Entry i names the bit 1 << i, so the order must follow the TraceCategory constants: "process" is
// bit 0 (1), "container" is bit 4 (16).
constexpr std::string_view categoryNames[] = {"process", "file", "network", "security", "container"};

// strnlen stops at the array's size, so a field filled to its last byte without a terminating zero
// is still read within bounds.
template <size_t Size>
std::string text(const char (&field)[Size]) {
  return std::string(field, strnlen(field, Size));
}

// The cases are Linux request numbers; a request without a case keeps its number, so 1 gives
// "request=1".
std::string ptraceRequest(uint32_t request) {
  switch (request) {
    case 0:
      return "PTRACE_TRACEME";
    case 4:
      return "PTRACE_POKETEXT";
    case 5:
      return "PTRACE_POKEDATA";
    case 16:
      return "PTRACE_ATTACH";
    case 16902:
      return "PTRACE_SEIZE";
  }
  return fmt::format("request={}", request);
}

std::string prctlOption(uint32_t option) {
  switch (option) {
    case 4:
      return "PR_SET_DUMPABLE";
    case 15:
      return "PR_SET_NAME";
    case 22:
      return "PR_SET_SECCOMP";
    case 24:
      return "PR_CAPBSET_DROP";
    case 38:
      return "PR_SET_NO_NEW_PRIVS";
    case 47:
      return "PR_CAP_AMBIENT";
  }
  return fmt::format("option={}", option);
}

// For socket events AddrFamily holds the domain, Detail the type and Flags the protocol.
std::string socketDescription(const TraceEvent& e) {
  std::string family;
  switch (e.AddrFamily) {
    case 1:
      family = "AF_UNIX";
      break;
    case 2:
      family = "AF_INET";
      break;
    case 10:
      family = "AF_INET6";
      break;
    case 16:
      family = "AF_NETLINK";
      break;
    case 33:
      family = "AF_RXRPC \u26a0\ufe0f EXPLOIT VECTOR";
      break;
    default:
      family = fmt::format("domain={}", e.AddrFamily);
  }
  // Linux lets callers OR SOCK_NONBLOCK and SOCK_CLOEXEC into the type. The low byte drops them:
  // 0x80801 & 0xff is 1, SOCK_STREAM.
  uint32_t typeByte = e.Detail & 0xff;
  std::string type;
  switch (typeByte) {
    case 1:
      type = "SOCK_STREAM";
      break;
    case 2:
      type = "SOCK_DGRAM";
      break;
    case 3:
      type = "SOCK_RAW";
      break;
    default:
      type = fmt::format("type={}", typeByte);
  }
  // Tested before the family, so a raw socket of family 33 with protocol 50 gets this text and not
  // the next one.
  if (typeByte == 3 && e.Flags == 50) {
    return fmt::format("Socket created ({}, {}, IPPROTO_ESP=50) \u26a0\ufe0f Dirty Frag exploit vector", family, type);
  }
  if (e.AddrFamily == 33) {
    return fmt::format("Socket created ({}) \u26a0\ufe0f xfrm/RxRPC LPE exploit vector (Dirty Frag)", family);
  }
  return fmt::format("Socket created ({}, {})", family, type);
}

std::string fdName(uint32_t fd) {
  switch (fd) {
    case 0:
      return "stdin";
    case 1:
      return "stdout";
    case 2:
      return "stderr";
  }
  return fmt::format("fd {}", fd);
}

// RFC 5952: lower-case groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) as "::".
std::string formatIPv6(std::span<const uint8_t, 16> a) {
  // The address is in network order, high byte first: bytes 0x12 and 0x34 make the group 0x1234,
  // whatever the host's byte order.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs; >= would pick the last.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". With -1 the loop below never meets bestStart, so nothing
  // is shortened.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // For groups 1,0,0,0,0,0,0,2 the run starts at 1 and is 6 long: "::" is written, i becomes 6,
    // the loop's own step makes it 7, and the result is "1::2". The output then ends in ':', which
    // is why the separator test below looks at the last character.
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

const TraceEventTypeInfo& TraceEventType(uint32_t id) {
  if (id < eventTypes.size()) return eventTypes[id];
  return eventTypes[0];
}

uint32_t TraceEventTypeID(std::string_view name) {
  for (uint32_t id = 1; id < eventTypes.size(); ++id) {
    if (eventTypes[id].Name == name) return id;
  }
  return 0;
}

// Bits beyond the five names are ignored. For chmod, 2 | 8 gives "file,security".
std::string categoryName(uint32_t bits) {
  std::string out;
  for (size_t i = 0; i < std::size(categoryNames); ++i) {
    if (!(bits & (1u << i))) continue;
    if (!out.empty()) out += ',';
    out += categoryNames[i];
  }
  return out.empty() ? "unknown" : out;
}

std::string formatAddr(uint16_t family, std::span<const uint8_t, 16> addr) {
  if (family == 2) return fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
  if (family != 10) return "";
  if (std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; })) return "";
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(addr.data(), mapped, sizeof mapped) == 0) {
    return fmt::format("{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
  }
  return formatIPv6(addr);
}

std::string_view TraceSeverityName(uint32_t code) {
  static constexpr std::string_view names[] = {"info", "low", "medium", "high", "critical"};
  return code < std::size(names) ? names[code] : "unknown";
}

// Reverses TraceSeverityName for its five words; its "unknown" comes back as 0.
uint32_t TraceSeverityCode(std::string_view word) {
  if (word == "low") return QUARN_SEV_LOW;
  if (word == "medium") return QUARN_SEV_MEDIUM;
  if (word == "high") return QUARN_SEV_HIGH;
  if (word == "critical") return QUARN_SEV_CRITICAL;
  return QUARN_SEV_INFO;
}

std::string_view TraceActionName(uint32_t code) {
  switch (code) {
    case QUARN_TRACE_ACTION_ALERT:
      return "alert";
    case QUARN_TRACE_ACTION_KILL:
      return "kill";
    case QUARN_TRACE_ACTION_SIMULATE:
      return "simulate";
  }
  return "monitor";
}

Result<RawTraceEvent> ParseRawTraceEvent(std::span<const uint8_t> bytes) {
  if (bytes.size() < RawTraceEventSize) {
    return Fail(fmt::format("trace event too short: {} < {}", bytes.size(), RawTraceEventSize));
  }
  RawTraceEvent raw;
  // Copied rather than cast, because the bytes need not be aligned for the record's 64-bit fields.
  // The length check above keeps the copy inside the span.
  std::memcpy(&raw, bytes.data(), RawTraceEventSize);
  return raw;
}

// An event type outside the table is not an error: the event gets an empty name, the category
// "unknown" and an empty description, and keeps its numeric id.
TraceEvent ToTraceEvent(const RawTraceEvent& raw, int64_t bootOffsetNs) {
  const TraceEventTypeInfo& type = TraceEventType(raw.EventType);
  TraceEvent e;
  // wraps like the kernel's own arithmetic instead of overflowing
  e.TimestampNs = static_cast<int64_t>(static_cast<uint64_t>(bootOffsetNs) + raw.TimestampNs);
  e.Timestamp = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(e.TimestampNs)));
  e.CgroupID = raw.CgroupID;
  e.PID = raw.PID;
  e.TID = raw.TID;
  e.PPID = raw.PPID;
  e.UID = raw.UID;
  e.GID = raw.GID;
  e.EventType = raw.EventType;
  e.EventName = type.Name;
  e.Category = categoryName(type.Category);
  e.Severity = raw.Severity;
  e.SeverityName = TraceSeverityName(raw.Severity);
  e.Comm = text(raw.Comm);
  e.Filename = text(raw.Filename);
  e.Args = text(raw.Args);
  e.ParentComm = text(raw.ParentComm);
  e.GrandparentComm = text(raw.GrandparentComm);
  e.Flags = raw.Flags;
  e.RetVal = raw.RetVal;
  e.Detail = raw.Detail;
  e.Port = raw.Port;
  e.AddrFamily = raw.AddrFamily;
  e.Addr = formatAddr(raw.AddrFamily, std::span<const uint8_t, 16>(raw.Addr));
  e.Action = raw.Action;
  e.ActionName = TraceActionName(raw.Action);
  e.PolicyID = raw.PolicyID;
  // Has to come last: the description is built from the texts, address and numbers set above, and
  // would miss those not yet filled.
  e.Description = buildDescription(e);
  return e;
}

// Flags and Detail change meaning with the event type: for kill they are the target PID and the
// signal, for listen the backlog and the descriptor. Read them only under the matching case.
std::string buildDescription(const TraceEvent& e) {
  switch (e.EventType) {
    case QUARN_EV_EXECVE:
    case QUARN_EV_EXECVEAT:
      if (!e.Args.empty()) return fmt::format("Executed: {} {}", e.Filename, e.Args);
      return "Executed: " + e.Filename;
    case QUARN_EV_OPENAT: {
      // The two lowest open flags are the access mode: 0x241 & 3 is 1, "write". The values 0 and 3
      // both read as "read".
      uint32_t mode = e.Flags & 3;
      return fmt::format("Opened {} ({})", e.Filename, mode == 1 ? "write" : mode == 2 ? "read/write" : "read");
    }
    case QUARN_EV_CONNECT:
      // Addr is empty for families formatAddr does not print and for an all-zero IPv6 address, so
      // the short text covers those and port 0.
      if (!e.Addr.empty() && e.Port != 0) {
        return fmt::format("{} connect to {}:{}", e.Port == 53 ? "DNS" : "TCP", e.Addr, e.Port);
      }
      return "Outbound connection";
    case QUARN_EV_ACCEPT:
      return fmt::format("Accepted connection on fd {}", e.Detail);
    case QUARN_EV_CLONE:
      return fmt::format("Forked child PID {}", e.Detail);
    case QUARN_EV_EXIT:
      return fmt::format("Process exited (code={})", e.RetVal);
    case QUARN_EV_KILL:
      return fmt::format("Sent signal {} to PID {}", e.Detail, e.Flags);
    case QUARN_EV_UNLINK:
      return "Deleted: " + e.Filename;
    case QUARN_EV_RENAME:
      return fmt::format("Renamed: {} \u2192 {}", e.Filename, e.Args);
    case QUARN_EV_CHMOD:
      // Octal with at least four digits: 493 prints as 0755.
      return fmt::format("Changed permissions of {} to {:04o}", e.Filename, e.Flags);
    case QUARN_EV_CHOWN:
      return fmt::format("Changed owner of {} to uid={}", e.Filename, e.Detail);
    case QUARN_EV_SETUID:
      return fmt::format("setuid({}) \u2014 {}", e.Detail,
                         e.Detail == 0 ? "PRIVILEGE ESCALATION TO ROOT" : "privilege change");
    case QUARN_EV_SETGID:
      return fmt::format("setgid({})", e.Detail);
    case QUARN_EV_PTRACE:
      return fmt::format("ptrace({}) on PID {}", ptraceRequest(e.Detail), e.Flags);
    case QUARN_EV_MOUNT:
      return fmt::format("Mounted {} on {}", e.Filename, e.Args);
    case QUARN_EV_UMOUNT:
      return "Unmounted " + e.Filename;
    case QUARN_EV_FINIT_MODULE:
    case QUARN_EV_INIT_MODULE:
      return fmt::format("Kernel module loaded (fd={}, params={})", e.Detail, e.Args);
    case QUARN_EV_MPROTECT: {
      std::string prot;
      if (e.Flags & 1) prot += 'R';
      if (e.Flags & 2) prot += 'W';
      if (e.Flags & 4) prot += 'X';
      // 6 is write (2) plus execute (4), and both must be set: 7 gives "RWX" and the violation
      // text, 5 gives "RX" and the other.
      bool wx = (e.Flags & 6) == 6;
      return fmt::format("mprotect({}) \u2014 {}", prot,
                         wx ? "W^X VIOLATION (shellcode indicator)" : "memory made executable");
    }
    case QUARN_EV_BIND:
      if (!e.Addr.empty() && e.Port != 0) return fmt::format("Bound to {}:{}", e.Addr, e.Port);
      return fmt::format("Bound port {}", e.Port);
    case QUARN_EV_SOCKET:
      return socketDescription(e);
    case QUARN_EV_LISTEN:
      return fmt::format("Listening on fd {} (backlog={})", e.Detail, e.Flags);
    case QUARN_EV_DUP3:
      return fmt::format("Duplicated fd {} \u2192 {}", e.Detail, fdName(e.Flags));
    case QUARN_EV_PIPE2:
      return "Pipe created";
    case QUARN_EV_PRCTL:
      return fmt::format("prctl({})", prctlOption(e.Detail));
    case QUARN_EV_MEMFD_CREATE:
      return fmt::format("memfd_create({}) \u2014 fileless execution indicator", e.Filename);
  }
  return std::string(TraceEventType(e.EventType).Description);
}

TraceConfigBPF ToBPF(const TraceConfigAPI& c, uint32_t agentPid) {
  // The braces zero every field, so the mask starts empty and both own-PID fields stay 0 unless
  // FilterSelf is set.
  TraceConfigBPF b{};
  b.Enabled = c.Enabled ? 1 : 0;
  if (c.EventTypes.empty()) {
    b.EventMaskLo = 0xFFFFFFFFu;
  } else {
    for (const auto& name : c.EventTypes) {
      uint32_t id = TraceEventTypeID(name);
      // An unknown name has id 0 and is skipped; the bounds also keep the shift within 0 to 31.
      // "connect" is id 4 and sets bit 3, value 8. A list holding only unknown names leaves the
      // mask 0, unlike an empty list.
      if (id >= 1 && id <= 32) b.EventMaskLo |= 1u << (id - 1);
    }
  }
  b.MinSeverity = TraceSeverityCode(c.MinSeverity);
  if (c.FilterSelf) {
    b.FilterOwnPid = 1;
    b.AgentPid = agentPid;
  }
  return b;
}

TraceConfigAPI TraceConfigFromBPF(const TraceConfigBPF& b) {
  TraceConfigAPI c;
  c.Enabled = b.Enabled != 0;
  // A full mask comes back as the name of each table row, not as an empty list, so a configuration
  // that went through ToBPF need not compare equal to the one read back. Mask bits above the table
  // are dropped.
  for (uint32_t id = 1; id <= QUARN_TRACE_EVENT_TYPES; ++id) {
    if (b.EventMaskLo & (1u << (id - 1))) c.EventTypes.emplace_back(eventTypes[id].Name);
  }
  c.MinSeverity = TraceSeverityName(b.MinSeverity);
  c.FilterSelf = b.FilterOwnPid != 0;
  return c;
}

}  // namespace quarn::ebpf
