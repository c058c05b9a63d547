/*
 * Builds the JSON values of the firewall documents, one overload per document type. ordered_json
 * keeps members in insertion order, so the order of the assignments is the order a client sees.
 * Composite documents call the overloads of their parts, and vectors go through the header's
 * template, which comes back here for each element. Some members are left out when they hold zero
 * or empty text, so a reader must take a missing member as that value. Turning the result into
 * text is left to the caller.
 */
#include "ebpf/documents_json.h"

#include "common/time_format.h"

namespace quarn::ebpf {

using nlohmann::ordered_json;

// The one place that picks zone and precision: a change here shows in events, metrics,
// connections, blocklist entries and status alike.
std::string FormatTime(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::Local); }

ordered_json ToJSON(const GlobalConfigAPI& c) {
  ordered_json j;
  j["enabled"] = c.Enabled;
  j["monitor_only"] = c.MonitorOnly;
  j["log_allowed"] = c.LogAllowed;
  j["log_blocked"] = c.LogBlocked;
  j["enable_conntrack"] = c.EnableConntrack;
  j["enable_synflood"] = c.EnableSynflood;
  j["enable_ratelimit"] = c.EnableRatelimit;
  j["enable_geoblock"] = c.EnableGeoblock;
  j["max_payload_bytes"] = c.MaxPayloadBytes;
  return j;
}

ordered_json ToJSON(const RateConfigAPI& c) {
  ordered_json j;
  j["window_ms"] = c.WindowMs;
  j["max_pps"] = c.MaxPPS;
  j["max_bps"] = c.MaxBPS;
  j["max_syn_pps"] = c.MaxSynPPS;
  j["burst_pps"] = c.BurstPPS;
  j["burst_syn"] = c.BurstSyn;
  j["drop_on_limit"] = c.DropOnLimit;
  return j;
}

ordered_json ToJSON(const AnomalyConfigAPI& c) {
  ordered_json j;
  j["detect_xmas"] = c.DetectXmas;
  j["detect_null"] = c.DetectNull;
  j["detect_fin_only"] = c.DetectFinOnly;
  j["drop_on_detect"] = c.DropOnDetect;
  return j;
}

ordered_json ToJSON(const PortScanConfigAPI& c) {
  ordered_json j;
  j["enabled"] = c.Enabled;
  j["window_ms"] = c.WindowMs;
  j["max_unique_ports"] = c.MaxUniquePorts;
  j["drop_on_detect"] = c.DropOnDetect;
  return j;
}

// Each section is the complete object of its own overload, so a member added to one of the parts
// appears here too.
ordered_json ToJSON(const FullConfigAPI& c) {
  ordered_json j;
  j["global"] = ToJSON(c.Global);
  j["rate"] = ToJSON(c.Rate);
  j["anomaly"] = ToJSON(c.Anomaly);
  j["port_scan"] = ToJSON(c.PortScan);
  return j;
}

ordered_json ToJSON(const PortPolicyAPI& p) {
  ordered_json j;
  j["port"] = p.Port;
  j["proto"] = p.Proto;
  j["direction"] = p.Direction;
  j["action"] = p.Action;
  // Zero means nothing to report: a policy with TTLMs 0 and HitCount 5 gets "hit_count" but no
  // "ttl_ms".
  if (p.TTLMs != 0) j["ttl_ms"] = p.TTLMs;
  if (p.HitCount != 0) j["hit_count"] = p.HitCount;
  // Already text, so it is copied as it stands and does not pass through FormatTime.
  if (!p.AddedAt.empty()) j["added_at"] = p.AddedAt;
  if (!p.ExpiresAt.empty()) j["expires_at"] = p.ExpiresAt;
  return j;
}

ordered_json ToJSON(const PortPolicyConfigAPI& c) {
  ordered_json j;
  j["enabled"] = c.Enabled;
  j["default_ingress"] = c.DefaultIngress;
  j["default_egress"] = c.DefaultEgress;
  return j;
}

ordered_json ToJSON(const PortPoliciesSnapshot& s) {
  ordered_json j;
  j["config"] = ToJSON(s.Config);
  // The vector template starts from an array, so a snapshot without policies gives [] and not
  // null.
  j["policies"] = ToJSON(s.Policies);
  // Taken from the snapshot, not counted from Policies: whoever fills the snapshot must keep the
  // two in step.
  j["count"] = s.Count;
  return j;
}

