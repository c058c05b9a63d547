#pragma once
// A python3 http.server over a directory of its own, on a free loopback port; HTTPS when given a
// certificate and its key.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarn::testing {

class FileServer {
 public:
  explicit FileServer(const std::string& certFile = "", const std::string& keyFile = "")
      : dir_("file-server"), scheme_(certFile.empty() ? "http" : "https") {
    std::filesystem::create_directory(dir_.path() / "files");
    // Debian's python3: a version manager's shim on the search path can take seconds to start
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/updater/file_server.py",
                                     (dir_.path() / "files").string(), (dir_.path() / "port").string()};
    if (!certFile.empty()) args.insert(args.end(), {certFile, keyFile});
    pid_ = Spawn(args);
    ready_ = WaitUntil([&] { return std::filesystem::exists(dir_.path() / "port"); });
  }
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  void Put(const std::string& name, const std::string& content) const { WriteFile(dir_.path() / "files" / name, content); }
  void Remove(const std::string& name) const { std::filesystem::remove(dir_.path() / "files" / name); }
  std::string Base() const { return scheme_ + "://127.0.0.1:" + ReadFile(dir_.path() / "port"); }
  std::string URL(const std::string& name) const { return Base() + "/" + name; }

 private:
  TempDir dir_;
  std::string scheme_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Points TMPDIR at a directory of the test, so leftovers are visible.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

inline bool HavePython() { return RunCommand("test -x /usr/bin/python3").status == 0; }

}  // namespace quarn::testing
