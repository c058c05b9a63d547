#pragma once
// The tracing file system the tracer's tracepoints are found in. Mounted where absent, inside
// a mount namespace of the caller's own: never on the host's tree.
#include <string>

namespace quarn::ebpf::testing {

inline constexpr const char* TracefsPath = "/sys/kernel/tracing";

// Mounts tracefs when its events are not visible. With ownNamespace the calling process (still
// single-threaded) first moves into a private mount namespace; otherwise it must already be in
// one. False with the reason when tracing cannot be made available.
bool PrepareTracefs(bool ownNamespace, std::string& why);

// Whether the kernel has a tracepoint (category/name under the events directory).
bool HasTracepoint(const std::string& category, const std::string& name);

}  // namespace quarn::ebpf::testing
