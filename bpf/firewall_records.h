/* Records the packet firewall shares with the agent: map keys and values and the perf event.
 * Read by the BPF programs (clang -target bpf) and by the manager (g++), so both sides check
 * every size and offset here. Numbers are in host byte order unless a field says otherwise. */
#ifndef QUARN_FIREWALL_RECORDS_H
#define QUARN_FIREWALL_RECORDS_H

#include <linux/types.h>

#ifdef __cplusplus
#define QUARN_LAYOUT(cond) static_assert(cond, #cond)
namespace quarn::ebpf {
#else
#define QUARN_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

#define QUARN_OFFSET(type, field) __builtin_offsetof(struct type, field)

/* Entry limits of the maps. The address lists hold a /16 expanded address by address and a
 * few thousand more entries. Hash maps are allocated as they fill (BPF_F_NO_PREALLOC). */
#define QUARN_MAX_BLOCKLIST 131072
#define QUARN_MAX_ALLOWLIST 131072
#define QUARN_MAX_EGRESS_BLOCKLIST 131072
#define QUARN_MAX_RATE_STATE 16384
#define QUARN_MAX_SYN_STATE 16384
#define QUARN_MAX_PORTSCAN_STATE 16384
#define QUARN_MAX_CONNTRACK 65536
#define QUARN_MAX_GEOIP 131072
#define QUARN_MAX_GEO_BLOCKED 1024
#define QUARN_MAX_GEO_CIDR4 524288
#define QUARN_MAX_GEO_CIDR6 262144
#define QUARN_MAX_PORT_POLICY 4096
#define QUARN_MAX_BANDWIDTH 16384

/* IPKey.Family */
#define QUARN_FAMILY_NONE 0
#define QUARN_FAMILY_V4 2
#define QUARN_FAMILY_V6 10
#define QUARN_FAMILY_WILDCARD 255

/* IPListVal.RuleType */
#define QUARN_RULE_BLOCK 1
#define QUARN_RULE_ALLOW 2

/* Action of the rate, port-scan and anomaly records */
#define QUARN_CFG_ACTION_DROP 1
#define QUARN_CFG_ACTION_LOG 2

/* PerfEventData.Action */
#define QUARN_ACTION_ALLOW 0
#define QUARN_ACTION_DROP 1
#define QUARN_ACTION_LOG 2
#define QUARN_ACTION_RATELIMIT 3

/* PerfEventData.Reason */
#define QUARN_REASON_BLOCKLIST 1
#define QUARN_REASON_RATELIMIT_PPS 2
#define QUARN_REASON_RATELIMIT_BPS 3
#define QUARN_REASON_SYNFLOOD 4
#define QUARN_REASON_CONNTRACK 5
#define QUARN_REASON_GEOBLOCK 6
#define QUARN_REASON_PORT_SCAN 7
#define QUARN_REASON_ALLOWLIST 8
#define QUARN_REASON_HTTP_PATTERN 9
#define QUARN_REASON_PAYLOAD_SIZE 10
#define QUARN_REASON_PORT_POLICY 11
#define QUARN_REASON_EGRESS_IP 12

/* PortPolicyKey.Proto and .Direction, PortPolicyVal.Action */
#define QUARN_PORT_PROTO_ANY 0
#define QUARN_PORT_PROTO_TCP 6
#define QUARN_PORT_PROTO_UDP 17
#define QUARN_DIR_INGRESS 0
#define QUARN_DIR_EGRESS 1
#define QUARN_DIR_BOTH 2
#define QUARN_PORT_ALLOW 0
#define QUARN_PORT_DROP 1
#define QUARN_PORT_LOG 2

/* ConnVal.TCPState */
#define QUARN_TCP_NEW 0
#define QUARN_TCP_ESTABLISHED 1
#define QUARN_TCP_FIN 2
#define QUARN_TCP_RST 3

/* TCP flag bits as in the TCP header's flag byte */
#define QUARN_TCP_FIN_BIT 0x01
#define QUARN_TCP_SYN_BIT 0x02
#define QUARN_TCP_RST_BIT 0x04
#define QUARN_TCP_PSH_BIT 0x08
#define QUARN_TCP_ACK_BIT 0x10
#define QUARN_TCP_URG_BIT 0x20

/* Address key of the address lists, the GeoIP and bandwidth maps and both halves of ConnKey.
 * Addr is in network order: IPv4 in the first 4 bytes; all zero for the wildcard. */
struct IPKey {
  __u8 Family;
  __u8 Pad[3];
  __u8 Addr[16];
};
QUARN_LAYOUT(sizeof(struct IPKey) == 20);
QUARN_LAYOUT(QUARN_OFFSET(IPKey, Family) == 0);
QUARN_LAYOUT(QUARN_OFFSET(IPKey, Pad) == 1);
QUARN_LAYOUT(QUARN_OFFSET(IPKey, Addr) == 4);

/* Value of the blocklist, the allowlist and the egress blocklist (kernel times in ns). */
struct IPListVal {
  __u64 AddedNs;
  __u64 ExpiresNs; /* 0: never */
  __u32 RuleType;
  __u32 HitCount;
};
QUARN_LAYOUT(sizeof(struct IPListVal) == 24);
QUARN_LAYOUT(QUARN_OFFSET(IPListVal, AddedNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(IPListVal, ExpiresNs) == 8);
QUARN_LAYOUT(QUARN_OFFSET(IPListVal, RuleType) == 16);
QUARN_LAYOUT(QUARN_OFFSET(IPListVal, HitCount) == 20);

struct GlobalConfig {
  __u32 Enabled;
  __u32 Mode; /* 1: monitor only, 0: enforce */
  __u32 LogAllowed;
  __u32 LogBlocked;
  __u32 EnableConntrack;
  __u32 EnableSynflood;
  __u32 EnableRatelimit;
  __u32 EnableGeoblock;
  __u32 MaxPayloadBytes; /* 0: no limit */
};
QUARN_LAYOUT(sizeof(struct GlobalConfig) == 36);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, Enabled) == 0);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, Mode) == 4);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, LogAllowed) == 8);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, LogBlocked) == 12);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, EnableConntrack) == 16);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, EnableSynflood) == 20);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, EnableRatelimit) == 24);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, EnableGeoblock) == 28);
QUARN_LAYOUT(QUARN_OFFSET(GlobalConfig, MaxPayloadBytes) == 32);

