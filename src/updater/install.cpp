// Putting a downloaded executable in place and handing over to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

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
  std::string staging = target + ".new";
  if (::rename(downloaded.c_str(), staging.c_str()) != 0) {
    if (auto c = copyFile(downloaded, staging); !c) return Fail("install binary: " + c.error().message);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return Fail("replace binary: rename " + staging + " " + target + ": " + errnoText(errno));
  return {};
}

Status InstallAndSignal(const std::string& downloaded, const std::string& target, std::chrono::milliseconds delay) {
  if (auto st = Install(downloaded, target); !st) return st;
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGTERM);
  }).detach();
  return {};
}

Result<std::string> SelfExecutablePath() {
  static std::once_flag once;
  static Result<std::string> path = Fail("get executable: not read");
  std::call_once(once, [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      path = Fail("get executable: " + errnoText(errno));
    } else {
      path = std::string(buf, size_t(n));
    }
  });
  return path;
}

}  // namespace quarn::updater
