/* The maps of the packet firewall, declared once so the XDP and TC objects agree on the seven
 * maps they share. Include with QUARN_XDP_OBJECT or QUARN_TC_OBJECT defined. The agent loads
 * the XDP object first and hands its shared maps to the TC object in place of the TC object's
 * own; the XDP object's maps marked QUARN_PIN are pinned by name under the agent's pin
 * directory. The TC object pins nothing: the shared maps arrive already pinned, and libbpf
 * would pin anything else under /sys/fs/bpf itself.
 *
 * Test objects leave maps out with QUARN_OMIT_<map name>. */
#ifndef QUARN_FIREWALL_MAPS_H
#define QUARN_FIREWALL_MAPS_H

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "firewall_records.h"

#if defined(QUARN_XDP_OBJECT)
#define QUARN_PIN __uint(pinning, LIBBPF_PIN_BY_NAME);
#elif defined(QUARN_TC_OBJECT)
#define QUARN_PIN
#else
#error "define QUARN_XDP_OBJECT or QUARN_TC_OBJECT"
#endif

/* Kernel state of the programs alone; the agent never reads it. */
struct rate_state {
  __u64 window_start_ns;
  __u64 packets;
  __u64 bytes;
};

struct syn_state {
  __u64 window_start_ns;
  __u64 syns;
};

#define QUARN_PORTSCAN_BITMAP_WORDS 16 /* 1,024 bits: destination ports folded modulo 1,024 */
struct portscan_state {
  __u64 window_start_ns;
  __u32 unique_ports;
  __u32 pad;
  __u64 seen[QUARN_PORTSCAN_BITMAP_WORDS];
};

/* ---- shared by both objects ---- */

#ifndef QUARN_OMIT_quarn_config
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct GlobalConfig);
  QUARN_PIN
} quarn_config SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_conntrack
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, QUARN_MAX_CONNTRACK);
  __type(key, struct ConnKey);
  __type(value, struct ConnVal);
  QUARN_PIN
} quarn_conntrack SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_events
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
} quarn_events SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_metrics
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct MetricsVal);
  QUARN_PIN
} quarn_metrics SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_port_policy
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_PORT_POLICY);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct PortPolicyKey);
  __type(value, struct PortPolicyVal);
  QUARN_PIN
} quarn_port_policy SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_port_policy_config
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct PortPolicyConfig);
  QUARN_PIN
} quarn_port_policy_config SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_egress_blocklist
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_EGRESS_BLOCKLIST);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
  QUARN_PIN
} quarn_egress_blocklist SEC(".maps");
#endif

/* ---- the XDP object's own ---- */
#ifdef QUARN_XDP_OBJECT

#ifndef QUARN_OMIT_quarn_blocklist
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_BLOCKLIST);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
  QUARN_PIN
} quarn_blocklist SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_allowlist
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_ALLOWLIST);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct IPKey);
  __type(value, struct IPListVal);
  QUARN_PIN
} quarn_allowlist SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_rate_config
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct RateConfig);
  QUARN_PIN
} quarn_rate_config SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_rate_state
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, QUARN_MAX_RATE_STATE);
  __type(key, struct IPKey);
  __type(value, struct rate_state);
} quarn_rate_state SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_syn_state
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, QUARN_MAX_SYN_STATE);
  __type(key, struct IPKey);
  __type(value, struct syn_state);
} quarn_syn_state SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_geoip
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_GEOIP);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct IPKey);
  __type(value, struct GeoVal);
  QUARN_PIN
} quarn_geoip SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_geo_blocked
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, QUARN_MAX_GEO_BLOCKED);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u16);
  __type(value, struct GeoCountryVal);
  QUARN_PIN
} quarn_geo_blocked SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_geo_cidr4
struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, QUARN_MAX_GEO_CIDR4);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct geoCIDRv4Key);
  __type(value, __u8);
  QUARN_PIN
} quarn_geo_cidr4 SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_geo_cidr6
struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, QUARN_MAX_GEO_CIDR6);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct geoCIDRv6Key);
  __type(value, __u8);
  QUARN_PIN
} quarn_geo_cidr6 SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_portscan
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, QUARN_MAX_PORTSCAN_STATE);
  __type(key, struct IPKey);
  __type(value, struct portscan_state);
} quarn_portscan SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_portscan_config
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct PortScanConfig);
  QUARN_PIN
} quarn_portscan_config SEC(".maps");
#endif

#endif /* QUARN_XDP_OBJECT */

/* ---- the TC object's own, never pinned ---- */
#ifdef QUARN_TC_OBJECT

#ifndef QUARN_OMIT_quarn_bandwidth
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, QUARN_MAX_BANDWIDTH);
  __type(key, struct IPKey);
  __type(value, struct BwState);
} quarn_bandwidth SEC(".maps");
#endif

#ifndef QUARN_OMIT_quarn_anomaly_config
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct AnomalyConfig);
} quarn_anomaly_config SEC(".maps");
#endif

#endif /* QUARN_TC_OBJECT */

#endif
