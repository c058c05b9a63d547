/*
 * Turns the calling process into one end of a two-namespace network. Build unshares, mounts its
 * own bpffs, forks a child to hold the second network namespace and runs ip commands on both
 * sides. The child's pid, kept in holder, ties the rest together: peerPrefix makes it the nsenter
 * target for Build and InPeer, and Destroy kills and reaps it. InPeer, IfIndex and LocalMAC need a
 * successful Build first.
 */
#include "ebpf/veth_world.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarn::ebpf::testing {
namespace {

pid_t holder = -1;

bool run(const std::string& command, std::string& why) {
  auto r = quarn::testing::RunCommand(command + " 2>&1");
  if (r.status == 0) return true;
  why = command + ": " + r.output;
  return false;
}

// A child in a network namespace of its own; it dies with the process that made it.
pid_t startHolder(std::string& why) {
  int fds[2];
  if (::pipe(fds) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect no signal will come, but the parent pid has
    // changed by then.
    if (::getppid() != parent) ::_exit(1);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &ok, 1);
    while (true) ::pause();
  }
  ::close(fds[1]);
  char ok = 0;
  // Waits until the child has unshared; before that, its /proc entry still names our own
  // namespace. With our write end closed, a child that dies early gives end of file instead of a
  // hang.
  ssize_t n = pid > 0 ? ::read(fds[0], &ok, 1) : 0;
  ::close(fds[0]);
  if (pid < 0 || n != 1 || !ok) {
    why = "peer namespace could not be made";
    if (pid > 0) ::kill(pid, SIGKILL);
    return -1;
  }
  return pid;
}

std::string peerPrefix() { return "nsenter --net=/proc/" + std::to_string(holder) + "/ns/net -- "; }

}  // namespace

bool VethWorld::Build(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to load BPF and make namespaces";
    return false;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0) {
    why = std::string("mount bpffs: ") + std::strerror(errno);
    return false;
  }
  holder = startHolder(why);
  if (holder < 0) return false;
  std::string peer = peerPrefix();
  // The chain stops at the first failure, leaving its reason in why. qfw1 must change namespace
  // before the peer can configure it; nodad makes the IPv6 addresses usable at once.
  return run("ip link set lo up", why) && run("ip link add qfw0 type veth peer name qfw1", why) &&
         run("ip link set qfw1 netns " + std::to_string(holder), why) &&
         run("ip addr add 192.0.2.1/24 dev qfw0", why) && run("ip -6 addr add 2001:db8::1/64 dev qfw0 nodad", why) &&
         run("ip link set qfw0 up", why) && run(peer + "ip link set lo up", why) &&
         run(peer + "ip addr add 192.0.2.2/24 dev qfw1", why) &&
         run(peer + "ip -6 addr add 2001:db8::2/64 dev qfw1 nodad", why) && run(peer + "ip link set qfw1 up", why);
}

void VethWorld::Destroy() {
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holder = -1;
  }
}

quarn::testing::CommandResult VethWorld::InPeer(const std::string& command) {
  // The command sits inside single quotes, so it must not contain any itself.
  return quarn::testing::RunCommand(peerPrefix() + "sh -c '" + command + "' 2>&1");
}

int VethWorld::IfIndex() { return static_cast<int>(if_nametoindex(Interface)); }

std::string VethWorld::LocalMAC() {
  ifreq req{};
  std::strncpy(req.ifr_name, Interface, IFNAMSIZ - 1);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  ::close(fd);
  if (rc != 0) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

}  // namespace quarn::ebpf::testing
