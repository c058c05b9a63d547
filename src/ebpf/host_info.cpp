/*
 * Builds a HostInfo from text files below a configurable root plus a few system calls, and turns
 * it into JSON. HostFacts::Collect first makes sure collectOnce has filled fixed_, then adds the
 * values that change between calls to a copy of it. The small readers take a Tree, which puts the
 * root in front of each path, and lean on the text helpers, so a missing file ends as an empty,
 * zero or named fallback value. As fixed_ is not written after the once-call, later calls read it
 * without a lock.
 */
#include "ebpf/host_info.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/unicode.h"

#ifndef QUARN_AGENT_VERSION
#define QUARN_AGENT_VERSION "dev"
#endif

extern char** environ;

namespace quarn::ebpf {
namespace {

constexpr size_t kMaxLine = 65536;
constexpr auto kCommandLimit = std::chrono::seconds(5);

// Counts the CPUs this process may run on, so a process pinned to 2 of 8 reports 2. The fixed-size
// set holds 1024 CPUs and the kernel refuses one too small for the machine; then the online count
// stands in, and 1 if that fails too.
int cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// taken while the process starts, before anything could narrow its affinity
const int processCPUs = cpusAvailable();

constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// A directory that plays the part of the file system root. Paths are expected to begin with a
// slash, because Path joins by plain appending: root /tmp/fake and /proc/stat give
// /tmp/fake/proc/stat.
class Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // The real root becomes an empty prefix, which avoids paths with two leading slashes and is
    // what IsReal tests; an empty option therefore means the real root as well.
    if (root_ == "/") root_.clear();
  }
  bool IsReal() const { return root_.empty(); }
  std::string Path(std::string_view rel) const { return root_ + std::string(rel); }

  // Reads to the end of the stream instead of asking for the size first, since files under /proc
  // report a size of 0. An empty file yields an empty string, one that cannot be opened yields
  // nothing.
  std::optional<std::string> Read(std::string_view rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    if (!in) return std::nullopt;
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
  }

  // Line by line until fn returns false; a line longer than the limit ends the reading.
  template <class Fn>
  bool Lines(std::string_view rel, Fn&& fn) const {
    std::ifstream in(Path(rel), std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kMaxLine) break;
      if (!fn(std::string_view(line))) break;
    }
    return true;
  }

  bool Exists(std::string_view rel) const {
    struct stat st{};
    return ::stat(Path(rel).c_str(), &st) == 0;
  }
  bool IsDir(std::string_view rel) const {
    struct stat st{};
    return ::stat(Path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  std::string root_;
};

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Splits at runs of white space, so no field is empty. The fields are views into s and must not
// outlive its text. The cast to unsigned char matters because isspace is undefined for negative
// values, which bytes above 127 become where char is signed.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decimal digits up to the first other character.
uint64_t leadingDigits(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A leading "-", digits, one "." switching to the fraction (later ones change nothing); any
// other character ends the number.
double parseNumber(std::string_view s) {
  double whole = 0;
  double fraction = 0;
  bool negative = false;
  bool inFraction = false;
  int k = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 0 && c == '-') {
      negative = true;
    } else if (c == '.') {
      inFraction = true;
    } else if (c >= '0' && c <= '9') {
      if (!inFraction) {
        whole = whole * 10 + (c - '0');
      } else {
        // k counts the fraction digits so far, so each digit gets its own power of ten: for 0.52
        // the fraction is 5/10, then 5/10 + 2/100.
        fraction += (c - '0') / std::pow(10.0, ++k);
      }
    } else {
      break;
    }
  }
  double v = whole + fraction;
  return negative ? -v : v;
}

// The text after the first ":" of the first line with the prefix, white space removed.
std::optional<std::string> colonValue(const Tree& t, std::string_view rel, std::string_view prefix) {
  std::optional<std::string> out;
  t.Lines(rel, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    auto colon = line.find(':');
    // For a line such as "cpu MHz : 2400.5" this keeps 2400.5. A matching line without a colon
    // gives an empty string, not an absent value, and still ends the search.
    out = std::string(common::TrimSpace(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1)));
    return false;
  });
  return out;
}

struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};

