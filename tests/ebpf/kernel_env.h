#pragma once
// The kernel firewall suites run in the private network of veth_world.h, built before any
// test runs; plus bpftool's view of the maps.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ebpf/veth_world.h"
#include "support/test_support.h"

namespace quarn::ebpf::testing {

struct KernelEnv : VethWorld {
  static bool Ready();
  static const std::string& Why();
  // A directory name under /sys/fs/bpf unique to this process and call.
  static std::string NewPinPath();
  // TCX hooks came with Linux 6.6; older kernels refuse them and the manager only warns.
  static bool HasTCX();
};

// bpftool's JSON answer (null when it failed).
nlohmann::json Bpftool(const std::string& args);

// The entries of a map as raw bytes, from `bpftool map dump`.
struct DumpEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};
std::vector<DumpEntry> DumpMap(const std::string& selector);  // "pinned <path>" or "id <n>"

// Map id of a pinned map; 0 when absent.
int MapID(const std::string& pinPath);

}  // namespace quarn::ebpf::testing

// Checks of the TC programs skip on kernels without TCX, in CI too: there the manager's
// warning is the expected outcome.
#define QUARN_REQUIRE_TCX()                                                                           \
  do {                                                                                                \
    if (!::quarn::ebpf::testing::KernelEnv::HasTCX())                                                 \
      GTEST_SKIP() << "TCX needs Linux 6.6 or later: this kernel refuses it and the manager warns"; \
  } while (0)

// Skips (on a developer's machine) or fails (in CI) without root and BPF.
#define QUARN_REQUIRE_KERNEL() \
  QUARN_REQUIRE_PEER(::quarn::ebpf::testing::KernelEnv::Ready(), ::quarn::ebpf::testing::KernelEnv::Why())
