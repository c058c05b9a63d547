/*
 * Builds a table from cgroup id to container by asking the Docker Engine over its Unix socket, and
 * answers lookups from it. A refresh lists the running containers, inspects each for its main
 * process and privilege flag, and turns that process's cgroup file into directory inode numbers,
 * which become the table's keys. Start does the first refresh itself and then leaves the rest to a
 * background thread. Lookups share a reader lock with that thread, which holds the writer side
 * just to swap in a finished table.
 */
#include "ebpf/container_enricher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace quarn::ebpf {
namespace {

using nlohmann::json;

// The host in the URL is a placeholder that completes the request line; the socket path names the
// real peer. Callers pass their own size limit because a list of containers is far larger than one
// container's document.
net::ClientRequest dockerGet(const std::string& socketPath, const std::string& path, size_t limit) {
  net::ClientRequest req;
  req.url = "http://docker" + path;
  req.unixSocketPath = socketPath;
  req.timeout = std::chrono::seconds(5);
  req.maxResponseBytes = limit;
  req.noProxy = true;
  return req;
}

// Parsing runs with exceptions off, so malformed JSON arrives as a discarded value and gives
// nullopt, as a failed request does. The caller then keeps the container with its default fields.
std::optional<json> inspect(const std::string& socketPath, const std::string& id) {
  auto resp = net::Do(dockerGet(socketPath, "/containers/" + id + "/json", 262'144));
  if (!resp) return std::nullopt;
  auto doc = json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

// On cgroup v2 this inode number is the id the kernel itself uses for the cgroup, which is what
// lets events be matched. 0 can serve as the failure value because callers treat it as no cgroup.
uint64_t cgroupIDFromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// Each line reads hierarchy:controllers:path. With the default roots, "0::/docker/ab" gives
// /sys/fs/cgroup/docker/ab, while "4:cpu,cpuacct:/docker/ab" gives /sys/fs/cgroup/cpu/docker/ab
// and /sys/fs/cgroup/cpuacct/docker/ab. A process that has already gone yields an empty list.
std::vector<uint64_t> readCgroupIDsForPID(int pid, const CgroupRoots& roots) {
  std::vector<uint64_t> ids;
  std::ifstream in(roots.Proc + "/" + std::to_string(pid) + "/cgroup");
  if (!in) return ids;
  std::set<std::string> tried;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65'536) break;
    auto first = line.find(':');
    if (first == std::string::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // The path is everything after the second colon, so colons inside it survive.
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // The root cgroup is shared by unrelated processes, so its id would not identify a container.
    if (path.empty() || path == "/") continue;
    std::vector<std::string> candidates;
    if (controllers.empty()) {
      candidates.push_back(roots.Cgroup + path);
    } else {
      size_t at = 0;
      while (true) {
        auto comma = controllers.find(',', at);
        // For the last controller comma is npos; the length is then huge and substr cuts it at the
        // end of the string.
        candidates.push_back(roots.Cgroup + "/" + controllers.substr(at, comma - at) + path);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    }
    for (auto& c : candidates) {
      // Duplicates are caught by path. Two paths that link to one directory still give the same id
      // twice, which merely writes the same table entry again.
      if (!tried.insert(c).second) continue;
      if (uint64_t id = cgroupIDFromPath(c)) ids.push_back(id);
    }
  }
  return ids;
}

ContainerEnricher::ContainerEnricher(std::string socketPath, CgroupRoots roots)
    : socketPath_(std::move(socketPath)), roots_(std::move(roots)) {}

ContainerEnricher::~ContainerEnricher() = default;

// A failure to reach or decode the list is an error, but a failed inspection is not: that
// container stays in the list without cgroup ids or with the privilege flag false.
Result<std::vector<std::shared_ptr<const ContainerInfo>>> ContainerEnricher::listContainers() const {
  auto resp = net::Do(dockerGet(socketPath_, "/containers/json?all=false", 2'097'152));
  if (!resp) return Fail("docker socket: " + resp.error().message);
  if (resp->status != 200) return Fail("docker API " + std::to_string(resp->status) + ": " + resp->body);
  auto list = json::parse(resp->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return Fail(std::string("decode containers: not a JSON list"));
  std::vector<std::shared_ptr<const ContainerInfo>> out;
  try {
    for (const auto& c : list) {
      auto info = std::make_shared<ContainerInfo>();
      info->ContainerID = c.value("Id", "");
      // Fetched as a JSON value so that a null passes the type check as "no names" and does not
      // throw. The Engine writes names with a leading slash: "/web" becomes "web".
      if (auto names = c.value("Names", json::array()); names.is_array() && !names.empty()) {
        std::string name = names[0].get<std::string>();
        if (name.starts_with('/')) name.erase(0, 1);
        info->ContainerName = std::move(name);
      }
      info->ContainerImage = c.value("Image", "");
      if (auto labels = c.value("Labels", json::object()); labels.is_object()) {
        info->K8sPod = labels.value("io.kubernetes.pod.name", "");
        info->K8sNamespace = labels.value("io.kubernetes.pod.namespace", "");
      }
      if (auto doc = inspect(socketPath_, info->ContainerID)) {
        int64_t pid = doc->value("/State/Pid"_json_pointer, int64_t{0});
        // Without a positive pid the container gets no ids, and no lookup will find it.
        if (pid > 0) info->CgroupIDs = readCgroupIDsForPID(static_cast<int>(pid), roots_);
      }
      if (auto doc = inspect(socketPath_, info->ContainerID)) {
        info->IsPrivileged = doc->value("/HostConfig/Privileged"_json_pointer, false);
      }
      out.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    // One field of an unexpected type drops the whole list, so refresh keeps its former table and
    // does not install a partial one.
    return Fail(std::string("decode containers: ") + e.what());
  }
  return out;
}

// The slow requests and file reads happen before the lock is taken, so lookups go on against the
// old table meanwhile. If two containers share an id, the later one in the list wins.
quarn::Status ContainerEnricher::refresh() {
  auto list = listContainers();
  if (!list) return Fail(list.error());
  std::unordered_map<uint64_t, std::shared_ptr<const ContainerInfo>> table;
  for (const auto& c : *list) {
    for (uint64_t id : c->CgroupIDs) {
      if (id != 0) table[id] = c;
    }
  }
  std::unique_lock lock(mu_);
  byCgroupID_ = std::move(table);
  available_ = true;
  return {};
}

quarn::Status ContainerEnricher::Start(std::stop_token ctx) {
  if (auto ok = refresh(); !ok) return ok;
  // The thread ends on either of two stop requests: ctx from the caller, or its own token, which
  // the jthread's destructor triggers.
  refresher_ = std::jthread([this, ctx](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::stop_callback onCtx(ctx, [&] { cv.notify_all(); });
    while (true) {
      std::unique_lock lock(mu);
      // The wait returns the predicate's value: true means ctx ended, false means ten seconds
      // passed or the thread's own token was stopped, hence the second test below.
      if (cv.wait_for(lock, own, std::chrono::seconds(10), [&] { return ctx.stop_requested(); })) return;
      if (own.stop_requested()) return;
      lock.unlock();
      (void)refresh();  // a failing refresh keeps the last table
    }
  });
  return {};
}

bool ContainerEnricher::Available() const {
  std::shared_lock lock(mu_);
  return available_;
}

// The shared pointer keeps the record alive for the caller even after a refresh has replaced the
// table.
std::shared_ptr<const ContainerInfo> ContainerEnricher::Enrich(uint64_t cgroupID) const {
  if (cgroupID == 0) return nullptr;
  std::shared_lock lock(mu_);
  if (!available_) return nullptr;
  auto it = byCgroupID_.find(cgroupID);
  return it == byCgroupID_.end() ? nullptr : it->second;
}

void enrichTraceEvent(const ContainerEnricher& enricher, TraceEvent& e) {
  auto info = enricher.Enrich(e.CgroupID);
  if (!info) return;
  // Twelve characters are Docker's usual short id; a shorter id is taken whole.
  e.ContainerID = info->ContainerID.substr(0, 12);
  e.ContainerImage = info->ContainerImage;
  e.ContainerName = info->ContainerName;
  e.K8sPod = info->K8sPod;
  e.K8sNamespace = info->K8sNamespace;
  e.IsPrivileged = info->IsPrivileged;
  e.IsContainer = true;
}

}  // namespace quarn::ebpf
