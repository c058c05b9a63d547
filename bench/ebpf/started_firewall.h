#pragma once
// A firewall manager started on the benchmarks' veth (root; the world is built once per process).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ebpf/manager.h"
#include "ebpf/veth_world.h"

namespace quarn::bench {

inline bool world(benchmark::State& state) {
  static std::string why;
  static bool ready = quarn::ebpf::testing::VethWorld::Build(why);
  if (!ready) state.SkipWithError(("veth world: " + why).c_str());
  return ready;
}

// pinTag names the pin directory, with the process id appended.
inline std::unique_ptr<quarn::ebpf::Manager> startedManager(benchmark::State& state, const std::string& pinTag) {
  quarn::ebpf::ManagerConfig c;
  c.Interface = quarn::ebpf::testing::VethWorld::Interface;
  c.XDPObjectPath = QUARN_BENCH_XDP_OBJECT;
  c.TCObjectPath = QUARN_BENCH_TC_OBJECT;
  c.PinPath = "/sys/fs/bpf/" + pinTag + "-" + std::to_string(::getpid());
  c.XDPMode = quarn::ebpf::XDPModeSKB;
  auto mgr = quarn::ebpf::NewManager(c, [](std::string_view) {});
  if (auto ok = mgr->Start(); !ok) {
    state.SkipWithError(("start: " + ok.error().message).c_str());
    return nullptr;
  }
  return mgr;
}

}  // namespace quarn::bench
