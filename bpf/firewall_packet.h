/* Packet parsing and the helpers both firewall objects use: events, counters, list look-ups,
 * port policies and connection tracking. BPF side only; include after firewall_maps.h. */
#ifndef QUARN_FIREWALL_PACKET_H
#define QUARN_FIREWALL_PACKET_H

#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "firewall_maps.h"

#define QUARN_VLAN_HLEN 4

struct packet {
  struct IPKey src;
  struct IPKey dst;
  __u16 sport; /* network order */
  __u16 dport;
  __u8 proto;
  __u8 tcp_flags;
  __u8 has_ports; /* TCP or UDP header present */
  __u8 pad;
  __u32 len;         /* whole frame */
  __u32 payload_len; /* bytes after the TCP or UDP header */
};

static __always_inline void parse_l4(void *l4, void *data_end, struct packet *p, __u32 l4_len) {
  if (p->proto == IPPROTO_TCP) {
    struct tcphdr *tcp = l4;
    if ((void *)(tcp + 1) > data_end) return;
    __u32 hlen = tcp->doff * 4;
    p->sport = tcp->source;
    p->dport = tcp->dest;
    p->tcp_flags = ((__u8 *)tcp)[13];
    p->has_ports = 1;
    p->payload_len = l4_len > hlen ? l4_len - hlen : 0;
  } else if (p->proto == IPPROTO_UDP) {
    struct udphdr *udp = l4;
    if ((void *)(udp + 1) > data_end) return;
    p->sport = udp->source;
    p->dport = udp->dest;
    p->has_ports = 1;
    p->payload_len = l4_len > sizeof(*udp) ? l4_len - sizeof(*udp) : 0;
  }
}

/* Fills p from an Ethernet frame; -1 for anything that is not IPv4 or IPv6. */
static __always_inline int parse_packet(void *data, void *data_end, struct packet *p) {
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return -1;
  __u16 proto = eth->h_proto;
  void *l3 = eth + 1;
  if (proto == bpf_htons(ETH_P_8021Q) || proto == bpf_htons(ETH_P_8021AD)) {
    if (l3 + QUARN_VLAN_HLEN > data_end) return -1;
    proto = *(__u16 *)(l3 + 2);
    l3 += QUARN_VLAN_HLEN;
  }
  p->len = data_end - data;

  if (proto == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = l3;
    if ((void *)(ip + 1) > data_end) return -1;
    __u32 ihl = ip->ihl * 4;
    if (ihl < sizeof(*ip)) return -1;
    p->src.Family = QUARN_FAMILY_V4;
    p->dst.Family = QUARN_FAMILY_V4;
    __builtin_memcpy(p->src.Addr, &ip->saddr, 4);
    __builtin_memcpy(p->dst.Addr, &ip->daddr, 4);
    p->proto = ip->protocol;
    /* only the first fragment carries the transport header */
    if (ip->frag_off & bpf_htons(0x1fff)) return 0;
    __u32 total = bpf_ntohs(ip->tot_len);
    __u32 l4_len = total > ihl ? total - ihl : 0;
    if (ihl > 60) return 0;
    parse_l4(l3 + ihl, data_end, p, l4_len);
    return 0;
  }
  if (proto == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip6 = l3;
    if ((void *)(ip6 + 1) > data_end) return -1;
    p->src.Family = QUARN_FAMILY_V6;
    p->dst.Family = QUARN_FAMILY_V6;
    __builtin_memcpy(p->src.Addr, &ip6->saddr, 16);
    __builtin_memcpy(p->dst.Addr, &ip6->daddr, 16);
    p->proto = ip6->nexthdr; /* extension headers are not walked */
    parse_l4(ip6 + 1, data_end, p, bpf_ntohs(ip6->payload_len));
    return 0;
  }
  return -1;
}

static __always_inline struct MetricsVal *metrics(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&quarn_metrics, &zero);
}

static __always_inline struct GlobalConfig *global_config(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&quarn_config, &zero);
}

static __always_inline void emit_event(void *ctx, const struct packet *p, __u8 action, __u8 reason, __u32 rule) {
  struct PerfEventData ev = {};
  ev.TimestampNs = bpf_ktime_get_ns();
  __builtin_memcpy(&ev.Src, &p->src, sizeof(ev.Src));
  __builtin_memcpy(&ev.Dst, &p->dst, sizeof(ev.Dst));
  ev.SrcPort = p->sport;
  ev.DstPort = p->dport;
  ev.Proto = p->proto;
  ev.Action = action;
  ev.Reason = reason;
  ev.TCPFlags = p->tcp_flags;
  ev.PktLen = p->len;
  ev.RuleID = rule;
  bpf_perf_event_output(ctx, &quarn_events, BPF_F_CURRENT_CPU, &ev, sizeof(ev));
}

static __always_inline int live(__u64 expires_ns, __u64 now) { return expires_ns == 0 || now < expires_ns; }

/* The entry for the address, else the wildcard entry; expired entries count as absent. */
static __always_inline struct IPListVal *list_match(void *list, const struct IPKey *addr, __u64 now) {
  struct IPListVal *v = bpf_map_lookup_elem(list, addr);
  if (v && live(v->ExpiresNs, now)) return v;
  struct IPKey any = {.Family = QUARN_FAMILY_WILDCARD};
  v = bpf_map_lookup_elem(list, &any);
  if (v && live(v->ExpiresNs, now)) return v;
  return 0;
}

