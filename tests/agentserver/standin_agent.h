#pragma once
// A python3-grpcio stand-in agent (agent_standin.py) as a child process: messages go out, server
// messages come back as JSON lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quarn::agentserver::controltest {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quarn::testing::ReadFile;

// Python and gRPC start slowly on a busy machine: the stand-ins get longer than WaitUntil's 5 s.
inline bool waitLong(const std::function<bool()>& ready) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One stand-in agent process: messages go out, server messages come back as JSON lines.
class PyAgent {
 public:
  PyAgent(const std::vector<std::string>& args, const std::filesystem::path& outFile) : out_(outFile) {
    int in[2];
    // close-on-exec: a later agent must not hold this one's input open
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::close(in[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~PyAgent() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  std::vector<json> lines() const {
    std::vector<json> v;
    std::istringstream in(ReadFile(out_));
    for (std::string l; std::getline(in, l);) {
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded()) v.push_back(j);
    }
    return v;
  }
  // The server messages once `expect` of them arrived; null when the call ended first.
  json ready() {
    json got;
    bool ended = false;
    waitLong([&] {
      for (const auto& l : lines()) {
        if (l.contains("ready")) got = l["ready"];
        if (l.contains("code")) ended = true;
      }
      return !got.is_null() || ended;
    });
    return got;
  }
  // Closes the sending side and gives the final report.
  json finish() {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    done_ = true;
    auto ls = lines();
    return ls.empty() ? json() : ls.back();
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
};

// The command line of a stand-in: stubs, target, CA, client certificate and key ("-" none),
// message file, how many server messages make it ready, and whether it holds the stream open.
inline std::vector<std::string> StandinArgs(const std::string& stubs, const std::string& target, const std::string& ca,
                                            const std::string& cert, const std::string& key,
                                            const std::string& messages, int expect, bool hold) {
  return {"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/agentserver/agent_standin.py",
          stubs, target, ca, cert, key, messages, std::to_string(expect), hold ? "1" : "0"};
}

}  // namespace quarn::agentserver::controltest
