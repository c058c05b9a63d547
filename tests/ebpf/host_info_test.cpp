// Host facts: each reader over fake /proc, /sys and /etc trees, virtualisation precedence, the
// once-values, and the real machine against uname, os-release, nproc, df, ip and
// systemd-detect-virt.
#include "ebpf/host_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace quarn::ebpf {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Ten minutes after the 1700000000 that the trees write as btime, so a tree with that boot time
// has an uptime of 600 seconds.
constexpr int64_t kNow = 1'700'000'600;

// A temporary directory used as the root for the host readers. File, Dir and Link return the tree
// itself so that set-up can be chained, and what a test does not write is simply absent, which is
// itself a case the readers must handle.
class FakeTree {
 public:
  FakeTree() = default;
  // The path must have no leading slash: joining an absolute path with operator/ would drop the
  // temporary root and point at the real machine. Writing the same path again replaces what the
  // reader finds there.
  FakeTree& File(const std::string& rel, const std::string& content) {
    WriteFile(dir.path() / rel, content);
    return *this;
  }
  FakeTree& Dir(const std::string& rel) {
    std::filesystem::create_directories(dir.path() / rel);
    return *this;
  }
  // The target is stored as plain text and need not exist, in the tree or outside it. Only the
  // link's parent directory is created.
  FakeTree& Link(const std::string& rel, const std::string& target) {
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    std::filesystem::create_symlink(target, dir.path() / rel);
    return *this;
  }
  // A stand-in for systemd-detect-virt printing the text and exiting with the status; every
  // run is counted in a file next to it.
  std::string VirtCommand(const std::string& out, int status) {
    auto path = dir.path() / "bin" / "detect-virt";
    // Both the answer and the path of the run file stand in single quotes, so neither may contain
    // one. printf with '%s' prints the answer as it is and adds no newline; a test that wants one
    // puts it in the text.
    WriteFile(path, "#!/bin/sh\necho run >> '" + (dir.path() / "bin" / "runs").string() + "'\nprintf '%s' '" + out +
                        "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Each run of the script appends one line, so the line count is the run count. Without the file
  // the first getline fails and the result is 0.
  int VirtRuns() const {
    std::ifstream in(dir.path() / "bin" / "runs");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // Fixes what does not come from files: kernel name, interfaces, clock and version. The default
  // command path does not exist, so a test that passes none describes a machine without the tool.
  // Tests replace single hooks in the returned options before collecting.
  HostFactsOptions Options(std::string virtCommand = "/nonexistent/detect-virt") const {
    HostFactsOptions o;
    o.Root = dir.str();
    o.DetectVirtCommand = std::move(virtCommand);
    o.Uname = [] { return std::optional<UnameFacts>(UnameFacts{"Linux", "6.1.0-test"}); };
    o.Interfaces = [] { return std::vector<NetInterface>{}; };
    o.Now = [] { return TimePoint(std::chrono::seconds(kNow)); };
    o.AgentVersion = "1.2.3";
    return o;
  }
  // Builds a new HostFacts on each call, so values that are read once do not carry over between
  // calls. A test of that caching has to keep a HostFacts of its own.
  HostInfo Collect(HostFactsOptions o) { return HostFacts(std::move(o)).Collect("ebpf"); }
  HostInfo Collect() { return Collect(Options()); }

  TempDir dir{"hostfacts"};
};

// A machine where each source has an answer, with decoys beside the right ones: a second
// processor, a tiny MemFree, a btime line without a number and a second runtime socket.
TEST(HostFacts, FullTree) {
  FakeTree t;
  t.File("etc/os-release",
         "NAME=\"Test Linux\"\nPRETTY_NAME=\"Test Linux 12 (quoted)\"\nID=testos\nID_LIKE=\"debian ubuntu\"\n")
      .File("proc/sys/kernel/hostname", "fake-host\n")
      .File("proc/cpuinfo", "processor\t: 0\nmodel name\t:  Example CPU @ 2.40GHz \ncpu MHz\t\t: 2400.125\n"
                            "processor\t: 1\nmodel name\t: second\ncpu MHz\t\t: 1.0\n")
      .File("proc/meminfo", "MemTotal:       16384000 kB\nMemFree:  1 kB\nMemAvailable:    4096000 kB\n")
      .File("proc/loadavg", "0.00 1.50 2.25 1/123 4567\n")
      .File("proc/stat", "cpu  1 2 3\nbtime\nbtime 1700000000\n")
      .File("sys/fs/selinux/enforce", "1\n")
      .Dir("sys/kernel/security/apparmor")
      .File("sys/module/apparmor/parameters/enabled", "Y\n")
      .File("sys/kernel/security/lsm", "lockdown,capability,landlock,bpf")
      .File("run/containerd/containerd.sock", "")
      .File("run/podman/podman.sock", "")
      .File("sys/class/dmi/id/sys_vendor", "QEMU\n")
      .File("etc/timezone", " Europe/Berlin \n");
  auto h = t.Collect();
  EXPECT_EQ(h.Hostname, "fake-host");
  EXPECT_EQ(h.OS, "linux");
  EXPECT_EQ(h.OSVersion, "Test Linux 12 (quoted)");
  EXPECT_EQ(h.Distro, "testos");
  EXPECT_EQ(h.DistroLike, "debian ubuntu");
  EXPECT_EQ(h.KernelName, "Linux");
  EXPECT_EQ(h.KernelRelease, "6.1.0-test");
  EXPECT_EQ(h.Arch, "amd64");
  // The first processor's entry counts, for the frequency too, and the blanks around the name are
  // dropped.
  EXPECT_EQ(h.CPUModel, "Example CPU @ 2.40GHz");
  EXPECT_DOUBLE_EQ(h.CPUMHz, 2400.125);
  // The file counts in units of 1024 bytes: 16384000 * 1024 = 16777216000. Free is MemAvailable,
  // 4096000 * 1024 = 4194304000, not the 1 kB of MemFree, and used is the difference, 12582912000.
  EXPECT_EQ(h.MemoryTotalBytes, 16'777'216'000u);
  EXPECT_EQ(h.MemoryFreeBytes, 4'194'304'000u);
  EXPECT_EQ(h.MemoryUsedBytes, 12'582'912'000u);
  // The bare "btime" line before it has no value and must be passed over. Uptime is then the fixed
  // clock minus this, 1700000600 - 1700000000 = 600.
  EXPECT_EQ(h.BootTime, 1'700'000'000);
  EXPECT_EQ(h.UptimeSeconds, 600);
  EXPECT_EQ(h.AgentVersion, "1.2.3");
  EXPECT_EQ(h.AgentKind, "ebpf");
  // Comes from the DMI vendor QEMU; the tree has no container marks, which would be asked first.
  EXPECT_EQ(h.VirtType, "kvm");
  EXPECT_EQ(h.Timezone, "Europe/Berlin");
  EXPECT_EQ(h.SELinuxMode, "enforcing");
  EXPECT_EQ(h.AppArmor, "enabled");
  EXPECT_EQ(h.BPFLSM, "enabled");
  // The podman socket exists as well; containerd is preferred.
  EXPECT_EQ(h.ContainerRuntime, "containerd");

  auto j = ToJSON(h);
  EXPECT_FALSE(j.contains("load_avg_1"));  // 0.00 is left out
  EXPECT_EQ(j["load_avg_5"], 1.5);
  EXPECT_EQ(j["load_avg_15"], 2.25);
  // Options lists no interfaces, so there is no address to report.
  EXPECT_FALSE(j.contains("primary_ip"));
  std::vector<std::string> keys;
  // The key order is part of what is checked, so ToJSON has to return a JSON type that keeps
  // insertion order; the default nlohmann::json would hand the keys back sorted, with "agent_kind"
  // first.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> order = {
      "hostname",      "os",           "os_version",        "kernel_name",       "kernel_release",
      "arch",          "cpu_count",    "cpu_model",         "cpu_mhz",           "memory_total_bytes",
      "memory_used_bytes", "memory_free_bytes", "load_avg_5", "load_avg_15",     "uptime_seconds",
      "boot_time",     "agent_version", "agent_kind",       "distro",            "distro_like",
      "virt_type",     "timezone",     "disk_total_bytes",  "disk_free_bytes",   "selinux_mode",
      "apparmor",      "bpf_lsm",      "container_runtime"};
  EXPECT_EQ(keys, order);
}

TEST(HostFacts, EmptyTreeFallsBack) {
  FakeTree t;
  auto o = t.Options();
  // Even uname gives nothing here; the kernel name still has a default while the release stays
  // empty.
  o.Uname = [] { return std::optional<UnameFacts>(); };
  auto h = t.Collect(o);
  EXPECT_EQ(h.Hostname, "");
  EXPECT_EQ(h.OSVersion, "");
  EXPECT_EQ(h.KernelName, "Linux");
  EXPECT_EQ(h.KernelRelease, "");
  EXPECT_EQ(h.MemoryTotalBytes, 0u);
  EXPECT_EQ(h.BootTime, kNow);  // uptime counts from the first collection
  EXPECT_EQ(h.UptimeSeconds, 0);
  EXPECT_EQ(h.SELinuxMode, "not-installed");
  EXPECT_EQ(h.AppArmor, "not-installed");
  // A missing module list means unknown. "disabled" is kept for a list that can be read and does
  // not name bpf.
  EXPECT_EQ(h.BPFLSM, "unknown");
  EXPECT_EQ(h.ContainerRuntime, "none");
  EXPECT_EQ(h.VirtType, "");
  auto j = ToJSON(h);
  // These keys are dropped when their value is empty or zero, while those in the next loop stay in
  // the output even then, so a reader of the JSON can count on them.
  for (const char* optional : {"distro", "distro_like", "cpu_model", "cpu_mhz", "memory_used_bytes",
                               "memory_free_bytes", "virt_type"}) {
    EXPECT_FALSE(j.contains(optional)) << optional;
  }
  for (const char* always : {"hostname", "os_version", "kernel_release", "memory_total_bytes", "uptime_seconds"}) {
    EXPECT_TRUE(j.contains(always)) << always;
  }
}

TEST(HostFacts, FileReaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(const HostInfo&)> check;
  };
  // 70000 characters, above the limit of 64 KiB = 65536 bytes.
  const std::string longLine(70000, 'x');
  // Each row writes its files into a tree of its own and checks just the facts they feed; the
  // other facts take their fallbacks.
  const Case cases[] = {
      {"unquoted values stay as they are",
       {{"etc/os-release", "PRETTY_NAME=Plain Name\nID_LIKE=debian\nID=\"first\"\nID=second\n"}},
       [](const HostInfo& h) {
         EXPECT_EQ(h.OSVersion, "Plain Name");
         EXPECT_EQ(h.DistroLike, "debian");
         EXPECT_EQ(h.Distro, "second");  // a later line wins
       }},
      {"only the first PRETTY_NAME", {{"etc/os-release", "PRETTY_NAME=\"\"\"one\"\nPRETTY_NAME=two\n"}},
       [](const HostInfo& h) { EXPECT_EQ(h.OSVersion, "one"); }},
      {"a line over 64 KiB ends the reading",
       {{"etc/os-release", "ID=early\n" + longLine + "\nPRETTY_NAME=late\nID=late\n"}},
       [](const HostInfo& h) {
         EXPECT_EQ(h.OSVersion, "");
         // The lines before the long one were already taken, so this value stays while the later
         // ID is never seen.
         EXPECT_EQ(h.Distro, "early");
       }},
      {"no MemAvailable: the whole total is used",
       {{"proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n"}},
       [](const HostInfo& h) {
         EXPECT_EQ(h.MemoryTotalBytes, 2048u * 1024);
         // A missing MemAvailable counts as 0, so used is 2048 - 0 kB. MemFree does not stand in
         // for it.
         EXPECT_EQ(h.MemoryUsedBytes, 2048u * 1024);
         EXPECT_EQ(h.MemoryFreeBytes, 0u);
       }},
      {"available above total", {{"proc/meminfo", "MemAvailable: 4096 kB\nMemTotal: 2048 kB\n"}},
       [](const HostInfo& h) {
         // 2048 - 4096 would wrap around in unsigned arithmetic, so used stops at 0 while free is
         // reported as read. The two lines are also in reverse order, which must not matter.
         EXPECT_EQ(h.MemoryUsedBytes, 0u);
         EXPECT_EQ(h.MemoryFreeBytes, 4096u * 1024);
       }},
      {"number rule: sign, one point, trailing text",
       {{"proc/cpuinfo", "cpu MHz : -12.5.7GHz\n"}, {"proc/loadavg", "3 0.5x 7..25\n"}},
       [](const HostInfo& h) {
         // The sign and the first point are kept, a further point is skipped and the first other
         // character ends the number: "-12.5.7GHz" gives -12.57. By the same rule "0.5x" gives 0.5
         // and "7..25" gives 7.25.
         EXPECT_DOUBLE_EQ(h.CPUMHz, -12.57);
         EXPECT_DOUBLE_EQ(h.LoadAvg1, 3);
         EXPECT_DOUBLE_EQ(h.LoadAvg5, 0.5);
         EXPECT_DOUBLE_EQ(h.LoadAvg15, 7.25);
       }},
      {"a frequency beginning with a letter is 0", {{"proc/cpuinfo", "cpu MHz : unknown\n"}},
       [](const HostInfo& h) {
         EXPECT_EQ(h.CPUMHz, 0);
         EXPECT_FALSE(ToJSON(h).contains("cpu_mhz"));
       }},
      {"fewer than three load fields", {{"proc/loadavg", "1.0 2.0\n"}},
       [](const HostInfo& h) { EXPECT_EQ(h.LoadAvg1 + h.LoadAvg5 + h.LoadAvg15, 0); }},
      {"selinux permissive", {{"sys/fs/selinux/enforce", " 0 "}},
       [](const HostInfo& h) { EXPECT_EQ(h.SELinuxMode, "permissive"); }},
      {"selinux other content", {{"sys/fs/selinux/enforce", "2"}},
       [](const HostInfo& h) { EXPECT_EQ(h.SELinuxMode, "disabled"); }},
      {"apparmor switched off",
       {{"sys/kernel/security/apparmor/x", ""}, {"sys/module/apparmor/parameters/enabled", "n\n"}},
       [](const HostInfo& h) { EXPECT_EQ(h.AppArmor, "disabled"); }},
      {"apparmor without its parameter", {{"sys/kernel/security/apparmor/x", ""}},
       [](const HostInfo& h) { EXPECT_EQ(h.AppArmor, "enabled"); }},
      {"bpf not among the modules", {{"sys/kernel/security/lsm", "lockdown,yama"}},
       [](const HostInfo& h) { EXPECT_EQ(h.BPFLSM, "disabled"); }},
      {"docker socket first", {{"var/run/docker.sock", ""}, {"run/crio/crio.sock", ""}},
       [](const HostInfo& h) { EXPECT_EQ(h.ContainerRuntime, "docker"); }},
      {"cri-o", {{"run/crio/crio.sock", ""}}, [](const HostInfo& h) { EXPECT_EQ(h.ContainerRuntime, "cri-o"); }},
      {"empty timezone file", {{"etc/timezone", "  \n"}}, [](const HostInfo& h) { EXPECT_NE(h.Timezone, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    for (const auto& [rel, content] : c.files) t.File(rel, content);
    c.check(t.Collect());
  }
}

// The directory alone shows that SELinux is there but not enforcing; without the directory the
// answer is "not-installed".
TEST(HostFacts, SELinuxDirectoryWithoutEnforce) {
  FakeTree t;
  t.Dir("sys/fs/selinux");
  EXPECT_EQ(t.Collect().SELinuxMode, "disabled");
}

TEST(HostFacts, TimezoneFromLinkOrLocalZone) {
  {
    FakeTree t;
    // The zone name is taken from the text of the link, the part after "zoneinfo/". The target
    // does not exist in the tree, so following the link would fail.
    t.Link("etc/localtime", "../usr/share/zoneinfo/America/New_York");
    EXPECT_EQ(t.Collect().Timezone, "America/New_York");
  }
  {
    FakeTree t;
    // No "zoneinfo/" in this target, so no name can be taken from it and the process's local zone
    // abbreviation is used.
    t.Link("etc/localtime", "/etc/other/UTC");
    // The same instant as the fake clock, since the abbreviation can change with daylight saving
    // time.
    std::time_t secs = kNow;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    EXPECT_EQ(t.Collect().Timezone, tm.tm_zone);
  }
}

// The order under test: /.dockerenv, then the cgroup of process 1, the DMI vendor, the command,
// and last "bare-metal" if a vendor file exists or an empty string if not. Rows that give two
// sources show which one wins.
TEST(HostFacts, VirtualisationPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* commandOut;  // nullptr: no command on the machine
    int commandStatus;
    const char* want;
  } cases[] = {
      {"dockerenv first", {{".dockerenv", ""}, {"proc/1/cgroup", "0::/kubepods/x"}}, "kvm", 0, "docker"},
      {"kubepods and docker: docker", {{"proc/1/cgroup", "12:cpu:/kubepods/burstable/pod1/docker-abc\n"}}, nullptr, 0,
       "docker"},
      {"kubepods", {{"proc/1/cgroup", "0::/kubepods.slice/x\n"}}, nullptr, 0, "kubernetes"},
      {"lxc", {{"proc/1/cgroup", "0::/lxc.payload.c1\n"}}, nullptr, 0, "lxc"},
      {"cgroup before DMI", {{"proc/1/cgroup", "0::/lxc/c1\n"}, {"sys/class/dmi/id/sys_vendor", "QEMU"}}, nullptr, 0,
       "lxc"},
      {"kvm vendor", {{"sys/class/dmi/id/sys_vendor", "  KVM  \n"}}, nullptr, 0, "kvm"},
      {"vmware", {{"sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, nullptr, 0, "vmware"},
      {"xen", {{"sys/class/dmi/id/sys_vendor", "Xen\n"}}, nullptr, 0, "xen"},
      {"hyper-v", {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}}, nullptr, 0, "hyperv"},
      {"ec2", {{"sys/class/dmi/id/sys_vendor", "Amazon EC2\n"}}, nullptr, 0, "ec2"},
      {"gcp", {{"sys/class/dmi/id/sys_vendor", "Google\n"}}, nullptr, 0, "gcp"},
      {"DMI before the command", {{"sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "vmware", 0, "kvm"},
      {"command: none is bare metal", {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}}, "none\n", 0, "bare-metal"},
      {"command answer used verbatim", {}, " oracle \n", 0, "oracle"},
      {"failing command ignored, vendor file: bare metal", {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}}, "none", 1,
       "bare-metal"},
      {"failing command ignored, no vendor file", {}, "kvm", 3, ""},
      {"empty answer ignored", {{"sys/class/dmi/id/sys_vendor", "Example\n"}}, "  \n", 0, "bare-metal"},
      {"no command, no vendor file", {}, nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree t;
    for (const auto& [rel, content] : c.files) t.File(rel, content);
    // A null answer leaves the path that does not exist; otherwise the script is written into this
    // row's tree and its path passed on.
    auto o = c.commandOut ? t.Options(t.VirtCommand(c.commandOut, c.commandStatus)) : t.Options();
    EXPECT_EQ(t.Collect(o).VirtType, c.want);
  }
}

TEST(HostFacts, PrimaryAddress) {
  // Takes both address families. The result is dereferenced unchecked, so the text must be a valid
  // address.
  auto v4 = [](const char* s) { return *common::ParseIP(s); };
  struct Case {
    const char* name;
    // The two flags of each entry are up and loopback, in that order. The order of interfaces, and
    // of addresses within one, decides the result.
    std::vector<NetInterface> ifaces;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"none", {}, {"", ""}},
      {"loopback only", {{"lo", true, true, {v4("127.0.0.1")}}}, {"", ""}},
      {"first up non-loopback",
       {{"lo", true, true, {v4("127.0.0.1")}}, {"eth0", true, false, {v4("192.0.2.10")}},
        {"eth1", true, false, {v4("198.51.100.10")}}},
       {"192.0.2.10", "eth0"}},
      {"an interface that is down is skipped",
       {{"eth0", false, false, {v4("192.0.2.10")}}, {"eth1", true, false, {v4("198.51.100.10")}}},
       {"198.51.100.10", "eth1"}},
      {"IPv6 only is skipped for the next IPv4",
       {{"eth0", true, false, {v4("2001:db8::10"), v4("fe80::1")}}, {"eth1", true, false, {v4("2001:db8::11"), v4("198.51.100.10")}}},
       {"198.51.100.10", "eth1"}},
      {"IPv4-mapped counts as IPv4", {{"eth0", true, false, {v4("::ffff:203.0.113.5")}}}, {"203.0.113.5", "eth0"}},
      {"a loopback address on another interface is skipped",
       {{"dummy0", true, false, {v4("127.0.0.2"), v4("192.0.2.20")}}},
       {"192.0.2.20", "dummy0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readPrimaryIP(c.ifaces), c.want) << c.name;

  FakeTree t;
  auto o = t.Options();
  // Index 2 is the "first up non-loopback" row, so rows added before it shift what is checked
  // here. This part shows that Collect hands the hook's list to the same choice.
  o.Interfaces = [&] { return cases[2].ifaces; };
  auto h = t.Collect(o);
  EXPECT_EQ(h.PrimaryIP, "192.0.2.10");
  EXPECT_EQ(h.PrimaryInterface, "eth0");
}

TEST(HostFacts, OnceValuesAreReadOnceEvenByConcurrentCallers) {
  FakeTree t;
  t.File("etc/os-release", "PRETTY_NAME=first\n")
      .File("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 600 kB\n")
      .File("proc/stat", "btime 1700000000\n");
  int64_t now = kNow;
  auto o = t.Options(t.VirtCommand("kvm", 0));
  // The clock reads the local variable by reference, so the test can move time on. It does so only
  // after the threads are joined, which keeps the plain integer free of a data race.
  o.Now = [&now] { return TimePoint(std::chrono::seconds(now)); };
  // One object for all the threads, as the once-values live in it; t.Collect would make a new one
  // each time.
  HostFacts facts(o);
  std::vector<std::thread> callers;
  std::atomic<int> kvm{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (facts.Collect("ebpf").VirtType == "kvm") ++kvm;
    });
  }
  for (auto& c : callers) c.join();
  // Callers that did not run the command themselves must still wait for its answer and not return
  // an empty type.
  EXPECT_EQ(kvm, 8);
  EXPECT_EQ(t.VirtRuns(), 1);

  // once-values keep their first reading; memory and uptime are read anew
  t.File("etc/os-release", "PRETTY_NAME=second\n").File("proc/meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
  now += 30;
  auto h = facts.Collect("other");
  EXPECT_EQ(h.OSVersion, "first");
  EXPECT_EQ(h.MemoryTotalBytes, 1000u * 1024);
  // Used comes from the total just read, 2000 - 500 = 1500 kB, although the reported total keeps
  // its first reading of 1000 kB. Used can therefore exceed the total.
  EXPECT_EQ(h.MemoryUsedBytes, 1500u * 1024);
  EXPECT_EQ(h.MemoryFreeBytes, 500u * 1024);
  // Boot time stays at 1700000000 and the clock is now 1700000630.
  EXPECT_EQ(h.UptimeSeconds, 630);
  EXPECT_EQ(h.AgentKind, "other");
  EXPECT_EQ(t.VirtRuns(), 1);
}

// ---- the real machine ----

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(HostFactsOnThisMachine, AgreeWithTheSystemTools) {
  auto h = HostFacts().Collect("ebpf");
  EXPECT_EQ(h.KernelRelease, trimmed(RunCommand("uname -r").output));
  EXPECT_EQ(h.KernelName, trimmed(RunCommand("uname -s").output));
  EXPECT_EQ(h.Hostname, trimmed(RunCommand("cat /proc/sys/kernel/hostname").output));
  // Sourcing the file lets the shell do the unquoting, independently of the reader under test.
  EXPECT_EQ(h.OSVersion, trimmed(RunCommand(". /etc/os-release && printf '%s' \"$PRETTY_NAME\"").output));
  EXPECT_EQ(h.Distro, trimmed(RunCommand(". /etc/os-release && printf '%s' \"$ID\"").output));
  // nproc counts the processors this process may use, which can be fewer than the machine has.
  EXPECT_EQ(std::to_string(h.CPUCount), trimmed(RunCommand("nproc").output));
  EXPECT_EQ(h.AgentVersion, "dev");
  EXPECT_GT(h.MemoryTotalBytes, 0u);
  EXPECT_GT(h.BootTime, 0);

  // df's size and available bytes, within what the disk changes between the two reads
  auto df = RunCommand("df -B1 --output=size,avail / | tail -n 1");
  ASSERT_EQ(df.status, 0);
  uint64_t size = 0, avail = 0;
  ASSERT_EQ(std::sscanf(df.output.c_str(), "%lu %lu", &size, &avail), 2) << df.output;
  EXPECT_EQ(h.DiskTotalBytes, size);
  // 256 MiB. It is added to one side of each comparison, never subtracted, because an unsigned
  // difference would wrap around on a nearly full disk.
  constexpr uint64_t kSlack = 256ull << 20;
  EXPECT_LE(h.DiskFreeBytes, avail + kSlack);
  EXPECT_GE(h.DiskFreeBytes + kSlack, avail);

  // the first IPv4 address of an up, non-loopback interface in ip's listing
  auto ip = RunCommand("ip -4 -o addr show up | awk '$2 != \"lo\" {split($4, a, \"/\"); print $2, a[1]}'");
  ASSERT_EQ(ip.status, 0);
  std::string ifname, addr;
  std::istringstream first(ip.output);
  while (first >> ifname >> addr) {
    if (addr.rfind("127.", 0) != 0) break;
    // Without clearing, a machine with nothing but 127.x addresses would leave the last skipped
    // pair here, where host facts report two empty strings.
    ifname.clear();
    addr.clear();
  }
  EXPECT_EQ(h.PrimaryInterface, ifname);
  EXPECT_EQ(h.PrimaryIP, addr);
}

// systemd-detect-virt's own words, named as host facts name them
std::string renamedVirt(const std::string& answer) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"none", "bare-metal"}, {"qemu", "kvm"},      {"microsoft", "hyperv"},
      {"amazon", "ec2"},      {"google", "gcp"},    {"lxc-libvirt", "lxc"},
  };
  for (const auto& [from, to] : kNames) {
    if (answer == from) return to;
  }
  // Words missing from the table are the same in both vocabularies and pass through, as "oracle"
  // does.
  return answer;
}

TEST(HostFactsOnThisMachine, VirtualisationAgreesWithSystemdDetectVirt) {
  auto r = RunCommand("command -v systemd-detect-virt >/dev/null && systemd-detect-virt 2>/dev/null");
  // Exit status 1 comes with the answer "none", so it is a valid result here and not a failure.
  QUARN_REQUIRE_PEER(r.status == 0 || r.status == 1, "systemd-detect-virt (Debian systemd)");
  std::string answer = trimmed(r.output);
  auto h = HostFacts().Collect("ebpf");
  EXPECT_EQ(h.VirtType, renamedVirt(answer)) << "systemd-detect-virt said " << answer;
}

}  // namespace
}  // namespace quarn::ebpf