/* Most specific port policy first: exact protocol before "any", one direction before "both". */
static __always_inline struct PortPolicyVal *port_policy_match(__u16 port, __u8 proto, __u8 dir, __u64 now) {
  struct PortPolicyKey k = {.Port = port, .Proto = proto, .Direction = dir};
  struct PortPolicyVal *v = bpf_map_lookup_elem(&quarn_port_policy, &k);
  if (v && live(v->ExpiresNs, now)) return v;
  k.Direction = QUARN_DIR_BOTH;
  v = bpf_map_lookup_elem(&quarn_port_policy, &k);
  if (v && live(v->ExpiresNs, now)) return v;
  k.Proto = QUARN_PORT_PROTO_ANY;
  k.Direction = dir;
  v = bpf_map_lookup_elem(&quarn_port_policy, &k);
  if (v && live(v->ExpiresNs, now)) return v;
  k.Direction = QUARN_DIR_BOTH;
  v = bpf_map_lookup_elem(&quarn_port_policy, &k);
  if (v && live(v->ExpiresNs, now)) return v;
  return 0;
}

static __always_inline void conn_key(struct ConnKey *k, const struct packet *p, int reversed) {
  if (reversed) {
    __builtin_memcpy(&k->Src, &p->dst, sizeof(k->Src));
    __builtin_memcpy(&k->Dst, &p->src, sizeof(k->Dst));
    k->Sport = p->dport;
    k->Dport = p->sport;
  } else {
    __builtin_memcpy(&k->Src, &p->src, sizeof(k->Src));
    __builtin_memcpy(&k->Dst, &p->dst, sizeof(k->Dst));
    k->Sport = p->sport;
    k->Dport = p->dport;
  }
  k->Proto = p->proto;
}

/* A packet answering a flow that was seen the other way round. */
static __always_inline int is_reply(const struct packet *p) {
  struct ConnKey k = {};
  conn_key(&k, p, 1);
  return bpf_map_lookup_elem(&quarn_conntrack, &k) != 0;
}

/* What the port policies say of a TCP or UDP packet in one direction: 1 to deny it, with
 * *rule the matching port (0 for the default), else 0. Log and allow matches emit their
 * events here; a packet answering a tracked flow passes the default-deny. */
static __always_inline int port_policy_denies(void *ctx, const struct packet *p, const struct GlobalConfig *cfg,
                                              __u8 dir, __u64 now, __u32 *rule) {
  __u32 zero = 0;
  struct PortPolicyConfig *ppc = bpf_map_lookup_elem(&quarn_port_policy_config, &zero);
  if (!ppc || !ppc->Enabled || !p->has_ports) return 0;
  __u16 port = bpf_ntohs(p->dport);
  struct PortPolicyVal *pol = port_policy_match(port, p->proto, dir, now);
  if (pol) {
    __sync_fetch_and_add(&pol->HitCount, 1);
    if (pol->Action == QUARN_PORT_LOG) {
      emit_event(ctx, p, QUARN_ACTION_LOG, QUARN_REASON_PORT_POLICY, port);
    } else if (pol->Action != QUARN_PORT_ALLOW) {
      *rule = port;
      return 1;
    } else if (cfg->LogAllowed) {
      emit_event(ctx, p, QUARN_ACTION_ALLOW, QUARN_REASON_PORT_POLICY, port);
    }
    return 0;
  }
  __u32 fallback = dir == QUARN_DIR_EGRESS ? ppc->DefaultEgress : ppc->DefaultIngress;
  if (fallback != 1) return 0;
  if (!is_reply(p)) {
    *rule = 0;
    return 1;
  }
  if (cfg->LogAllowed) emit_event(ctx, p, QUARN_ACTION_ALLOW, QUARN_REASON_CONNTRACK, 0);
  return 0;
}

static __always_inline __u32 tcp_state(__u32 old, __u8 flags, int fresh) {
  if (flags & QUARN_TCP_RST_BIT) return QUARN_TCP_RST;
  if (flags & QUARN_TCP_FIN_BIT) return QUARN_TCP_FIN;
  if (fresh) return (flags & QUARN_TCP_SYN_BIT) && !(flags & QUARN_TCP_ACK_BIT) ? QUARN_TCP_NEW : QUARN_TCP_ESTABLISHED;
  if (old == QUARN_TCP_NEW && (flags & QUARN_TCP_ACK_BIT)) return QUARN_TCP_ESTABLISHED;
  return old;
}

/* Records the packet in its flow; counts new flows in ConntrackEntries. */
static __always_inline void conntrack_update(const struct packet *p, struct MetricsVal *m, __u64 now) {
  if (p->proto != IPPROTO_TCP && p->proto != IPPROTO_UDP && p->proto != IPPROTO_ICMP && p->proto != IPPROTO_ICMPV6)
    return;
  struct ConnKey k = {};
  conn_key(&k, p, 0);
  struct ConnVal *v = bpf_map_lookup_elem(&quarn_conntrack, &k);
  if (v) {
    v->LastSeenNs = now;
    __sync_fetch_and_add(&v->Packets, 1);
    __sync_fetch_and_add(&v->Bytes, p->len);
    if (p->proto == IPPROTO_TCP) {
      v->TCPState = tcp_state(v->TCPState, p->tcp_flags, 0);
      v->FlagsSeen |= p->tcp_flags;
    }
    return;
  }
  struct ConnVal fresh = {};
  fresh.FirstSeenNs = now;
  fresh.LastSeenNs = now;
  fresh.Packets = 1;
  fresh.Bytes = p->len;
  if (p->proto == IPPROTO_TCP) {
    fresh.TCPState = tcp_state(0, p->tcp_flags, 1);
    fresh.FlagsSeen = p->tcp_flags;
  }
  if (bpf_map_update_elem(&quarn_conntrack, &k, &fresh, BPF_NOEXIST) == 0 && m) m->ConntrackEntries++;
}

#endif
