/*
 * Converts between the kernel's integer records and the documents with booleans, milliseconds and
 * words, and turns raw samples and counters into events and metrics. Configuration goes both ways
 * through the ToAPI and FromAPI overloads, which are not always exact inverses. A perf sample
 * passes through ParsePerfEvent and then ToEvent; counter readings can be summed with AddCounters
 * before PolledMetrics derives rates from them. The functions keep no state between calls, so a
 * previous reading has to come from the caller.
 */
#include "ebpf/documents.h"

#include <arpa/inet.h>

#include <cstring>

namespace quarn::ebpf {
namespace {

uint32_t flag(bool on) { return on ? 1 : 0; }
// The document has one boolean for the action, so only drop and log can be written; reading back,
// every code other than drop gives false.
uint32_t dropAction(bool drop) { return drop ? QUARN_CFG_ACTION_DROP : QUARN_CFG_ACTION_LOG; }

}  // namespace

// Any nonzero value counts as true, while FromAPI writes exactly 1. A Mode of 2 would therefore
// come back as 1 after a round trip.
GlobalConfigAPI ToAPI(const GlobalConfig& c) {
  return {.Enabled = c.Enabled != 0,
          .MonitorOnly = c.Mode != 0,
          .LogAllowed = c.LogAllowed != 0,
          .LogBlocked = c.LogBlocked != 0,
          .EnableConntrack = c.EnableConntrack != 0,
          .EnableSynflood = c.EnableSynflood != 0,
          .EnableRatelimit = c.EnableRatelimit != 0,
          .EnableGeoblock = c.EnableGeoblock != 0,
          .MaxPayloadBytes = c.MaxPayloadBytes};
}

GlobalConfig FromAPI(const GlobalConfigAPI& c) {
  // Value-initialised, so a field with no counterpart in the document still has a defined value
  // when the record goes to the kernel.
  GlobalConfig k{};
  k.Enabled = flag(c.Enabled);
  k.Mode = flag(c.MonitorOnly);
  k.LogAllowed = flag(c.LogAllowed);
  k.LogBlocked = flag(c.LogBlocked);
  k.EnableConntrack = flag(c.EnableConntrack);
  k.EnableSynflood = flag(c.EnableSynflood);
  k.EnableRatelimit = flag(c.EnableRatelimit);
  k.EnableGeoblock = flag(c.EnableGeoblock);
  k.MaxPayloadBytes = c.MaxPayloadBytes;
  return k;
}

RateConfigAPI ToAPI(const RateConfig& c) {
  // Integer division drops any part below a millisecond: 1,500,000 ns reads as 1 ms and would be
  // written back as 1,000,000 ns.
  return {.WindowMs = c.WindowNs / kNsPerMs,
          .MaxPPS = c.MaxPPS,
          .MaxBPS = c.MaxBPS,
          .MaxSynPPS = c.MaxSynPPS,
          .BurstPPS = c.BurstPPS,
          .BurstSyn = c.BurstSyn,
          .DropOnLimit = c.Action == QUARN_CFG_ACTION_DROP};
}

RateConfig FromAPI(const RateConfigAPI& c) {
  RateConfig k{};
  k.WindowNs = c.WindowMs * kNsPerMs;
  k.MaxPPS = c.MaxPPS;
  k.MaxBPS = c.MaxBPS;
  k.MaxSynPPS = c.MaxSynPPS;
  k.BurstPPS = c.BurstPPS;
  k.BurstSyn = c.BurstSyn;
  k.Action = dropAction(c.DropOnLimit);
  return k;
}

AnomalyConfigAPI ToAPI(const AnomalyConfig& c) {
  return {.DetectXmas = c.DetectXmas != 0,
          .DetectNull = c.DetectNull != 0,
          .DetectFinOnly = c.DetectFinOnly != 0,
          .DropOnDetect = c.Action == QUARN_CFG_ACTION_DROP};
}

AnomalyConfig FromAPI(const AnomalyConfigAPI& c) {
  AnomalyConfig k{};
  k.DetectXmas = flag(c.DetectXmas);
  k.DetectNull = flag(c.DetectNull);
  k.DetectFinOnly = flag(c.DetectFinOnly);
  k.Action = dropAction(c.DropOnDetect);
  return k;
}

// The record has no switch of its own; a port limit of 0 is what disabled means. A document that
// is enabled with MaxUniquePorts 0 thus reads back as disabled.
PortScanConfigAPI ToAPI(const PortScanConfig& c) {
  return {.Enabled = c.MaxUniquePorts != 0,
          .WindowMs = c.WindowNs / kNsPerMs,
          .MaxUniquePorts = c.MaxUniquePorts,
          .DropOnDetect = c.Action == QUARN_CFG_ACTION_DROP};
}

// Disabling discards the settings: a disabled document with a window of 5000 ms and 20 ports reads
// back with both at 0, so callers must supply them again to enable it.
PortScanConfig FromAPI(const PortScanConfigAPI& c) {
  PortScanConfig k{};
  if (!c.Enabled) return k;  // disabled is the all-zero record
  k.WindowNs = c.WindowMs * kNsPerMs;
  k.MaxUniquePorts = c.MaxUniquePorts;
  k.Action = dropAction(c.DropOnDetect);
  return k;
}

uint8_t PortProtoCode(std::string_view proto) {
  if (proto == "tcp") return QUARN_PORT_PROTO_TCP;
  if (proto == "udp") return QUARN_PORT_PROTO_UDP;
  return QUARN_PORT_PROTO_ANY;
}

uint8_t PortDirectionCode(std::string_view direction) {
  if (direction == "egress") return QUARN_DIR_EGRESS;
  if (direction == "both") return QUARN_DIR_BOTH;
  return QUARN_DIR_INGRESS;
}

// A misspelt or differently cased word ends up as drop, so "Allow" blocks the port. Input has to
// be checked before this point if it should be rejected.
uint32_t PortActionCode(std::string_view action) {
  if (action == "allow") return QUARN_PORT_ALLOW;
  if (action == "log") return QUARN_PORT_LOG;
  return QUARN_PORT_DROP;
}

// The three text functions also map unknown codes to the default word, so a round trip normalises:
// "icmp" becomes the code for any and returns as "any".
std::string PortProtoText(uint8_t proto) {
  if (proto == QUARN_PORT_PROTO_TCP) return "tcp";
  if (proto == QUARN_PORT_PROTO_UDP) return "udp";
  return "any";
}

std::string PortDirectionText(uint8_t direction) {
  if (direction == QUARN_DIR_EGRESS) return "egress";
  if (direction == QUARN_DIR_BOTH) return "both";
  return "ingress";
}

std::string PortActionText(uint32_t action) {
  if (action == QUARN_PORT_ALLOW) return "allow";
  if (action == QUARN_PORT_LOG) return "log";
  return "drop";
}

// Only the exact word "deny" sets a default to 1; an empty or unknown word means allow.
PortPolicyConfig FromAPI(const PortPolicyConfigAPI& c) {
  PortPolicyConfig k{};
  k.Enabled = flag(c.Enabled);
  k.DefaultIngress = flag(c.DefaultIngress == "deny");
  k.DefaultEgress = flag(c.DefaultEgress == "deny");
  return k;
}

// The defaults are compared with 1, not with nonzero as Enabled is, so a stored 2 reads as
// "allow".
PortPolicyConfigAPI ToAPI(const PortPolicyConfig& c) {
  return {.Enabled = c.Enabled != 0,
          .DefaultIngress = c.DefaultIngress == 1 ? "deny" : "allow",
          .DefaultEgress = c.DefaultEgress == 1 ? "deny" : "allow"};
}

Result<PerfEventData> ParsePerfEvent(std::span<const uint8_t> sample) {
  // Longer samples are accepted because the kernel may pad a sample at its end; the extra bytes
  // are ignored.
  if (sample.size() < sizeof(PerfEventData)) {
    return Fail("perf event too short: " + std::to_string(sample.size()) + " < " +
                std::to_string(sizeof(PerfEventData)));
  }
  PerfEventData record;
  // Copied, not cast, since the bytes in the ring need not be aligned for the record and the
  // result must outlive the sample.
  std::memcpy(&record, sample.data(), sizeof record);
  return record;
}

Event ToEvent(const PerfEventData& r) {
  Event e;
  e.SrcIP = ToIP(r.Src).ToString();
  e.DstIP = ToIP(r.Dst).ToString();
  // The record holds ports in network order. Port 443 is the bytes 01 BB, which a little-endian
  // machine reads as 47873 until ntohs swaps them.
  e.SrcPort = ntohs(r.SrcPort);
  e.DstPort = ntohs(r.DstPort);
  e.Proto = ProtoText(r.Proto);
  e.Action = ActionText(r.Action);
  e.Reason = ReasonText(r.Reason);
  if (r.Proto == 6) e.TCPFlags = TCPFlagsText(r.TCPFlags);
  e.PktLen = r.PktLen;
  e.RuleID = r.RuleID;
  return e;
}

// Adds the records as plain arrays of 64-bit words, so a new counter is included without a change
// here. This holds only while every field of MetricsVal is a uint64_t; narrower fields would carry
// into their neighbours.
MetricsVal AddCounters(const MetricsVal& a, const MetricsVal& b) {
  MetricsVal sum;
  constexpr size_t n = sizeof(MetricsVal) / sizeof(uint64_t);
  uint64_t x[n], y[n], s[n];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (size_t i = 0; i < n; ++i) s[i] = x[i] + y[i];
  std::memcpy(&sum, s, sizeof sum);
  return sum;
}

// Unlike AddCounters this names each field, so a counter added to the record must be added here
// too.
Metrics MetricsFromCounters(const MetricsVal& c, TimePoint at) {
  Metrics m;
  m.RxPackets = c.RxPackets;
  m.RxBytes = c.RxBytes;
  m.TxPackets = c.TxPackets;
  m.TxBytes = c.TxBytes;
  m.DroppedPackets = c.DroppedPackets;
  m.DroppedBytes = c.DroppedBytes;
  m.RatelimitedPackets = c.RatelimitedPackets;
  m.SynfloodDrops = c.SynfloodDrops;
  m.BlocklistDrops = c.BlocklistDrops;
  m.AllowlistPasses = c.AllowlistPasses;
  m.GeoblockDrops = c.GeoblockDrops;
  m.ConntrackEntries = c.ConntrackEntries;
  m.PortScanDrops = c.PortScanDrops;
  m.PortPolicyDrops = c.PortPolicyDrops;
  m.EgressIPDrops = c.EgressIPDrops;
  m.Timestamp = at;
  return m;
}

Metrics PolledMetrics(const MetricsVal& sums, TimePoint at, const MetricsVal* prev, TimePoint prevAt) {
  Metrics m = MetricsFromCounters(sums, at);
  if (prev) {
    double secs = std::chrono::duration<double>(at - prevAt).count();
    // Two readings at the same instant, or a clock that went back, leave the rates at 0 and avoid
    // a division by zero or a negative rate.
    if (secs > 0) {
      // The subtraction is unsigned, so prev must be an earlier reading of the same counters; a
      // larger previous value would wrap. From 1,000 to 1,500 packets in 2 s gives 250. BPS counts
      // bytes, not bits.
      m.PPS = double(sums.RxPackets - prev->RxPackets) / secs;
      m.BPS = double(sums.RxBytes - prev->RxBytes) / secs;
    }
  }
  // The share is taken over the running totals, not the last interval: 50 dropped with 800
  // received and 200 sent gives 5. With no traffic it stays 0 and never becomes NaN.
  if (uint64_t seen = sums.RxPackets + sums.TxPackets; seen != 0) {
    m.DropRatePct = double(sums.DroppedPackets) / double(seen) * 100;
  }
  return m;
}

}  // namespace quarn::ebpf
