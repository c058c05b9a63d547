#pragma once
// The private network of the kernel firewall tests and benchmarks. The calling process, while
// still single-threaded, moves into mount and network namespaces of its own (a fresh bpffs on
// /sys/fs/bpf, so pins never meet another suite's) and builds a veth pair: "qfw0" here,
// "qfw1" in a second network namespace held by a child process that dies with it.
#include <string>

#include "support/test_support.h"

namespace quarn::ebpf::testing {

struct VethWorld {
  static constexpr const char* Interface = "qfw0";
  static constexpr const char* PeerInterface = "qfw1";
  static constexpr const char* LocalV4 = "192.0.2.1";
  static constexpr const char* PeerV4 = "192.0.2.2";
  static constexpr const char* LocalV6 = "2001:db8::1";
  static constexpr const char* PeerV6 = "2001:db8::2";

  // False with the reason when it cannot be built (no root, no namespaces, no bpffs).
  static bool Build(std::string& why);
  static void Destroy();
  // Runs a shell command inside the peer's network namespace, output and errors merged.
  static quarn::testing::CommandResult InPeer(const std::string& command);
  static int IfIndex();
  static std::string LocalMAC();
};

}  // namespace quarn::ebpf::testing
