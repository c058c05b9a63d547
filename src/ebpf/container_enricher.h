#pragma once
// Container names for trace events: the running containers of the Docker Engine, indexed by the
// cgroup ids of their main processes, refreshed every 10 s.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "ebpf/trace_events.h"

namespace quarn::ebpf {

struct ContainerInfo {
  std::string ContainerID;
  std::string ContainerImage;
  std::string ContainerName;
  bool IsPrivileged = false;
  std::string K8sPod;
  std::string K8sNamespace;
  std::vector<uint64_t> CgroupIDs;
};

// Where process and cgroup files are read; tests point them at trees of their own.
struct CgroupRoots {
  std::string Proc = "/proc";
  std::string Cgroup = "/sys/fs/cgroup";
};

// The inode number of the directory (symbolic links followed); 0 when it cannot be stat'ed.
uint64_t cgroupIDFromPath(const std::string& path);
// The cgroup ids of the process's cgroups, in the order of its cgroup file's lines.
std::vector<uint64_t> readCgroupIDsForPID(int pid, const CgroupRoots& roots = {});

class ContainerEnricher {
 public:
  explicit ContainerEnricher(std::string socketPath = "/var/run/docker.sock", CgroupRoots roots = {});
  ~ContainerEnricher();
  ContainerEnricher(const ContainerEnricher&) = delete;
  ContainerEnricher& operator=(const ContainerEnricher&) = delete;

  // One refresh; when it succeeds, a refresh every 10 s until ctx ends. A first failure leaves
  // enrichment off for good.
  quarn::Status Start(std::stop_token ctx);
  std::shared_ptr<const ContainerInfo> Enrich(uint64_t cgroupID) const;
  bool Available() const;
  quarn::Status refresh();

 private:
  Result<std::vector<std::shared_ptr<const ContainerInfo>>> listContainers() const;

  std::string socketPath_;
  CgroupRoots roots_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const ContainerInfo>> byCgroupID_;
  bool available_ = false;
  std::jthread refresher_;
};

// Container fields from the event's cgroup id, when the enricher knows it.
void enrichTraceEvent(const ContainerEnricher& enricher, TraceEvent& e);

}  // namespace quarn::ebpf
