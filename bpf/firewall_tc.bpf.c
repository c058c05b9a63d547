/* Traffic-control half of the packet filter, attached to the TCX hooks behind XDP.
 * Ingress: anomalous TCP flag sets (XMAS, NULL, FIN without ACK: the stealth scans) are
 *   dropped or logged with reason port_scan and the rule 1 xmas, 2 null, 3 fin-only; every
 *   packet is counted in the bandwidth of its source address.
 * Egress: the egress blocklist (by destination), egress port policies and their default, the
 *   connection table (so replies pass the ingress default-deny), transmit counters and the
 *   bandwidth of the destination address.
 * The global switch and monitor mode apply as in the XDP program. */
#define QUARN_TC_OBJECT
#include <linux/pkt_cls.h>

#include "firewall_packet.h"

/* the perf output helper is offered to GPL programs only */
char LICENSE[] SEC("license") = "GPL";

#define QUARN_ANOMALY_XMAS 1
#define QUARN_ANOMALY_NULL 2
#define QUARN_ANOMALY_FIN_ONLY 3
#define QUARN_TCP_FLAG_MASK 0x3f

struct tc_verdict {
  struct __sk_buff *skb;
  struct packet *p;
  struct GlobalConfig *cfg;
  struct MetricsVal *m;
};

static __always_inline int deny(struct tc_verdict *v, __u8 reason, __u32 rule, __u64 *counter) {
  int monitor = v->cfg->Mode == 1;
  if (v->cfg->LogBlocked) emit_event(v->skb, v->p, monitor ? QUARN_ACTION_LOG : QUARN_ACTION_DROP, reason, rule);
  if (monitor) return TC_ACT_OK;
  if (v->m) {
    v->m->DroppedPackets++;
    v->m->DroppedBytes += v->p->len;
  }
  if (counter) (*counter)++;
  return TC_ACT_SHOT;
}

static __always_inline void count_bandwidth(const struct IPKey *addr, __u32 len, int egress, __u64 now) {
  struct BwState *bw = bpf_map_lookup_elem(&quarn_bandwidth, addr);
  if (!bw) {
    struct BwState fresh = {.WindowStartNs = now};
    bpf_map_update_elem(&quarn_bandwidth, addr, &fresh, BPF_NOEXIST);
    bw = bpf_map_lookup_elem(&quarn_bandwidth, addr);
    if (!bw) return;
  }
  if (egress) {
    __sync_fetch_and_add(&bw->EgressBytes, len);
    __sync_fetch_and_add(&bw->EgressPackets, 1);
  } else {
    __sync_fetch_and_add(&bw->IngressBytes, len);
    __sync_fetch_and_add(&bw->IngressPackets, 1);
  }
}

static __always_inline __u32 anomaly(__u8 flags, const struct AnomalyConfig *ac) {
  __u8 f = flags & QUARN_TCP_FLAG_MASK;
  __u8 xmas = QUARN_TCP_FIN_BIT | QUARN_TCP_PSH_BIT | QUARN_TCP_URG_BIT;
  if (ac->DetectXmas && (f & xmas) == xmas) return QUARN_ANOMALY_XMAS;
  if (ac->DetectNull && f == 0) return QUARN_ANOMALY_NULL;
  if (ac->DetectFinOnly && f == QUARN_TCP_FIN_BIT) return QUARN_ANOMALY_FIN_ONLY;
  return 0;
}

SEC("tc")
int quarn_tc_ingress(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct packet p = {};
  if (parse_packet(data, data_end, &p) < 0) return TC_ACT_OK;
  p.len = skb->len;
  struct GlobalConfig *cfg = global_config();
  if (!cfg || !cfg->Enabled) return TC_ACT_OK;
  __u64 now = bpf_ktime_get_ns();
  count_bandwidth(&p.src, skb->len, 0, now);

  __u32 zero = 0;
  struct AnomalyConfig *ac = bpf_map_lookup_elem(&quarn_anomaly_config, &zero);
  if (ac && p.proto == IPPROTO_TCP && p.has_ports) {
    __u32 kind = anomaly(p.tcp_flags, ac);
    if (kind) {
      struct MetricsVal *m = metrics();
      struct tc_verdict v = {.skb = skb, .p = &p, .cfg = cfg, .m = m};
      if (ac->Action == QUARN_CFG_ACTION_DROP) return deny(&v, QUARN_REASON_PORT_SCAN, kind, m ? &m->PortScanDrops : 0);
      emit_event(skb, &p, QUARN_ACTION_LOG, QUARN_REASON_PORT_SCAN, kind);
    }
  }
  return TC_ACT_OK;
}

SEC("tc")
int quarn_tc_egress(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct packet p = {};
  struct MetricsVal *m = metrics();
  if (m) {
    m->TxPackets++;
    m->TxBytes += skb->len;
  }
  if (parse_packet(data, data_end, &p) < 0) return TC_ACT_OK;
  p.len = skb->len;
  struct GlobalConfig *cfg = global_config();
  if (!cfg || !cfg->Enabled) return TC_ACT_OK;
  struct tc_verdict v = {.skb = skb, .p = &p, .cfg = cfg, .m = m};
  __u64 now = bpf_ktime_get_ns();

  struct IPListVal *hit = list_match(&quarn_egress_blocklist, &p.dst, now);
  if (hit) {
    __sync_fetch_and_add(&hit->HitCount, 1);
    return deny(&v, QUARN_REASON_EGRESS_IP, 0, m ? &m->EgressIPDrops : 0);
  }

  __u32 rule = 0;
  if (port_policy_denies(skb, &p, cfg, QUARN_DIR_EGRESS, now, &rule))
    return deny(&v, QUARN_REASON_PORT_POLICY, rule, m ? &m->PortPolicyDrops : 0);

  count_bandwidth(&p.dst, skb->len, 1, now);
  if (cfg->EnableConntrack) conntrack_update(&p, m, now);
  return TC_ACT_OK;
}