struct RateConfig {
  __u64 WindowNs;
  __u32 MaxPPS;
  __u32 MaxBPS; /* bytes per second */
  __u32 MaxSynPPS;
  __u32 BurstPPS;
  __u32 BurstSyn;
  __u32 Action;
};
QUARN_LAYOUT(sizeof(struct RateConfig) == 32);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, WindowNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, MaxPPS) == 8);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, MaxBPS) == 12);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, MaxSynPPS) == 16);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, BurstPPS) == 20);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, BurstSyn) == 24);
QUARN_LAYOUT(QUARN_OFFSET(RateConfig, Action) == 28);

struct PortScanConfig {
  __u64 WindowNs;
  __u32 MaxUniquePorts; /* 0: disabled */
  __u32 Action;
};
QUARN_LAYOUT(sizeof(struct PortScanConfig) == 16);
QUARN_LAYOUT(QUARN_OFFSET(PortScanConfig, WindowNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(PortScanConfig, MaxUniquePorts) == 8);
QUARN_LAYOUT(QUARN_OFFSET(PortScanConfig, Action) == 12);

struct AnomalyConfig {
  __u32 DetectXmas;
  __u32 DetectNull;
  __u32 DetectFinOnly;
  __u32 Action;
};
QUARN_LAYOUT(sizeof(struct AnomalyConfig) == 16);
QUARN_LAYOUT(QUARN_OFFSET(AnomalyConfig, DetectXmas) == 0);
QUARN_LAYOUT(QUARN_OFFSET(AnomalyConfig, DetectNull) == 4);
QUARN_LAYOUT(QUARN_OFFSET(AnomalyConfig, DetectFinOnly) == 8);
QUARN_LAYOUT(QUARN_OFFSET(AnomalyConfig, Action) == 12);

/* One direction of a flow as the packet carried it; ports in network order. */
struct ConnKey {
  struct IPKey Src;
  struct IPKey Dst;
  __u16 Sport;
  __u16 Dport;
  __u8 Proto;
  __u8 Pad[3];
};
QUARN_LAYOUT(sizeof(struct ConnKey) == 48);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Src) == 0);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Dst) == 20);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Sport) == 40);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Dport) == 42);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Proto) == 44);
QUARN_LAYOUT(QUARN_OFFSET(ConnKey, Pad) == 45);