MemInfo readMemInfo(const Tree& t) {
  MemInfo m;
  t.Lines("/proc/meminfo", [&](std::string_view line) {
    auto f = fields(line);
    // The file counts in kB, hence the factor: "MemTotal: 2048 kB" gives 2097152 bytes.
    if (f.size() >= 2 && line.starts_with("MemTotal:")) m.total = leadingDigits(f[1]) * 1024;
    if (f.size() >= 2 && line.starts_with("MemAvailable:")) m.available = leadingDigits(f[1]) * 1024;
    // Goes on until both values are non-zero, so the lines after them are not read; a value whose
    // line is missing stays 0.
    return m.total == 0 || m.available == 0;
  });
  return m;
}

std::string readHostname(const Tree& t) {
  if (auto name = t.Read("/proc/sys/kernel/hostname")) return std::string(common::TrimSpace(*name));
  // Under a substitute root the name of the real machine must not mix in, so the system call is
  // left to the real one.
  if (!t.IsReal()) return {};
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<UnameFacts> systemUname() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  // each field up to its first zero byte
  return UnameFacts{std::string(u.sysname, strnlen(u.sysname, sizeof u.sysname)),
                    std::string(u.release, strnlen(u.release, sizeof u.release))};
}

std::string readSELinux(const Tree& t) {
  if (auto v = t.Read("/sys/fs/selinux/enforce")) {
    auto s = common::TrimSpace(*v);
    if (s == "1") return "enforcing";
    if (s == "0") return "permissive";
  }
  return t.IsDir("/sys/fs/selinux") ? "disabled" : "not-installed";
}

std::string readAppArmor(const Tree& t) {
  if (!t.Exists("/sys/kernel/security/apparmor")) return "not-installed";
  auto v = t.Read("/sys/module/apparmor/parameters/enabled");
  if (v) {
    auto s = common::TrimSpace(*v);
    if (s == "N" || s == "n") return "disabled";
  }
  return "enabled";
}

std::string readBPFLSM(const Tree& t) {
  auto v = t.Read("/sys/kernel/security/lsm");
  if (!v) return "unknown";
  return v->find("bpf") != std::string::npos ? "enabled" : "disabled";
}

std::string readContainerRuntime(const Tree& t) {
  static constexpr std::pair<const char*, const char*> kSockets[] = {
      {"/var/run/docker.sock", "docker"},
      {"/run/containerd/containerd.sock", "containerd"},
      {"/run/crio/crio.sock", "cri-o"},
      {"/run/podman/podman.sock", "podman"},
  };
  // The order decides when several sockets exist: Docker itself runs on containerd, so a Docker
  // host can have both and is reported as docker.
  for (const auto& [path, name] : kSockets) {
    if (t.Exists(path)) return name;
  }
  return "none";
}

// Standard output of a command run without arguments, when it exits with status 0. A command
// that has not finished within the limit is killed and counts as failed.
std::optional<std::string> runCommand(const std::string& command) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the command; the copy that adddup2 makes on
  // descriptor 1 loses the flag and is the one written to.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = command;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = command.find('/') != std::string::npos
               ? ::posix_spawn(&pid, command.c_str(), &actions, nullptr, argv, environ)
               : ::posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end is closed right after this, whether or not the spawn worked: while it
  // is open, the reads below would not see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  bool timedOut = false;
  while (true) {
    // Worked out anew in each round, so earlier reads and interrupted polls count against the same
    // limit. A rest under one millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but thrown away, so the command does not block on a
    // full pipe. The test comes before the append, so the result can exceed 65536 bytes by up to
    // 4095.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The kill has to come before waitpid, which would otherwise wait as long as the command runs.
  // waitpid then collects the child, so it does not stay behind as a zombie.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The first hit wins. Container marks come before the vendor, because a container can see the
// vendor of the machine beneath it. The command is run after the file checks, as it costs a
// process; a failed run or an empty answer leaves the decision to the vendor file's presence.
std::string detectVirt(const Tree& t, const std::string& command) {
  if (t.Exists("/.dockerenv")) return "docker";
  if (auto cgroup = t.Read("/proc/1/cgroup")) {
    if (cgroup->find("docker") != std::string::npos) return "docker";
    if (cgroup->find("kubepods") != std::string::npos) return "kubernetes";
    if (cgroup->find("lxc") != std::string::npos) return "lxc";
  }
  if (auto vendor = t.Read("/sys/class/dmi/id/sys_vendor")) {
    std::string v(common::TrimSpace(common::ToLowerASCII(*vendor)));
    auto has = [&](const char* s) { return v.find(s) != std::string::npos; };
    if (has("qemu") || has("kvm")) return "kvm";
    if (has("vmware")) return "vmware";
    if (has("xen")) return "xen";
    if (has("microsoft")) return "hyperv";
    if (has("amazon ec2")) return "ec2";
    if (has("google")) return "gcp";
  }
  if (!command.empty()) {
    if (auto out = runCommand(command)) {
      std::string answer(common::TrimSpace(*out));
      if (answer == "none") return "bare-metal";
      if (!answer.empty()) return answer;
    }
  }
  return t.Exists("/sys/class/dmi/id/sys_vendor") ? "bare-metal" : "";
}

std::string readTimezone(const Tree& t, TimePoint now) {
  if (auto tz = t.Read("/etc/timezone")) {
    std::string name(common::TrimSpace(*tz));
    if (!name.empty()) return name;
  }
  char target[4096];
  // readlink gives the link's own text without a terminator, so n bounds the view. A target of
  // /usr/share/zoneinfo/Europe/Paris gives Europe/Paris: the 9 skipped characters are "zoneinfo/".
  ssize_t n = ::readlink(t.Path("/etc/localtime").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view link(target, static_cast<size_t>(n));
    if (auto at = link.find("zoneinfo/"); at != std::string_view::npos) return std::string(link.substr(at + 9));
  }
  // The last resort is the abbreviation in force at the given time, such as CET, taken from the
  // process's own zone and not from the tree.
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr || tm.tm_zone == nullptr) return {};
  return tm.tm_zone;
}

}  // namespace

