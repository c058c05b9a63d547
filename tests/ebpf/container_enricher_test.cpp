// Container fields for trace events: a Docker Engine stand-in (python3 on a unix socket) names
// containers whose main processes sit in cgroups of a tree the test builds, as /proc and
// /sys/fs/cgroup would show them, and live processes in a cgroup2 hierarchy the test mounts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ebpf/container_enricher.h"
#include "ebpf/push_client.h"
#include "support/test_support.h"

namespace quarn::ebpf {
namespace {

using nlohmann::json;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

std::string statInode(const std::filesystem::path& p) {
  auto r = quarn::testing::RunCommand("stat -c %i '" + p.string() + "'");
  return r.output.substr(0, r.output.find('\n'));
}

class CgroupTree {
 public:
  CgroupTree() : dir_("cgroups") {
    roots.Proc = (dir_.path() / "proc").string();
    roots.Cgroup = (dir_.path() / "cgroup").string();
  }
  // A process whose cgroup file holds these lines.
  void Process(int pid, const std::string& lines) {
    std::filesystem::create_directories(dir_.path() / "proc" / std::to_string(pid));
    WriteFile(dir_.path() / "proc" / std::to_string(pid) / "cgroup", lines);
  }
  std::filesystem::path Dir(const std::string& rel) {
    auto p = dir_.path() / "cgroup" / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  uint64_t ID(const std::string& rel) { return std::stoull(statInode(Dir(rel))); }

  CgroupRoots roots;

 private:
  TempDir dir_;
};

TEST(Cgroups, LinesOfBothHierarchies) {
  CgroupTree t;
  uint64_t unified = t.ID("system.slice/x.scope");
  uint64_t cpu = t.ID("cpu/docker/abc");
  uint64_t cpuacct = t.ID("cpuacct/docker/abc");
  uint64_t mem = t.ID("memory/docker/abc");
  struct Case {
    const char* name;
    std::string lines;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"unified root", "0::/\n", {}},
      {"unified path", "0::/system.slice/x.scope\n", {unified}},
      {"v1 controllers", "4:cpu,cpuacct:/docker/abc\n", {cpu, cpuacct}},
      {"mixed, order kept", "5:memory:/docker/abc\n0::/system.slice/x.scope\n4:cpu,cpuacct:/docker/abc\n",
       {mem, unified, cpu, cpuacct}},
      {"same directory once per call", "4:cpu:/docker/abc\n6:cpu:/docker/abc\n", {cpu}},
      {"short, empty and missing", "garbage\n3:pids\n2:pids:\n7:devices:/docker/none\n", {}},
  };
  int pid = 100;
  for (const auto& c : cases) {
    t.Process(pid, c.lines);
    EXPECT_EQ(readCgroupIDsForPID(pid, t.roots), c.want) << c.name;
    ++pid;
  }
  EXPECT_TRUE(readCgroupIDsForPID(99999, t.roots).empty());
  EXPECT_EQ(cgroupIDFromPath(t.Dir("cpu").string() + "/nope"), 0u);
}

class DockerStandIn {
 public:
  DockerStandIn() : dir_("docker") {
    socket = (dir_.path() / "docker.sock").string();
    Set(json{{"containers", json::array()}, {"inspect", json::object()}});
    // Debian's python3: a version manager's shim on the search path can take seconds to start
    pid_ = quarn::testing::Spawn({"/usr/bin/python3",
                                  std::string(QUARN_SOURCE_DIR) + "/tests/ebpf/fixtures/docker_stand_in.py", socket,
                                  (dir_.path() / "state.json").string()});
    // the socket file appears at bind, before the server listens: ready is when a connection is taken
    ready_ = quarn::testing::WaitUntil([&] { return accepts(); });
  }
  ~DockerStandIn() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  void Set(const json& state) { WriteFile(dir_.path() / "state.json", state.dump()); }
  bool Ready() const { return ready_; }

  std::string socket;

 private:
  bool accepts() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(ContainerEnricher, DockerListingNamesTraceEvents) {
  QUARN_REQUIRE_PEER(quarn::testing::RunCommand("command -v python3").status == 0, "python3 (Debian python3)");
  CgroupTree t;
  t.Process(4001, "0::/system.slice/docker-web.scope\n");
  t.Process(4002, "4:cpu:/docker/db\n");
  uint64_t webID = t.ID("system.slice/docker-web.scope");
  uint64_t dbID = t.ID("cpu/docker/db");
  const std::string webFull(64, 'a');
  DockerStandIn docker;
  ASSERT_TRUE(docker.Ready());

  ContainerEnricher enricher(docker.socket, t.roots);
  TraceEvent before;
  before.CgroupID = webID;
  enrichTraceEvent(enricher, before);
  EXPECT_FALSE(before.IsContainer);  // no listing yet

  docker.Set({{"status", 500}, {"error", "engine down"}, {"containers", json::array()}, {"inspect", json::object()}});
  auto failed = enricher.refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "docker API 500: engine down");
  EXPECT_FALSE(enricher.Available());

