// Download against a python3 http.server on loopback (digests from sha256sum), and installation
// over same-file-system and cross-file-system paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"
#include "updater/file_server.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
using quarn::testing::FileServer;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::ScopedTmpDir;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// The tool prints the 64 hex digits first and the file name after them. If it fails the result is
// shorter, which the size check in SetUp catches.
std::string sha256sum(const fs::path& p) {
  auto r = RunCommand("sha256sum " + p.string());
  return r.output.substr(0, 64);
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The expected digest comes from the sha256sum tool over a local copy of the served bytes, so the
// hashing in Download is checked against a separate implementation. The copy lies in scratch, not
// in tmp, so that tmp holds nothing but what Download leaves there.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(quarn::testing::HavePython(), "python3 (Debian python3)");
    ASSERT_TRUE(server.Ready());
    server.Put("agent", content);
    WriteFile(scratch.path() / "agent", content);
    digest = sha256sum(scratch.path() / "agent");
    ASSERT_EQ(digest.size(), 64u);
  }
  std::string content = std::string(300'000, 'x') + "#!/bin/sh\necho new\n";
  std::string digest;
  FileServer server;
  TempDir scratch{"updater-scratch"};
  TempDir tmp{"updater-tmp"};
};

TEST_F(DownloadTest, VerifiedFileIsExecutableInTheTemporaryDirectory) {
  ScopedTmpDir t(tmp.str());
  auto path = Download(server.URL("agent"), digest);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::path(*path).parent_path(), tmp.path());
  std::string name = fs::path(*path).filename().string();
  ASSERT_TRUE(name.starts_with("quarn-update-")) << name;
  // "quarn-update-" is 13 characters long; what follows may hold digits only.
  EXPECT_EQ(name.substr(13).find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(ReadFile(*path), content);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DownloadTest, FailuresNameTheStepAndLeaveNoFile) {
  std::string upper = digest;
  // toupper is undefined for negative values, which a plain char can have, hence the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  server.Put("other", "another file");
  uint16_t closedPort = 0;
  int fd = quarn::testing::ListenLoopback(closedPort);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there any more
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/agent";

  // With prefix set, only the start of the message is compared, because the rest is the other
  // file's digest or the text of a connection error. The upper-case row shows that digests are
  // compared letter by letter, and the empty-digest row that an empty digest does not switch the
  // check off.
  struct Case {
    std::string name, url, sha, want;
    bool prefix;
  } cases[] = {
      {"upper-case digest", server.URL("agent"), upper,
       "sha256 mismatch: got " + digest + ", want " + upper, false},
      {"different file", server.URL("other"), digest, "sha256 mismatch: got ", true},
      {"empty digest", server.URL("agent"), "", "sha256 mismatch: got " + digest + ", want ", false},
      {"not found", server.URL("missing"), digest, "download returned 404 for " + server.URL("missing"), false},
      {"refused", refused, digest, "download " + refused + ": ", true},
  };
  ScopedTmpDir t(tmp.str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Download(c.url, c.sha);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.want);
    }
    // Counted after each case, so a leftover is reported under the case that made it.
    EXPECT_EQ(entries(tmp.path()), 0u);
  }
}

TEST_F(DownloadTest, MissingTemporaryDirectoryFailsAtCreate) {
  ScopedTmpDir t((tmp.path() / "absent").string());
  auto r = Download(server.URL("agent"), digest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create temp: ")) << r.error().message;
}

// A running copy of sleep at the target keeps its image while the file is replaced.
TEST(InstallTest, ReplacesTargetInOneRenameWhileItRuns) {
  TempDir dir("install");
  fs::path target = dir.path() / "agent";
  fs::copy_file("/bin/sleep", target);
  // The 30 seconds bound the child's life should an assertion end the test before the kill below.
  pid_t pid = quarn::testing::Spawn({target.string(), "30"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(quarn::testing::WaitUntil([&] { return fs::exists("/proc/" + std::to_string(pid) + "/exe"); }));
  WriteFile(dir.path() / "download", "new image");
  ASSERT_TRUE(Install((dir.path() / "download").string(), target.string()));
  EXPECT_EQ(ReadFile(target), "new image");
  EXPECT_FALSE(fs::exists(dir.path() / "agent.new"));
  EXPECT_FALSE(fs::exists(dir.path() / "download"));  // renamed, not copied
  EXPECT_EQ(::kill(pid, 0), 0);                      // still running its old image
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// /dev/shm is tmpfs, a file system of its own: rename fails there and the file is copied.
TEST(InstallTest, CopiesAcrossFileSystems) {
  TempDir dir("install-xfs");
  // This file lies outside the TempDir, so the test removes it itself at the end; the process id
  // keeps parallel runs apart.
  fs::path src = fs::path("/dev/shm") / ("quarn-update-test-" + std::to_string(::getpid()));
  struct stat a {}, b {};
  // Equal device numbers mean one file system, where the rename would succeed and the copy would
  // not be exercised.
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.str().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system beside the test directory";
  WriteFile(src, "copied image");
  ::chmod(src.c_str(), 0600);
  fs::path target = dir.path() / "agent";
  WriteFile(target, "old");
  // Longer than the new image on purpose: if the staging file were written over without being
  // truncated, its tail would show up in the target.
  WriteFile(dir.path() / "agent.new", "stale staging file that is longer than the new one");
  ASSERT_TRUE(Install(src.string(), target.string()));
  EXPECT_EQ(ReadFile(target), "copied image");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The source was set to 0600, so 0755 here must come from Install and not from the copied file's
  // own mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir.path() / "agent.new"));
  EXPECT_TRUE(fs::exists(src));  // a copy leaves the download where it was
  fs::remove(src);
}

TEST(InstallTest, FailuresNameTheStep) {
  TempDir dir("install-fail");
  WriteFile(dir.path() / "download", "image");
  // A file cannot be renamed over a directory, so this target fails at the replacing step, while
  // the absent directory already fails at the step before it.
  fs::create_directories(dir.path() / "busy" / "inside");
  struct Case {
    std::string name, target, wantPrefix;
  } cases[] = {
      {"no such directory", (dir.path() / "absent" / "agent").string(), "install binary: "},
      {"target is a non-empty directory", (dir.path() / "busy").string(), "replace binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Install((dir.path() / "download").string(), c.target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << r.error().message;
  }
}

TEST(SelfExecutableTest, IsTheResolvedRunningImage) {
  auto p = SelfExecutablePath();
  ASSERT_TRUE(p) << p.error().message;
  // canonical follows the /proc link, so the expected value is the real path of the test binary
  // and not the link's own name.
  EXPECT_EQ(*p, fs::canonical("/proc/self/exe").string());
  EXPECT_TRUE(fs::path(*p).is_absolute());
}

}  // namespace
}  // namespace quarn::updater
