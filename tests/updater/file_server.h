#pragma once
// A python3 http.server over a directory of its own, on a free loopback port.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace quarn::testing {

class FileServer {
 public:
  FileServer() : dir_("file-server") {
    std::filesystem::create_directory(dir_.path() / "files");
    // Debian's python3: a version manager's shim on the search path can take seconds to start
    pid_ = Spawn({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/updater/file_server.py",
                  (dir_.path() / "files").string(), (dir_.path() / "port").string()});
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
  std::string URL(const std::string& name) const {
    return "http://127.0.0.1:" + ReadFile(dir_.path() / "port") + "/" + name;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

inline bool HavePython() { return RunCommand("test -x /usr/bin/python3").status == 0; }

}  // namespace quarn::testing
