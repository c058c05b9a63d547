#pragma once
// A manager on the test veth with its own pin directory, its log lines captured.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ebpf/kernel_env.h"
#include "ebpf/log_capture.h"
#include "ebpf/manager.h"

namespace quarn::ebpf::testing {

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_KERNEL(); }
  void TearDown() override {
    if (mgr) mgr->Stop();
  }

  static ManagerConfig Config(std::string xdp = QUARN_TEST_XDP_OBJECT, std::string tc = QUARN_TEST_TC_OBJECT) {
    ManagerConfig c;
    c.Interface = KernelEnv::Interface;
    c.XDPObjectPath = std::move(xdp);
    c.TCObjectPath = std::move(tc);
    c.PinPath = KernelEnv::NewPinPath();
    c.XDPMode = XDPModeSKB;
    c.MetricsPollMs = 100;
    return c;
  }

  // Starts a manager; false (with the error recorded) when it did not start.
  bool Start(ManagerConfig c) {
    mgr = NewManager(std::move(c), logs.Sink());
    auto ok = mgr->Start();
    if (!ok) ADD_FAILURE() << "start: " << ok.error().message;
    return ok.has_value();
  }

  // Enforce mode with drops logged; everything else as given.
  void Enforce(GlobalConfigAPI g = {}) {
    g.Enabled = true;
    g.MonitorOnly = false;
    g.LogBlocked = true;
    ASSERT_TRUE(mgr->UpdateGlobalConfig(g));
  }

  // Events matching the predicate among the newest ones.
  template <class Pred>
  std::vector<Event> EventsWhere(Pred pred) {
    std::vector<Event> out;
    for (auto& e : mgr->DrainRecentEvents(static_cast<int>(Manager::maxRecentEvents))) {
      if (pred(e)) out.push_back(std::move(e));
    }
    return out;
  }
  template <class Pred>
  bool WaitForEvents(size_t n, Pred pred) {
    return Eventually([&] { return EventsWhere(pred).size() >= n; });
  }

  LogCapture logs;
  std::unique_ptr<Manager> mgr;
};

}  // namespace quarn::ebpf::testing