struct ConnVal {
  __u64 FirstSeenNs;
  __u64 LastSeenNs;
  __u64 Packets;
  __u64 Bytes;
  __u32 TCPState;
  __u32 FlagsSeen;
};
QUARN_LAYOUT(sizeof(struct ConnVal) == 40);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, FirstSeenNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, LastSeenNs) == 8);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, Packets) == 16);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, Bytes) == 24);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, TCPState) == 32);
QUARN_LAYOUT(QUARN_OFFSET(ConnVal, FlagsSeen) == 36);

struct BwState {
  __u64 WindowStartNs;
  __u64 IngressBytes;
  __u64 EgressBytes;
  __u64 IngressPackets;
  __u64 EgressPackets;
};
QUARN_LAYOUT(sizeof(struct BwState) == 40);
QUARN_LAYOUT(QUARN_OFFSET(BwState, WindowStartNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(BwState, IngressBytes) == 8);
QUARN_LAYOUT(QUARN_OFFSET(BwState, EgressBytes) == 16);
QUARN_LAYOUT(QUARN_OFFSET(BwState, IngressPackets) == 24);
QUARN_LAYOUT(QUARN_OFFSET(BwState, EgressPackets) == 32);

/* A country as first letter * 256 + second letter, no case folding ("US" is 0x5553). */
struct GeoVal {
  __u16 CountryCode;
  __u8 Action; /* always 1 */
  __u8 Pad;
};
QUARN_LAYOUT(sizeof(struct GeoVal) == 4);
QUARN_LAYOUT(QUARN_OFFSET(GeoVal, CountryCode) == 0);
QUARN_LAYOUT(QUARN_OFFSET(GeoVal, Action) == 2);
QUARN_LAYOUT(QUARN_OFFSET(GeoVal, Pad) == 3);

struct GeoCountryVal {
  __u8 Blocked;
  __u8 Pad[3];
};
QUARN_LAYOUT(sizeof(struct GeoCountryVal) == 4);
QUARN_LAYOUT(QUARN_OFFSET(GeoCountryVal, Blocked) == 0);
QUARN_LAYOUT(QUARN_OFFSET(GeoCountryVal, Pad) == 1);

/* Longest-prefix-match keys: the prefix length first, as the trie requires. */
struct geoCIDRv4Key {
  __u32 Prefixlen;
  __u8 Addr[4];
};
QUARN_LAYOUT(sizeof(struct geoCIDRv4Key) == 8);
QUARN_LAYOUT(QUARN_OFFSET(geoCIDRv4Key, Prefixlen) == 0);
QUARN_LAYOUT(QUARN_OFFSET(geoCIDRv4Key, Addr) == 4);

struct geoCIDRv6Key {
  __u32 Prefixlen;
  __u8 Addr[16];
};
QUARN_LAYOUT(sizeof(struct geoCIDRv6Key) == 20);
QUARN_LAYOUT(QUARN_OFFSET(geoCIDRv6Key, Prefixlen) == 0);
QUARN_LAYOUT(QUARN_OFFSET(geoCIDRv6Key, Addr) == 4);

/* Port in host order here, unlike ConnKey. */
struct PortPolicyKey {
  __u16 Port;
  __u8 Proto;
  __u8 Direction;
};
QUARN_LAYOUT(sizeof(struct PortPolicyKey) == 4);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyKey, Port) == 0);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyKey, Proto) == 2);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyKey, Direction) == 3);

