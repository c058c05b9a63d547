#pragma once
// When an agent's liveness ("last seen", with its host's) is stored. Agents push several times a
// second between them all, and every read of liveness tolerates far more than a few seconds of
// age (a host counts as online for 90 s after it was seen), so each agent's is stored at most
// once an interval: an agent's first contact since the process started is stored at once, and so
// is any contact an interval after the last store. A host marked offline has been silent for far
// longer than the interval, so its next contact brings it back online at once.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/clock.h"

namespace quarn::api {

class LivenessThrottle {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  explicit LivenessThrottle(Clock now = SystemClock(), Duration interval = kInterval, size_t capacity = 65536);

  // True when the agent's liveness is to be stored now: never stored, or stored an interval ago.
  bool Due(const std::string& agentID);
  // The agent's liveness was stored (by its own write, or by another that marks it seen). Only a
  // successful write counts, so a failed one is tried again on the next contact.
  void Stored(const std::string& agentID);

 private:
  Clock now_;
  const Duration interval_;
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> stored_;
  TimePoint swept_{};
};

}  // namespace quarn::api
