/* Ingress packet filter, attached with XDP. Order of checks, first decision wins:
 *   allowlist (pass) > blocklist > blocked country (GeoIP entry or prefix) > payload size >
 *   ingress port policy > port scan > SYN flood > packet and byte rate,
 * then the packet is recorded in the connection table. In monitor mode every drop becomes a
 * pass logged with action "log". Events: drops and logs when LogBlocked is set (explicit "log"
 * actions always), allowlist, conntrack and port-policy passes when LogAllowed is set.
 * Port policies apply to TCP and UDP only; a packet answering a flow this host opened passes
 * the default-deny (reason conntrack). Anomalous TCP flags and bandwidth are counted on TC
 * ingress; the egress blocklist and egress port policies act on TC egress. */
#define QUARN_XDP_OBJECT
#include "firewall_packet.h"

/* the perf output helper is offered to GPL programs only */
char LICENSE[] SEC("license") = "GPL";

struct verdict_ctx {
  struct xdp_md *ctx;
  struct packet *p;
  struct GlobalConfig *cfg;
  struct MetricsVal *m;
};

/* A drop in enforce mode, a logged pass in monitor mode. */
static __always_inline int deny(struct verdict_ctx *v, __u8 action, __u8 reason, __u32 rule, __u64 *counter) {
  int monitor = v->cfg->Mode == 1;
  if (v->cfg->LogBlocked) emit_event(v->ctx, v->p, monitor ? QUARN_ACTION_LOG : action, reason, rule);
  if (monitor) return XDP_PASS;
  if (v->m) {
    v->m->DroppedPackets++;
    v->m->DroppedBytes += v->p->len;
  }
  if (counter) (*counter)++;
  return XDP_DROP;
}

static __always_inline int country_blocked(const struct packet *p) {
  struct GeoVal *g = bpf_map_lookup_elem(&quarn_geoip, &p->src);
  if (g) {
    __u16 code = g->CountryCode;
    struct GeoCountryVal *c = bpf_map_lookup_elem(&quarn_geo_blocked, &code);
    if (c && c->Blocked == 1) return 1;
  }
  if (p->src.Family == QUARN_FAMILY_V4) {
    struct geoCIDRv4Key k = {.Prefixlen = 32};
    __builtin_memcpy(k.Addr, p->src.Addr, 4);
    return bpf_map_lookup_elem(&quarn_geo_cidr4, &k) != 0;
  }
  struct geoCIDRv6Key k6 = {.Prefixlen = 128};
  __builtin_memcpy(k6.Addr, p->src.Addr, 16);
  return bpf_map_lookup_elem(&quarn_geo_cidr6, &k6) != 0;
}

/* Counts distinct destination ports (folded modulo 1,024) per source within the window. */
static __always_inline int port_scan_exceeded(const struct packet *p, const struct PortScanConfig *cfg, __u64 now) {
  __u64 window = cfg->WindowNs ? cfg->WindowNs : 1000000000ULL;
  struct portscan_state *s = bpf_map_lookup_elem(&quarn_portscan, &p->src);
  if (!s || now - s->window_start_ns > window) {
    struct portscan_state fresh = {};
    fresh.window_start_ns = now;
    bpf_map_update_elem(&quarn_portscan, &p->src, &fresh, BPF_ANY);
    s = bpf_map_lookup_elem(&quarn_portscan, &p->src);
    if (!s) return 0;
  }
  __u32 bit = bpf_ntohs(p->dport) & 1023;
  __u32 word = (bit >> 6) & (QUARN_PORTSCAN_BITMAP_WORDS - 1);
  __u64 mask = 1ULL << (bit & 63);
  if (!(s->seen[word] & mask)) {
    s->seen[word] |= mask;
    s->unique_ports++;
  }
  return s->unique_ports > cfg->MaxUniquePorts;
}

static __always_inline __u64 per_window(__u32 per_second, __u64 window_ns) {
  return (__u64)per_second * (window_ns / 1000000ULL) / 1000ULL;
}

static __always_inline int syn_flood(const struct packet *p, const struct RateConfig *rc, __u64 now) {
  __u64 window = rc->WindowNs ? rc->WindowNs : 1000000000ULL;
  struct syn_state *s = bpf_map_lookup_elem(&quarn_syn_state, &p->src);
  if (!s || now - s->window_start_ns > window) {
    struct syn_state fresh = {.window_start_ns = now, .syns = 1};
    bpf_map_update_elem(&quarn_syn_state, &p->src, &fresh, BPF_ANY);
    return 0;
  }
  __sync_fetch_and_add(&s->syns, 1);
  return rc->MaxSynPPS && s->syns > per_window(rc->MaxSynPPS, window) + rc->BurstSyn;
}

