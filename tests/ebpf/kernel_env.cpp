/*
 * Builds the veth network once per test binary, before the first test, and keeps the outcome in
 * one shared state that the gating macros read through Ready and Why. The other helpers give tests
 * distinct pin directories, a kernel version check and bpftool's JSON, from which map ids and raw
 * entries are taken.
 */
#include "ebpf/kernel_env.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>

namespace quarn::ebpf::testing {
namespace {

struct State {
  bool ready = false;
  std::string why = "kernel test environment not set up";
};

// Constructed on first use, so the order of static initialisation between source files does not
// matter.
State& state() {
  static State s;
  return s;
}

class Environment : public ::testing::Environment {
 public:
  // runs before any test, while the process has a single thread
  void SetUp() override { state().ready = VethWorld::Build(state().why); }
  void TearDown() override { VethWorld::Destroy(); }
};

// GoogleTest owns and deletes the environment; the variable exists so that registration runs
// before main.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new Environment);

std::vector<uint8_t> hexBytes(const nlohmann::json& arr) {
  std::vector<uint8_t> out;
  for (const auto& b : arr) out.push_back(static_cast<uint8_t>(std::stoul(b.get<std::string>(), nullptr, 16)));
  return out;
}

}  // namespace

bool KernelEnv::Ready() { return state().ready; }
const std::string& KernelEnv::Why() { return state().why; }

std::string KernelEnv::NewPinPath() {
  static std::atomic<int> counter{0};
  return "/sys/fs/bpf/quarn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool KernelEnv::HasTCX() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 6);
}

nlohmann::json Bpftool(const std::string& args) {
  auto r = quarn::testing::RunCommand("bpftool -j " + args + " 2>/dev/null");
  if (r.status != 0) return nullptr;
  // With exceptions off, unparsable output gives a discarded value, which fails the callers'
  // is_array and is_object checks just as null does.
  return nlohmann::json::parse(r.output, nullptr, false);
}

std::vector<DumpEntry> DumpMap(const std::string& selector) {
  std::vector<DumpEntry> out;
  auto j = Bpftool("map dump " + selector);
  if (!j.is_array()) return out;
  for (const auto& e : j) out.push_back({hexBytes(e["key"]), hexBytes(e["value"])});
  return out;
}

int MapID(const std::string& pinPath) {
  auto j = Bpftool("map show pinned " + pinPath);
  return j.is_object() ? j.value("id", 0) : 0;
}

}  // namespace quarn::ebpf::testing