std::string AgentVersion() { return QUARN_AGENT_VERSION; }

std::vector<NetInterface> SystemInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists an entry per address, so an interface can come up several times; this finds
  // its record by name or adds one. The returned reference holds until the next push_back, so it
  // must not be kept across entries.
  auto slot = [&](const ifaddrs* a) -> NetInterface& {
    for (auto& i : out) {
      if (i.Name == a->ifa_name) return i;
    }
    NetInterface i;
    i.Name = a->ifa_name;
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(i));
    return out.back();
  };
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& iface = slot(a);
    if (!a->ifa_addr) continue;
    common::IPAddress ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = common::IPAddress::FromV4(ntohl(sin->sin_addr.s_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    iface.Addresses.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

std::pair<std::string, std::string> readPrimaryIP(const std::vector<NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.Up || iface.Loopback) continue;
    for (const auto& ip : iface.Addresses) {
      if (!ip.V4() || ip.IsLoopback()) continue;
      return {ip.Unmap().ToString(), iface.Name};
    }
  }
  return {};
}

// Fills each empty hook with the real source, so the collecting code can call them without a test.
// An empty DetectVirtCommand is left alone and means that no command is run.
HostFacts::HostFacts(HostFactsOptions options) : options_(std::move(options)) {
  if (!options_.Uname) options_.Uname = systemUname;
  if (!options_.Interfaces) options_.Interfaces = SystemInterfaces;
  if (!options_.Now) options_.Now = SystemClock();
  if (options_.AgentVersion.empty()) options_.AgentVersion = AgentVersion();
}

void HostFacts::collectOnce() {
  Tree t(options_.Root);
  HostInfo& h = fixed_;
  h.Hostname = readHostname(t);
  h.OS = "linux";
  // The first non-empty PRETTY_NAME is kept, while for ID and ID_LIKE the last line counts. The
  // offsets 12, 3 and 8 are the prefix lengths. "ID_LIKE=" does not match "ID=", as its third
  // character is an underscore.
  t.Lines("/etc/os-release", [&](std::string_view line) {
    if (h.OSVersion.empty() && line.starts_with("PRETTY_NAME=")) h.OSVersion = trimQuotes(line.substr(12));
    if (line.starts_with("ID=")) h.Distro = trimQuotes(line.substr(3));
    if (line.starts_with("ID_LIKE=")) h.DistroLike = trimQuotes(line.substr(8));
    return true;
  });
  if (auto u = options_.Uname()) {
    h.KernelName = u->SystemName;
    h.KernelRelease = u->Release;
  } else {
    h.KernelName = "Linux";
  }
  h.Arch = buildArch();
  h.CPUCount = processCPUs;
  h.CPUModel = colonValue(t, "/proc/cpuinfo", "model name").value_or("");
  h.CPUMHz = parseNumber(colonValue(t, "/proc/cpuinfo", "cpu MHz").value_or(""));
  t.Lines("/proc/meminfo", [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return true;
    auto f = fields(line);
    if (f.size() >= 2) h.MemoryTotalBytes = leadingDigits(f[1]) * 1024;
    return false;
  });
  auto now = options_.Now();
  int64_t bootTime = 0;
  t.Lines("/proc/stat", [&](std::string_view line) {
    if (!line.starts_with("btime")) return true;
    auto f = fields(line);
    if (f.size() < 2) return true;
    bootTime = static_cast<int64_t>(leadingDigits(f[1]));
    return false;
  });
  // without it, uptime counts from this first collection
  h.BootTime = bootTime != 0 ? bootTime
                             : std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  h.AgentVersion = options_.AgentVersion;
  h.VirtType = detectVirt(t, options_.DetectVirtCommand);
  h.Timezone = readTimezone(t, now);
  h.SELinuxMode = readSELinux(t);
  h.AppArmor = readAppArmor(t);
  h.BPFLSM = readBPFLSM(t);
  h.ContainerRuntime = readContainerRuntime(t);
}

