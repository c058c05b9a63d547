// Replacing the process image: the new image gets the process's arguments and environment, no
// inherited descriptors, default signal handlers and an empty mask; a failed replacement leaves
// the process as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

using quarn::testing::ReadFile;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// The process's own arguments after the program name, joined by spaces as "$*" joins them.
std::string ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg, joined;
  for (bool first = true; std::getline(in, arg, '\0'); first = false)
    if (!first) joined += (joined.empty() ? "" : " ") + arg;
  return joined;
}

// The bits of a "SigXxx:" line of /proc/<pid>/status.
uint64_t statusMask(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
  return ~uint64_t{0};
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(ExecImage, NewImageStartsFresh) {
  TempDir dir("exec-image");
  int kept = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // inheritable on purpose
  ASSERT_GT(kept, 2);
  std::string out = (dir.path() / "out").string();
  std::string script = (dir.path() / "image").string();
  // the shell blocks signals while it waits for a child: the mask is read by an exec'd cat
  WriteFile(script, "#!/bin/sh\nif [ -e /proc/$$/fd/" + std::to_string(kept) + " ]; then echo open; else echo closed; fi > " +
                        out + ".fd\nprintf '%s|%s' \"$*\" \"$QUARN_EXEC_IMAGE_TEST\" > " + out + ".args\n" +
                        "exec cat /proc/self/status > " + out + ".status\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGHUP, [](int) {});
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ::setenv("QUARN_EXEC_IMAGE_TEST", "carried", 1);
    (void)ExecImage(script);
    ::_exit(99);
  }
  ::close(kept);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the image was not replaced";

  EXPECT_EQ(ReadFile(out + ".fd"), "closed\n");
  EXPECT_EQ(ReadFile(out + ".args"), ownArguments() + "|carried");
  std::string st = ReadFile(out + ".status");
  EXPECT_EQ(statusMask(st, "SigBlk") & bit(SIGUSR2), 0u) << st;
  EXPECT_EQ(statusMask(st, "SigIgn") & bit(SIGUSR1), 0u) << st;
}

TEST(ExecImage, FailureLeavesTheProcessAsItWas) {
  struct sigaction handler {}, before {};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &before), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GT(fd, 2);

  auto st = ExecImage("/nonexistent/quarn");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "execve /nonexistent/quarn: No such file or directory");

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, handler.sa_handler);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace quarn::updater
