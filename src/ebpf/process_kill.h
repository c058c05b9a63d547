#pragma once
// The user-space kill of trace enforcement. The signal goes out after the traced call was read
// from the ring buffer, when the process id may already name another process: the process is
// held through a pidfd, its start time must not be later than the event, and PID 1 and the
// agent itself are never signalled.
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "ebpf/bpf_loader.h"

namespace quarn::ebpf {

// SIGKILL for the process that made the call at eventMonotonicNs (the kernel's monotonic
// clock). Failures: "refusing to kill pid 1", "refusing to kill the agent itself (pid <n>)",
// "process <n> already exited before kill", "process <n> started after the event: its id was
// reused", "find pid <n>: <cause>", "signal pid <n>: <cause>".
VoidResult killPID(uint32_t pid, uint64_t eventMonotonicNs);

// The start time of a process in clock ticks of the boot-time clock (/proc/<pid>/stat), and
// whether it is a zombie; parsing is split out for the tests.
struct ProcessStart {
  uint64_t Ticks = 0;
  bool Exited = false;
};
Result<ProcessStart> ParseProcStat(std::string_view stat);

}  // namespace quarn::ebpf