struct PortPolicyVal {
  __u32 Action;
  __u32 Pad_;
  __u64 HitCount;
  __u64 AddedNs;
  __u64 ExpiresNs; /* 0: never */
};
QUARN_LAYOUT(sizeof(struct PortPolicyVal) == 32);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyVal, Action) == 0);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyVal, Pad_) == 4);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyVal, HitCount) == 8);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyVal, AddedNs) == 16);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyVal, ExpiresNs) == 24);

struct PortPolicyConfig {
  __u32 Enabled;
  __u32 DefaultIngress; /* 0 allow, 1 deny */
  __u32 DefaultEgress;
  __u32 Pad;
};
QUARN_LAYOUT(sizeof(struct PortPolicyConfig) == 16);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyConfig, Enabled) == 0);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyConfig, DefaultIngress) == 4);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyConfig, DefaultEgress) == 8);
QUARN_LAYOUT(QUARN_OFFSET(PortPolicyConfig, Pad) == 12);

/* Per-CPU counters; the manager sums them over all CPUs. */
struct MetricsVal {
  __u64 RxPackets;
  __u64 RxBytes;
  __u64 TxPackets;
  __u64 TxBytes;
  __u64 DroppedPackets;
  __u64 DroppedBytes;
  __u64 RatelimitedPackets;
  __u64 SynfloodDrops;
  __u64 BlocklistDrops;
  __u64 AllowlistPasses;
  __u64 GeoblockDrops;
  __u64 ConntrackEntries;
  __u64 PortScanDrops;
  __u64 PortPolicyDrops;
  __u64 EgressIPDrops;
};
QUARN_LAYOUT(sizeof(struct MetricsVal) == 120);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, RxPackets) == 0);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, RxBytes) == 8);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, TxPackets) == 16);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, TxBytes) == 24);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, DroppedPackets) == 32);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, DroppedBytes) == 40);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, RatelimitedPackets) == 48);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, SynfloodDrops) == 56);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, BlocklistDrops) == 64);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, AllowlistPasses) == 72);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, GeoblockDrops) == 80);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, ConntrackEntries) == 88);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, PortScanDrops) == 96);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, PortPolicyDrops) == 104);
QUARN_LAYOUT(QUARN_OFFSET(MetricsVal, EgressIPDrops) == 112);

/* One perf sample of quarn_events; ports in network order. */
struct PerfEventData {
  __u64 TimestampNs;
  struct IPKey Src;
  struct IPKey Dst;
  __u16 SrcPort;
  __u16 DstPort;
  __u8 Proto;
  __u8 Action;
  __u8 Reason;
  __u8 TCPFlags;
  __u32 PktLen;
  __u32 RuleID; /* 0: none */
};
QUARN_LAYOUT(sizeof(struct PerfEventData) == 64);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, TimestampNs) == 0);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, Src) == 8);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, Dst) == 28);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, SrcPort) == 48);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, DstPort) == 50);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, Proto) == 52);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, Action) == 53);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, Reason) == 54);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, TCPFlags) == 55);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, PktLen) == 56);
QUARN_LAYOUT(QUARN_OFFSET(PerfEventData, RuleID) == 60);

#undef QUARN_OFFSET
#undef QUARN_LAYOUT

#ifdef __cplusplus
}  // namespace quarn::ebpf
#endif

#endif
