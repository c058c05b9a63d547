// The packet firewall under a UDP flood that trafgen sends from the peer namespace of a veth
// pair: packets per second dropped by an XDP blocklist entry against an nftables drop rule
// on the same veth (and the rate the veth delivers with no filter), and perf events per
// second the manager reads at given packet rates, with the samples the kernel lost.
//
// Needs root; run as: build/bench/ebpf/bench_ebpf (one flood of kFloodSeconds per case).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ebpf/manager.h"
#include "ebpf/veth_world.h"

namespace {

using quarn::ebpf::testing::VethWorld;
using namespace std::chrono_literals;

constexpr int kFloodSeconds = 3;

// Builds the private network once, from the benchmark thread before it starts any other.
bool world(benchmark::State& state) {
  static std::string why;
  static bool ready = VethWorld::Build(why);
  if (!ready) state.SkipWithError(("kernel firewall bench: " + why).c_str());
  return ready;
}

// 60-byte UDP frames from the peer to port 9 here, in a file removed at exit.
const std::string& trafgenConfig() {
  static const struct File {
    std::string path = "/tmp/quarn-bench-ebpf-" + std::to_string(::getpid()) + ".cfg";
    File() {
      std::ofstream(path) << "{ eth(da=" << VethWorld::LocalMAC()
                          << ", type=0x0800), ipv4(saddr=192.0.2.2, daddr=192.0.2.1), udp(sp=4000, dp=9), fill(0, 18) }\n";
    }
    ~File() { ::unlink(path.c_str()); }
  } file;
  return file.path;
}

struct Flood {
  uint64_t sent = 0;
  double seconds = 0;
};

// trafgen on one CPU for kFloodSeconds; rate 0: as fast as it goes.
Flood flood(int64_t ratePPS) {
  std::string cmd = "timeout -s INT " + std::to_string(kFloodSeconds) + " trafgen --dev " +
                    VethWorld::PeerInterface + " --conf " + trafgenConfig() + " --cpus 1 --no-sock-mem --notouch-irq";
  if (ratePPS > 0) cmd += " -b " + std::to_string(ratePPS) + "pps";
  auto start = std::chrono::steady_clock::now();
  auto out = VethWorld::InPeer(cmd).output;
  Flood f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) packets outgoing)"))) f.sent = std::stoull(m[1]);
  if (f.sent == 0) std::fprintf(stderr, "trafgen sent nothing: %s\n", out.c_str());
  return f;
}

uint64_t ifRxPackets() {
  std::ifstream in("/proc/net/dev");  // this process's network namespace
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find(VethWorld::Interface) == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  return 0;
}

quarn::ebpf::ManagerConfig managerConfig(quarn::ebpf::XDPAttachMode mode) {
  quarn::ebpf::ManagerConfig c;
  c.Interface = VethWorld::Interface;
  c.XDPObjectPath = QUARN_BENCH_XDP_OBJECT;
  c.TCObjectPath = QUARN_BENCH_TC_OBJECT;
  c.PinPath = "/sys/fs/bpf/quarn-bench-" + std::to_string(::getpid());
  c.XDPMode = mode;
  c.EventChanSize = 1 << 20;  // the bench reads every event through the live queue
  return c;
}

void report(benchmark::State& state, const Flood& f, uint64_t handled, const char* what) {
  state.SetIterationTime(f.seconds);
  state.counters["sent_pps"] = double(f.sent) / f.seconds;
  state.counters[what] = double(handled) / f.seconds;
  state.counters["share"] = f.sent ? double(handled) / double(f.sent) : 0;
}

