#pragma once
// A trace manager on the running kernel, its log lines captured. The suites run in the private
// mount and network namespaces of kernel_env.h, with tracefs mounted there when the host has
// none; they act only on children they start themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ebpf/kernel_env.h"
#include "ebpf/log_capture.h"
#include "ebpf/trace_manager.h"
#include "ebpf/tracefs.h"

namespace quarn::ebpf::testing {

class TraceKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_KERNEL();
    static std::string why;
    static const bool ready = PrepareTracefs(false, why);
    QUARN_REQUIRE_PEER(ready, why);
  }
  void TearDown() override {
    if (mgr) mgr->Stop();
  }

  // Starts a manager on the object; false (with the error recorded) when it did not start.
  bool Start(std::string object = QUARN_TEST_TRACE_OBJECT) {
    mgr = NewTraceManager(TraceManagerConfig{std::move(object)}, logs.Sink());
    auto ok = mgr->Start();
    if (!ok) ADD_FAILURE() << "start: " << ok.error().message;
    return ok.has_value();
  }

  template <class Pred>
  std::vector<TraceEvent> EventsWhere(Pred pred) {
    std::vector<TraceEvent> out;
    for (auto& e : mgr->DrainRecentTraceEvents(0)) {
      if (pred(e)) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<TraceEvent> EventsOf(uint32_t pid) {
    return EventsWhere([pid](const TraceEvent& e) { return e.PID == pid; });
  }

  // A name no other process on the host has: comm keeps 15 bytes.
  static std::string UniqueName(const char* prefix) { return prefix + std::to_string(::getpid()); }

  LogCapture logs;
  std::unique_ptr<TraceManager> mgr;
};

// A child reaped within the limit: its wait status, or -1 after killing it at the limit.
inline int WaitChild(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

inline bool KilledBy(int status, int sig) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == sig; }

}  // namespace quarn::ebpf::testing
