#include "ebpf/process_kill.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn::ebpf {
namespace {

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// /proc/<pid>/stat counts start times on the boot-time clock; events carry the monotonic one.
uint64_t monotonicToBootTicks(uint64_t monotonicNs) {
  int64_t offset = clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC);
  int64_t boot = static_cast<int64_t>(monotonicNs) + offset;
  if (boot < 0) return 0;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<uint64_t>(boot) / (1'000'000'000 / static_cast<uint64_t>(hz));
}

}  // namespace

Result<ProcessStart> ParseProcStat(std::string_view stat) {
  // the name in parentheses may itself hold spaces and parentheses
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail("unexpected stat format");
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  ProcessStart out;
  // after the name: state is field 3, starttime field 22
  for (int n = 3; n <= 22; ++n) {
    if (!(fields >> field)) return Fail("unexpected stat format");
    if (n == 3) out.Exited = field == "Z" || field == "X";
  }
  try {
    size_t used = 0;
    out.Ticks = std::stoull(field, &used);
    if (used != field.size()) return Fail("unexpected stat format");
  } catch (const std::exception&) {
    return Fail("unexpected stat format");
  }
  return out;
}

VoidResult killPID(uint32_t pid, uint64_t eventMonotonicNs) {
  if (pid == 1) return Fail("refusing to kill pid 1");
  if (pid == static_cast<uint32_t>(::getpid())) {
    return Fail(fmt::format("refusing to kill the agent itself (pid {})", pid));
  }
  auto exited = [pid] { return Fail(fmt::format("process {} already exited before kill", pid)); };

  FD fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.get() < 0) {
    if (errno == ESRCH) return exited();
    return Fail(fmt::format("find pid {}: {}", pid, std::strerror(errno)));
  }
  // read while the pidfd holds the process: a reused id can only make the start time later
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return exited();
  auto start = ParseProcStat(stat);
  if (!start) return Fail(start.error().Wrap(fmt::format("find pid {}", pid)));
  if (start->Exited) return exited();
  // one tick of rounding between the two clocks
  if (start->Ticks > monotonicToBootTicks(eventMonotonicNs) + 1) {
    return Fail(fmt::format("process {} started after the event: its id was reused", pid));
  }
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return exited();
    return Fail(fmt::format("signal pid {}: {}", pid, std::strerror(errno)));
  }
  return {};
}

}  // namespace quarn::ebpf
