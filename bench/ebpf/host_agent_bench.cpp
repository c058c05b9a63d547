// The host agent's services on the firewall: host facts per telemetry call, an enrichment pass
// over addresses already taken up, a country bulk load into the prefix tries (batched against
// one write per prefix), and firewall API answers.
//
// The kernel cases need root; run as: build/bench/ebpf/bench_ebpf_host_agent
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ebpf/firewall_http_handler.h"
#include "ebpf/geoip_enricher.h"
#include "ebpf/host_info.h"
#include "ebpf/manager.h"
#include "ebpf/started_firewall.h"
#include "ebpf/veth_world.h"

namespace {

using quarn::bench::world;

std::unique_ptr<quarn::ebpf::Manager> startedManager(benchmark::State& state) {
  return quarn::bench::startedManager(state, "quarn-bench-host-agent");
}

// What every telemetry collection reads: meminfo, loadavg, statfs of "/" and the interfaces.
void BM_CollectHostInfo(benchmark::State& state) {
  quarn::ebpf::CollectHostInfo("ebpf");  // the once-values
  for (auto _ : state) benchmark::DoNotOptimize(quarn::ebpf::CollectHostInfo("ebpf"));
}
BENCHMARK(BM_CollectHostInfo);

class FixedLookup : public quarn::domain::GeoLookup {
 public:
  quarn::Result<std::string> Country(std::string_view) override { return std::string(); }
};

// A pass over 2,000 connections whose addresses are all known: set look-ups only.
void BM_EnrichKnownAddresses(benchmark::State& state) {
  quarn::ebpf::ManagerConfig c;
  c.Interface = "lo";
  auto mgr = quarn::ebpf::NewManager(c, [](std::string_view) {});
  FixedLookup lookup;
  quarn::ebpf::GeoIPEnricher e(mgr.get(), &lookup, {.Interval = std::chrono::seconds(10), .SeenLimit = 65536, .Log = {}});
  std::vector<std::string> addresses;
  for (uint32_t i = 0; i < 2000; ++i) addresses.push_back(quarn::common::IPAddress::FromV4(0xc6336400 + i).ToString());
  for (const auto& a : addresses) e.EnrichIP(a);
  for (auto _ : state) {
    for (const auto& a : addresses) e.EnrichIP(a);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
}
BENCHMARK(BM_EnrichKnownAddresses);

std::vector<quarn::common::IPNetwork> prefixes(size_t n) {
  std::vector<quarn::common::IPNetwork> out;
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back({quarn::common::IPAddress::FromV4(0x0b000000 + (i << 8)), 24});
  }
  return out;
}

// One country's worth of prefixes into the IPv4 trie, cleared between rounds.
void BM_GeoPrefixes(benchmark::State& state, bool batched) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  auto nets = prefixes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (batched) {
      auto done = mgr->LoadGeoCIDRs(nets);
      if (done.Written != nets.size()) state.SkipWithError("batch write refused prefixes");
    } else {
      for (const auto& n : nets) benchmark::DoNotOptimize(mgr->LoadGeoCIDR(n));
    }
    state.PauseTiming();
    mgr->ClearGeoCIDRs();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  mgr->Stop();
}
BENCHMARK_CAPTURE(BM_GeoPrefixes, batched, true)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GeoPrefixes, one_by_one, false)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Emptying the tries after a load of that many prefixes.
void BM_ClearGeoPrefixes(benchmark::State& state) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  auto nets = prefixes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    mgr->LoadGeoCIDRs(nets);
    state.ResumeTiming();
    mgr->ClearGeoCIDRs();
  }
  mgr->Stop();
}
BENCHMARK(BM_ClearGeoPrefixes)->Arg(100000)->Unit(benchmark::kMillisecond);

// GET /api/ebpf/blocklist with 1,000 entries: the kernel walk and the JSON answer.
void BM_ListBlocklistAnswer(benchmark::State& state) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  for (uint32_t i = 0; i < 1000; ++i) {
    (void)mgr->AddToBlocklist(quarn::common::IPAddress::FromV4(0xc6336400 + i).ToString(), {});
  }
  quarn::ebpf::FirewallHTTPHandler h(mgr.get());
  quarn::net::HttpRequest req;
  req.method = "GET";
  req.target = "/api/ebpf/blocklist";
  for (auto _ : state) {
    quarn::net::HttpResponse resp;
    h.Handle(req, resp);
    benchmark::DoNotOptimize(resp.body);
  }
  mgr->Stop();
}
BENCHMARK(BM_ListBlocklistAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