HostInfo HostFacts::Collect(std::string_view agentKind) {
  std::call_once(once_, [this] { collectOnce(); });
  HostInfo h = fixed_;
  h.AgentKind = std::string(agentKind);
  Tree t(options_.Root);
  auto now = options_.Now();
  // Counts from the boot time of the once-read: with btime 1000 and a clock at 4600 the uptime is
  // 3600 seconds.
  h.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - h.BootTime;

  auto mem = readMemInfo(t);
  // Both values are unsigned, so the comparison keeps a difference below zero from wrapping to a
  // huge number.
  h.MemoryUsedBytes = mem.available < mem.total ? mem.total - mem.available : 0;
  h.MemoryFreeBytes = mem.available;
  if (auto load = t.Read("/proc/loadavg")) {
    auto f = fields(*load);
    if (f.size() >= 3) {
      h.LoadAvg1 = parseNumber(f[0]);
      h.LoadAvg5 = parseNumber(f[1]);
      h.LoadAvg15 = parseNumber(f[2]);
    }
  }
  struct statfs fs{};
  if (::statfs(t.Path("/").c_str(), &fs) == 0) {
    h.DiskTotalBytes = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
    h.DiskFreeBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  }
  auto [ip, iface] = readPrimaryIP(options_.Interfaces());
  h.PrimaryIP = std::move(ip);
  h.PrimaryInterface = std::move(iface);
  return h;
}

HostInfo CollectHostInfo(std::string_view agentKind) {
  // Initialised once, at the first call, even when several threads arrive together; sharing this
  // one object is what limits the costly reads to one round.
  static HostFacts facts;
  return facts.Collect(agentKind);
}

nlohmann::ordered_json ToJSON(const HostInfo& h) {
  nlohmann::ordered_json j;
  // The two helpers drop empty and zero values, so a reader of the JSON cannot tell a measured 0,
  // such as an idle load average, from a value that could not be read.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, auto v) {
    if (v != 0) j[key] = v;
  };
  j["hostname"] = h.Hostname;
  j["os"] = h.OS;
  j["os_version"] = h.OSVersion;
  j["kernel_name"] = h.KernelName;
  j["kernel_release"] = h.KernelRelease;
  j["arch"] = h.Arch;
  j["cpu_count"] = h.CPUCount;
  text("cpu_model", h.CPUModel);
  number("cpu_mhz", h.CPUMHz);
  j["memory_total_bytes"] = h.MemoryTotalBytes;
  number("memory_used_bytes", h.MemoryUsedBytes);
  number("memory_free_bytes", h.MemoryFreeBytes);
  number("load_avg_1", h.LoadAvg1);
  number("load_avg_5", h.LoadAvg5);
  number("load_avg_15", h.LoadAvg15);
  j["uptime_seconds"] = h.UptimeSeconds;
  j["boot_time"] = h.BootTime;
  j["agent_version"] = h.AgentVersion;
  j["agent_kind"] = h.AgentKind;
  text("distro", h.Distro);
  text("distro_like", h.DistroLike);
  text("virt_type", h.VirtType);
  text("timezone", h.Timezone);
  number("disk_total_bytes", h.DiskTotalBytes);
  number("disk_free_bytes", h.DiskFreeBytes);
  text("primary_ip", h.PrimaryIP);
  text("primary_interface", h.PrimaryInterface);
  text("selinux_mode", h.SELinuxMode);
  text("apparmor", h.AppArmor);
  text("bpf_lsm", h.BPFLSM);
  text("container_runtime", h.ContainerRuntime);
  return j;
}

}  // namespace quarn::ebpf
