/*
 * Makes the kernel's tracepoints reachable under TracefsPath and looks one up by its path.
 * HasTracepoint finds nothing until tracefs is mounted, so PrepareTracefs goes first.
 */
#include "ebpf/tracefs.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quarn::ebpf::testing {

bool PrepareTracefs(bool ownNamespace, std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to load BPF and attach tracepoints";
    return false;
  }
  if (ownNamespace) {
    // MS_PRIVATE is needed besides the new namespace: under a shared root, the mount below would
    // still propagate outwards.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("private mount namespace: ") + std::strerror(errno);
      return false;
    }
  }
  std::error_code ec;
  // Tests "events", since the bare mount point can exist with nothing mounted.
  if (std::filesystem::exists(std::string(TracefsPath) + "/events", ec)) return true;
  if (::mount("tracefs", TracefsPath, "tracefs", 0, nullptr) != 0) {
    why = std::string("mount tracefs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool HasTracepoint(const std::string& category, const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::string(TracefsPath) + "/events/" + category + "/" + name, ec);
}

}  // namespace quarn::ebpf::testing
