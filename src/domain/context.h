#pragma once
// Cancellation for one piece of work: a stop request and an optional deadline.
#include <stop_token>

#include "common/clock.h"

namespace quarn::domain {

struct Context {
  std::stop_token stop;
  TimePoint deadline{};  // zero: none

  bool Done() const {
    if (stop.stop_requested()) return true;
    return !IsZero(deadline) && std::chrono::system_clock::now() >= deadline;
  }
};

}  // namespace quarn::domain