// arg: 1 skb (generic) mode, 2 driver (native veth) mode
void BM_FloodDroppedByXDPBlocklist(benchmark::State& state) {
  if (!world(state)) return;
  quarn::ebpf::Manager m(managerConfig(static_cast<quarn::ebpf::XDPAttachMode>(state.range(0))), [](auto) {});
  if (auto ok = m.Start(); !ok) return state.SkipWithError(ok.error().message.c_str());
  (void)m.UpdateGlobalConfig({.Enabled = true});  // enforce, no events
  (void)m.AddToBlocklist(VethWorld::PeerV4, {});
  for (auto _ : state) {
    uint64_t before = m.ListBlocklist(0).Items.at(0).HitCount;
    Flood f = flood(0);
    report(state, f, m.ListBlocklist(0).Items.at(0).HitCount - before, "dropped_pps");
  }
}
BENCHMARK(BM_FloodDroppedByXDPBlocklist)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

uint64_t nftDropped() {
  auto out = quarn::testing::RunCommand("nft list chain netdev quarnbench ingress 2>&1").output;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(counter packets (\d+))"))) return std::stoull(m[1]);
  return 0;
}

void BM_FloodDroppedByNftables(benchmark::State& state) {
  if (!world(state)) return;
  std::string setup = std::string("nft add table netdev quarnbench && ") +
                      "nft add chain netdev quarnbench ingress '{ type filter hook ingress device " +
                      VethWorld::Interface + " priority -500; }' && " +
                      "nft add rule netdev quarnbench ingress ip saddr 192.0.2.2 counter drop";
  if (quarn::testing::RunCommand(setup + " 2>&1").status != 0) return state.SkipWithError("nft rule refused");
  for (auto _ : state) {
    uint64_t before = nftDropped();
    Flood f = flood(0);
    report(state, f, nftDropped() - before, "dropped_pps");
  }
  quarn::testing::RunCommand("nft delete table netdev quarnbench");
}
BENCHMARK(BM_FloodDroppedByNftables)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The veth with nothing attached: what reaches the stack (UDP to a closed port).
void BM_FloodUnfiltered(benchmark::State& state) {
  if (!world(state)) return;
  for (auto _ : state) {
    uint64_t before = ifRxPackets();
    Flood f = flood(0);
    report(state, f, ifRxPackets() - before, "received_pps");
  }
}
BENCHMARK(BM_FloodUnfiltered)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Every packet dropped and logged (blocklisted source, drops logged): events read per second
// at a given packet rate (0: as fast as trafgen goes), and the samples the perf rings lost.
void BM_PerfEventsRead(benchmark::State& state) {
  if (!world(state)) return;
  std::atomic<uint64_t> lost{0};
  quarn::ebpf::Manager m(managerConfig(quarn::ebpf::XDPModeSKB), [&lost](std::string_view line) {
    std::smatch match;
    std::string l(line);
    if (std::regex_search(l, match, std::regex(R"(perf lost (\d+) samples)"))) lost += std::stoull(match[1]);
  });
  if (auto ok = m.Start(); !ok) return state.SkipWithError(ok.error().message.c_str());
  (void)m.UpdateGlobalConfig({.Enabled = true, .LogBlocked = true});
  (void)m.AddToBlocklist(VethWorld::PeerV4, {});
  std::atomic<bool> done{false};
  std::atomic<uint64_t> read{0};
  std::thread consumer([&] {
    while (!done) {
      if (m.NextEvent(50ms)) ++read;
    }
    while (m.NextEvent(0ms)) ++read;
  });
  for (auto _ : state) {
    uint64_t hitsBefore = m.ListBlocklist(0).Items.at(0).HitCount;
    uint64_t readBefore = read;
    Flood f = flood(state.range(0));
    uint64_t emitted = m.ListBlocklist(0).Items.at(0).HitCount - hitsBefore;
    // let the reader drain what is still in the rings
    for (uint64_t last = ~0ull; last != read.load();) {
      last = read;
      std::this_thread::sleep_for(200ms);
    }
    report(state, f, read - readBefore, "events_per_s");
    state.counters["events_emitted"] = double(emitted);
    state.counters["events_read"] = double(read - readBefore);
    state.counters["events_lost"] = double(lost.load());
  }
  done = true;
  consumer.join();
}
BENCHMARK(BM_PerfEventsRead)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(400'000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