ordered_json ToJSON(const Event& e) {
  ordered_json j;
  j["timestamp"] = FormatTime(e.Timestamp);
  j["src_ip"] = e.SrcIP;
  j["dst_ip"] = e.DstIP;
  j["src_port"] = e.SrcPort;
  j["dst_port"] = e.DstPort;
  j["proto"] = e.Proto;
  j["action"] = e.Action;
  j["reason"] = e.Reason;
  if (!e.TCPFlags.empty()) j["tcp_flags"] = e.TCPFlags;
  j["pkt_len"] = e.PktLen;
  // Rule 0 cannot be told from no rule in the output, as both leave the member out.
  if (e.RuleID != 0) j["rule_id"] = e.RuleID;
  return j;
}

ordered_json ToJSON(const Metrics& m) {
  ordered_json j;
  j["rx_packets"] = m.RxPackets;
  j["rx_bytes"] = m.RxBytes;
  j["tx_packets"] = m.TxPackets;
  j["tx_bytes"] = m.TxBytes;
  j["dropped_packets"] = m.DroppedPackets;
  j["dropped_bytes"] = m.DroppedBytes;
  j["ratelimited_packets"] = m.RatelimitedPackets;
  j["synflood_drops"] = m.SynfloodDrops;
  j["blocklist_drops"] = m.BlocklistDrops;
  j["allowlist_passes"] = m.AllowlistPasses;
  j["geoblock_drops"] = m.GeoblockDrops;
  j["conntrack_entries"] = m.ConntrackEntries;
  j["port_scan_drops"] = m.PortScanDrops;
  j["port_policy_drops"] = m.PortPolicyDrops;
  j["egress_ip_drops"] = m.EgressIPDrops;
  j["pps"] = m.PPS;
  j["bps"] = m.BPS;
  j["drop_rate_pct"] = m.DropRatePct;
  j["timestamp"] = FormatTime(m.Timestamp);
  return j;
}

ordered_json ToJSON(const Status& s) {
  ordered_json j;
  j["running"] = s.Running;
  // The name and index are tested separately, so one can appear without the other.
  if (!s.Interface.empty()) j["interface"] = s.Interface;
  if (s.InterfaceIdx != 0) j["interface_idx"] = s.InterfaceIdx;
  j["xdp_attached"] = s.XDPAttached;
  j["tc_ingress_attached"] = s.TCIngressAttached;
  j["tc_egress_attached"] = s.TCEgressAttached;
  j["xdp_mode"] = s.XDPMode;
  // the zero time of a manager that is not running
  j["started_at"] = s.StartedAt ? FormatTime(*s.StartedAt) : "0001-01-01T00:00:00Z";
  // An uptime of 0 is left out even while "running" is true.
  if (s.UptimeSeconds != 0) j["uptime_seconds"] = s.UptimeSeconds;
  if (!s.PinPath.empty()) j["pin_path"] = s.PinPath;
  if (!s.KernelVersion.empty()) j["kernel_version"] = s.KernelVersion;
  // The two nested documents appear only when the status carries them; otherwise the member is
  // absent, not null.
  if (s.Config) j["config"] = ToJSON(*s.Config);
  if (s.PortPolicies) j["port_policies"] = ToJSON(*s.PortPolicies);
  return j;
}

ordered_json ToJSON(const BlocklistEntry& e) {
  ordered_json j;
  j["ip"] = e.IP;
  j["added_at"] = FormatTime(e.AddedAt);
  // No expiry leaves the member out. "hit_count" below is written even at 0, unlike in a port
  // policy.
  if (e.ExpiresAt) j["expires_at"] = FormatTime(*e.ExpiresAt);
  j["hit_count"] = e.HitCount;
  return j;
}

ordered_json ToJSON(const CountryEntry& e) {
  ordered_json j;
  j["code"] = e.Code;
  j["blocked"] = e.Blocked;
  return j;
}

ordered_json ToJSON(const Connection& c) {
  ordered_json j;
  j["src_ip"] = c.SrcIP;
  j["dst_ip"] = c.DstIP;
  j["src_port"] = c.SrcPort;
  j["dst_port"] = c.DstPort;
  j["proto"] = c.Proto;
  j["state"] = c.State;
  j["first_seen"] = FormatTime(c.FirstSeen);
  j["last_seen"] = FormatTime(c.LastSeen);
  j["packets"] = c.Packets;
  j["bytes"] = c.Bytes;
  return j;
}

ordered_json ToJSON(const BandwidthEntry& b) {
  ordered_json j;
  j["ip"] = b.IP;
  j["ingress_bytes"] = b.IngressBytes;
  j["egress_bytes"] = b.EgressBytes;
  j["ingress_packets"] = b.IngressPackets;
  j["egress_packets"] = b.EgressPackets;
  j["ingress_bps"] = b.IngressBps;
  j["egress_bps"] = b.EgressBps;
  return j;
}

}  // namespace quarn::ebpf
