// Putting a downloaded executable in place and handing over to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"

extern char** environ;

#include "updater/updater.h"

namespace quarn::updater {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open " + from + ": " + errnoText(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail("open " + to + ": " + errnoText(err));
  }
  // Holds the first failure: the later chmod and close report theirs only while this is still
  // good, but both descriptors are closed either way.
  Status st;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail("read " + from + ": " + errnoText(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Fail("write " + to + ": " + errnoText(errno));
        break;
      }
      off += w;
    }
    // The break in the write loop leaves only that loop; this one stops the reading.
    if (!st) break;
  }
  // an existing staging file keeps its old mode through O_TRUNC
  if (st && ::fchmod(out, 0755) != 0) st = Fail("chmod " + to + ": " + errnoText(errno));
  if (::close(out) != 0 && st) st = Fail("close " + to + ": " + errnoText(errno));
  ::close(in);
  return st;
}

}  // namespace

Status Install(const std::string& downloaded, const std::string& target) {
  // The staging file lies beside the target, hence normally on the same file system, where the
  // last rename swaps the file in one step and nobody sees a half-written executable.
  std::string staging = target + ".new";
  // Any failed rename leads to the copy, not just one across file systems, and the copy's error is
  // the one reported.
  if (::rename(downloaded.c_str(), staging.c_str()) != 0) {
    if (auto c = copyFile(downloaded, staging); !c) return Fail("install binary: " + c.error().message);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return Fail("replace binary: rename " + staging + " " + target + ": " + errnoText(errno));
  return {};
}

Status InstallAndSignal(const std::string& downloaded, const std::string& target, std::chrono::milliseconds delay) {
  if (auto st = Install(downloaded, target); !st) return st;
  // The delay is captured by value because this function returns before the detached thread is
  // done with it.
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGTERM);
  }).detach();
  return {};
}

Status InstallAndExec(const std::string& downloaded, std::chrono::milliseconds delay) {
  auto self = SelfExecutablePath();
  if (!self) return Fail(self.error());
  std::error_code ec;
  // Install's rename would replace a symbolic link itself, so the link is resolved first and the
  // real file behind it is replaced.
  auto target = std::filesystem::canonical(*self, ec);
  if (ec) return Fail("eval symlinks: " + ec.message());
  if (auto st = Install(downloaded, target.string()); !st) return st;
  std::thread([delay, path = target.string()] {
    std::this_thread::sleep_for(delay);
    // ExecImage comes back only when it failed, so st holds an error and can be read without a
    // test.
    auto st = ExecImage(path);
    log::Printf("[updates] re-exec {} failed: {}; still running the old version", path, st.error().message);
  }).detach();
  return {};
}

Status ExecImage(const std::string& path) {
  std::vector<std::string> args;
  {
    // Each argument ends in a NUL, so splitting there keeps spaces and empty arguments: "a", NUL,
    // NUL, "b", NUL gives "a", "" and "b".
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  if (args.empty()) return Fail("cannot read the argument list");
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until execve has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Descriptors such as the listening socket must not outlive the old image; the ones changed
  // here are put back should the new image not start.
  std::vector<int> marked;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      // Standard input, output and error stay open for the new image, and the directory's own
      // descriptor is closed below. The entries "." and ".." read as 0 and drop out here as well.
      if (fd <= 2 || fd == own) continue;
      int flags = ::fcntl(fd, F_GETFD);
      // Descriptors that already carry the flag are not listed, or the undo below would strip a
      // flag that was set before.
      if (flags < 0 || (flags & FD_CLOEXEC)) continue;
      if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) marked.push_back(fd);
    }
    ::closedir(d);
  }
  // The new image starts as a fresh process would: default handlers, nothing blocked.
  std::vector<std::pair<int, struct sigaction>> saved;
  // execve resets caught signals by itself but leaves ignored ones ignored, so each is set to its
  // default here. SIGKILL and SIGSTOP cannot be changed; numbers that sigaction refuses are simply
  // not saved.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {}, old {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, &old) == 0) saved.emplace_back(sig, old);
  }
  // The new image inherits the calling thread's mask, so a signal blocked here would stay blocked
  // there.
  sigset_t none, oldMask;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &oldMask);

  ::execve(path.c_str(), argv.data(), environ);
  // Kept before the calls that restore the old state can overwrite errno.
  int err = errno;

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  for (auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
  for (int fd : marked) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  return Fail("execve " + path + ": " + errnoText(err));
}

Result<std::string> SelfExecutablePath() {
  static std::once_flag once;
  static Result<std::string> path = Fail("get executable: not read");
  // The link is read once even if that fails: later calls return the same path or the same error.
  std::call_once(once, [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      path = Fail("get executable: " + errnoText(errno));
    } else {
      // readlink writes no closing NUL, so the length has to come from n.
      path = std::string(buf, size_t(n));
    }
  });
  return path;
}

}  // namespace quarn::updater
