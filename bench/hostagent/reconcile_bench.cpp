// Reconciling a desired blocklist of one /16 entry into the kernel firewall: the current list
// read and removed, the block expanded and written in batches. Also the expansion alone, and the
// same /16 written one address at a time for comparison.
//
// The kernel cases need root; run as: build/bench/hostagent/bench_hostagent
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/hostagent/desired_state.h"
#include "common/log.h"
#include "ebpf/manager.h"
#include "ebpf/started_firewall.h"

namespace {

using quarn::bench::world;

std::unique_ptr<quarn::ebpf::Manager> startedManager(benchmark::State& state) {
  return quarn::bench::startedManager(state, "quarn-bench-reconcile");
}

void BM_ExpandSlash16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quarn::agent::expandIPStr("10.20.0.0/16"));
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_ExpandSlash16)->Unit(benchmark::kMillisecond);

// Each round replaces the previous round's /16 by the same /16: remove 65,536, add 65,536.
void BM_ReconcileSlash16(benchmark::State& state) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  std::string bundle = nlohmann::json{{"ebpf_state", {{"blocklist", {{{"ip", "10.20.0.0/16"}}}}}}}.dump();
  quarn::agent::reconcileTargets t{mgr.get(), nullptr, nullptr};
  quarn::log::SetSink([](std::string_view) {});
  quarn::agent::applyEBPFBundle(t, bundle);
  for (auto _ : state) quarn::agent::applyEBPFBundle(t, bundle);
  quarn::log::SetSink(nullptr);
  state.SetItemsProcessed(state.iterations() * 65536);
  mgr->Stop();
}
BENCHMARK(BM_ReconcileSlash16)->Unit(benchmark::kMillisecond)->Iterations(5);

// The /16 written address by address, as the list API does, into an emptied list.
void BM_AddSlash16OneByOne(benchmark::State& state) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  auto addrs = quarn::agent::expandIPStr("10.20.0.0/16");
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& a : addrs) (void)mgr->RemoveFromBlocklist(a);
    state.ResumeTiming();
    for (const auto& a : addrs) (void)mgr->AddToBlocklist(a, {});
  }
  state.SetItemsProcessed(state.iterations() * 65536);
  mgr->Stop();
}
BENCHMARK(BM_AddSlash16OneByOne)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same /16 in batch writes, as reconciliation adds it.
void BM_AddSlash16Batched(benchmark::State& state) {
  if (!world(state)) return;
  auto mgr = startedManager(state);
  if (!mgr) return;
  auto addrs = quarn::agent::expandIPStr("10.20.0.0/16");
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& a : addrs) (void)mgr->RemoveFromBlocklist(a);
    state.ResumeTiming();
    benchmark::DoNotOptimize(mgr->AddManyToBlocklist(addrs, {}));
  }
  state.SetItemsProcessed(state.iterations() * 65536);
  mgr->Stop();
}
BENCHMARK(BM_AddSlash16Batched)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