  docker.Set({{"containers",
               {{{"Id", webFull},
                 {"Names", {"/web", "/alias"}},
                 {"Image", "nginx:1"},
                 {"Labels", {{"io.kubernetes.pod.name", "web-0"}, {"io.kubernetes.pod.namespace", "shop"}}}},
                {{"Id", "dbshort"}, {"Names", json::array()}, {"Image", "pg"}, {"Labels", json::object()}}}},
              {"inspect",
               {{webFull, {{"State", {{"Pid", 4001}}}, {"HostConfig", {{"Privileged", true}}}}},
                {"dbshort", {{"State", {{"Pid", 4002}}}, {"HostConfig", {{"Privileged", false}}}}}}}});
  ASSERT_TRUE(enricher.refresh());
  ASSERT_TRUE(enricher.Available());

  TraceEvent web;
  web.CgroupID = webID;
  enrichTraceEvent(enricher, web);
  EXPECT_TRUE(web.IsContainer);
  EXPECT_EQ(web.ContainerID, std::string(12, 'a'));
  EXPECT_EQ(web.ContainerName, "web");
  EXPECT_EQ(web.ContainerImage, "nginx:1");
  EXPECT_EQ(web.K8sPod, "web-0");
  EXPECT_EQ(web.K8sNamespace, "shop");
  EXPECT_TRUE(web.IsPrivileged);

  TraceEvent db;
  db.CgroupID = dbID;
  enrichTraceEvent(enricher, db);
  EXPECT_EQ(db.ContainerID, "dbshort");
  EXPECT_EQ(db.ContainerName, "");
  EXPECT_FALSE(db.IsPrivileged);

  TraceEvent host;  // cgroup id 0
  enrichTraceEvent(enricher, host);
  EXPECT_FALSE(host.IsContainer);

  // a later failing listing keeps the table
  docker.Set({{"status", 500}, {"error", "again"}, {"containers", json::array()}, {"inspect", json::object()}});
  EXPECT_FALSE(enricher.refresh());
  EXPECT_NE(enricher.Enrich(webID), nullptr);
}

// The unified hierarchy mounted at a directory of the test's own (the host mounts only v1), with
// sleeping children moved into cgroups of it. The hierarchy is the host's one: names carry the
// pid and everything is removed again.
class UnifiedHierarchy {
 public:
  UnifiedHierarchy() : dir_("cgroup2") {
    mountPoint = dir_.path() / "unified";
    std::filesystem::create_directories(mountPoint);
    mounted = ::mount("cgroup2", mountPoint.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~UnifiedHierarchy() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) ::rmdir(it->c_str());
    if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }
  // A sleeping child in a new cgroup of that name.
  pid_t ChildIn(const std::string& name) {
    auto group = mountPoint / name;
    std::filesystem::create_directory(group);
    groups_.push_back(group);
    pid_t pid = quarn::testing::Spawn({"sleep", "60"});
    children_.push_back(pid);
    WriteFile(group / "cgroup.procs", std::to_string(pid));
    return pid;
  }

  std::filesystem::path mountPoint;
  bool mounted = false;
  std::string why;

 private:
  TempDir dir_;
  std::vector<pid_t> children_;
  std::vector<std::filesystem::path> groups_;
};

TEST(ContainerEnricher, LiveProcessesInAMountedUnifiedHierarchy) {
  QUARN_REQUIRE_PEER(quarn::testing::RunCommand("command -v python3").status == 0, "python3 (Debian python3)");
  UnifiedHierarchy h;
  QUARN_REQUIRE_PEER(h.mounted, "a cgroup2 mount (needs root): " + h.why);
  std::string name = "quarn-enricher-" + std::to_string(::getpid());
  pid_t web = h.ChildIn(name);
  uint64_t id = std::stoull(statInode(h.mountPoint / name));
  ASSERT_NE(quarn::testing::ReadFile("/proc/" + std::to_string(web) + "/cgroup").find("0::/" + name + "\n"),
            std::string::npos);

  CgroupRoots roots{"/proc", h.mountPoint.string()};
  // the process's v1 lines name no directory under this root
  EXPECT_EQ(readCgroupIDsForPID(web, roots), std::vector<uint64_t>{id});

  DockerStandIn docker;
  ASSERT_TRUE(docker.Ready());
  docker.Set({{"containers", {{{"Id", "live"}, {"Names", {"/live"}}, {"Image", "busybox"}, {"Labels", json::object()}}}},
              {"inspect", {{"live", {{"State", {{"Pid", web}}}, {"HostConfig", {{"Privileged", false}}}}}}}});
  ContainerEnricher enricher(docker.socket, roots);
  ASSERT_TRUE(enricher.refresh());
  TraceEvent e;
  e.CgroupID = id;
  enrichTraceEvent(enricher, e);
  EXPECT_TRUE(e.IsContainer);
  EXPECT_EQ(e.ContainerName, "live");
  EXPECT_EQ(e.ContainerImage, "busybox");
}

}  // namespace
}  // namespace quarn::ebpf
