#pragma once
// Facts about the machine the agent runs on, sent with telemetry and heartbeats. The costly ones
// (files under /etc and /sys, systemd-detect-virt) are read once per process; memory, load, the
// root disk and the primary address anew at every call. Every reader falls back to an empty or
// zero value, so host facts never fail as a whole.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/ip.h"

namespace quarn::ebpf {

struct HostInfo {
  std::string Hostname{};
  std::string OS{};
  std::string OSVersion{};
  std::string KernelName{};
  std::string KernelRelease{};
  std::string Arch{};
  int CPUCount = 0;
  std::string CPUModel{};
  double CPUMHz = 0;
  uint64_t MemoryTotalBytes = 0;
  uint64_t MemoryUsedBytes = 0;
  uint64_t MemoryFreeBytes = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  int64_t UptimeSeconds = 0;
  int64_t BootTime = 0;
  std::string AgentVersion{};
  std::string AgentKind{};
  std::string Distro{};
  std::string DistroLike{};
  std::string VirtType{};
  std::string Timezone{};
  uint64_t DiskTotalBytes = 0;
  uint64_t DiskFreeBytes = 0;
  std::string PrimaryIP{};
  std::string PrimaryInterface{};
  std::string SELinuxMode{};
  std::string AppArmor{};
  std::string BPFLSM{};
  std::string ContainerRuntime{};
};

// Keys in their fixed order; the optional ones are left out when empty or zero.
nlohmann::ordered_json ToJSON(const HostInfo& h);

// One network interface as the system lists it, addresses in its order.
struct NetInterface {
  std::string Name{};
  bool Up = false;
  bool Loopback = false;
  std::vector<common::IPAddress> Addresses{};
};

struct UnameFacts {
  std::string SystemName{};
  std::string Release{};
};

// Where the readers look; tests hand in a fake tree and stand-ins for the system calls.
struct HostFactsOptions {
  std::string Root = "/";  // "/proc", "/sys", "/etc" and the runtime sockets below it
  // Looked up on PATH unless it holds a "/".
  std::string DetectVirtCommand = "systemd-detect-virt";
  std::function<std::optional<UnameFacts>()> Uname{};           // uname(2) when empty
  std::function<std::vector<NetInterface>()> Interfaces{};      // getifaddrs(3) when empty
  Clock Now{};                                                  // the system clock when empty
  std::string AgentVersion{};                                   // the build's version when empty
};

class HostFacts {
 public:
  explicit HostFacts(HostFactsOptions options = {});
  // The once-values are read at the first call; concurrent first callers wait for that one read.
  HostInfo Collect(std::string_view agentKind);

 private:
  void collectOnce();

  HostFactsOptions options_;
  std::once_flag once_;
  HostInfo fixed_;
};

// The process-wide collection over the real system.
HostInfo CollectHostInfo(std::string_view agentKind);

// The agent's version text: set at build time, "dev" otherwise.
std::string AgentVersion();

// The system's interfaces from getifaddrs, in its order.
std::vector<NetInterface> SystemInterfaces();
// The first IPv4 (or IPv4-mapped) non-loopback address of the first up, non-loopback interface
// that has one; both empty when none.
std::pair<std::string, std::string> readPrimaryIP(const std::vector<NetInterface>& interfaces);

}  // namespace quarn::ebpf