/* 0 within limits, else the reason code. */
static __always_inline __u8 rate_exceeded(const struct packet *p, const struct RateConfig *rc, __u64 now) {
  __u64 window = rc->WindowNs ? rc->WindowNs : 1000000000ULL;
  struct rate_state *s = bpf_map_lookup_elem(&quarn_rate_state, &p->src);
  if (!s || now - s->window_start_ns > window) {
    struct rate_state fresh = {.window_start_ns = now, .packets = 1, .bytes = p->len};
    bpf_map_update_elem(&quarn_rate_state, &p->src, &fresh, BPF_ANY);
    return 0;
  }
  __sync_fetch_and_add(&s->packets, 1);
  __sync_fetch_and_add(&s->bytes, p->len);
  if (rc->MaxPPS && s->packets > per_window(rc->MaxPPS, window) + rc->BurstPPS) return QUARN_REASON_RATELIMIT_PPS;
  if (rc->MaxBPS && s->bytes > per_window(rc->MaxBPS, window)) return QUARN_REASON_RATELIMIT_BPS;
  return 0;
}

SEC("xdp")
int quarn_xdp_firewall(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  struct packet p = {};
  struct MetricsVal *m = metrics();
  if (m) {
    m->RxPackets++;
    m->RxBytes += data_end - data;
  }
  if (parse_packet(data, data_end, &p) < 0) return XDP_PASS;

  struct GlobalConfig *cfg = global_config();
  if (!cfg || !cfg->Enabled) return XDP_PASS;
  struct verdict_ctx v = {.ctx = ctx, .p = &p, .cfg = cfg, .m = m};
  __u64 now = bpf_ktime_get_ns();

  struct IPListVal *hit = list_match(&quarn_allowlist, &p.src, now);
  if (hit) {
    __sync_fetch_and_add(&hit->HitCount, 1);
    if (m) m->AllowlistPasses++;
    if (cfg->LogAllowed) emit_event(ctx, &p, QUARN_ACTION_ALLOW, QUARN_REASON_ALLOWLIST, 0);
    return XDP_PASS;
  }

  hit = list_match(&quarn_blocklist, &p.src, now);
  if (hit) {
    __sync_fetch_and_add(&hit->HitCount, 1);
    return deny(&v, QUARN_ACTION_DROP, QUARN_REASON_BLOCKLIST, 0, m ? &m->BlocklistDrops : 0);
  }

  if (cfg->EnableGeoblock && country_blocked(&p))
    return deny(&v, QUARN_ACTION_DROP, QUARN_REASON_GEOBLOCK, 0, m ? &m->GeoblockDrops : 0);

  if (cfg->MaxPayloadBytes && p.has_ports && p.payload_len > cfg->MaxPayloadBytes)
    return deny(&v, QUARN_ACTION_DROP, QUARN_REASON_PAYLOAD_SIZE, 0, 0);

  __u32 rule = 0;
  if (port_policy_denies(ctx, &p, cfg, QUARN_DIR_INGRESS, now, &rule))
    return deny(&v, QUARN_ACTION_DROP, QUARN_REASON_PORT_POLICY, rule, m ? &m->PortPolicyDrops : 0);

  __u32 zero = 0;
  int syn = p.proto == IPPROTO_TCP && (p.tcp_flags & (QUARN_TCP_SYN_BIT | QUARN_TCP_ACK_BIT)) == QUARN_TCP_SYN_BIT;
  int opening = syn || p.proto == IPPROTO_UDP;
  struct PortScanConfig *psc = bpf_map_lookup_elem(&quarn_portscan_config, &zero);
  if (psc && psc->MaxUniquePorts && p.has_ports && opening && port_scan_exceeded(&p, psc, now)) {
    if (psc->Action == QUARN_CFG_ACTION_DROP)
      return deny(&v, QUARN_ACTION_DROP, QUARN_REASON_PORT_SCAN, 0, m ? &m->PortScanDrops : 0);
    emit_event(ctx, &p, QUARN_ACTION_LOG, QUARN_REASON_PORT_SCAN, 0);
  }

  struct RateConfig *rc = bpf_map_lookup_elem(&quarn_rate_config, &zero);
  if (rc && cfg->EnableSynflood && syn && syn_flood(&p, rc, now)) {
    if (rc->Action == QUARN_CFG_ACTION_DROP)
      return deny(&v, QUARN_ACTION_RATELIMIT, QUARN_REASON_SYNFLOOD, 0, m ? &m->SynfloodDrops : 0);
    emit_event(ctx, &p, QUARN_ACTION_LOG, QUARN_REASON_SYNFLOOD, 0);
  }
  if (rc && cfg->EnableRatelimit) {
    __u8 reason = rate_exceeded(&p, rc, now);
    if (reason) {
      if (rc->Action == QUARN_CFG_ACTION_DROP)
        return deny(&v, QUARN_ACTION_RATELIMIT, reason, 0, m ? &m->RatelimitedPackets : 0);
      emit_event(ctx, &p, QUARN_ACTION_LOG, reason, 0);
    }
  }

  if (cfg->EnableConntrack) conntrack_update(&p, m, now);
  return XDP_PASS;
}
