#pragma once
// Adding a number of seconds from a setting to a time point without wrapping round.
#include <cstdint>
#include <limits>

#include "common/clock.h"

namespace quarn {

// t plus a count of seconds from a setting, held at the clock's last instant instead of wrapping:
// a lock-out of 10^10 seconds overflows nanoseconds and would otherwise end before it began.
inline TimePoint AddSecondsSaturating(TimePoint t, int64_t seconds) {
  using Rep = TimePoint::duration::rep;
  constexpr Rep perSecond = std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(1)).count();
  Rep now = t.time_since_epoch().count();
  if (seconds > 0 && seconds > (std::numeric_limits<Rep>::max() - now) / perSecond) return TimePoint::max();
  if (seconds < 0 && seconds < (std::numeric_limits<Rep>::min() - now) / perSecond) return TimePoint::min();
  return t + std::chrono::seconds(seconds);
}

}  // namespace quarn
