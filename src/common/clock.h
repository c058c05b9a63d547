#pragma once
// Wall-clock instants with nanosecond resolution; the zero value means "none". Components
// that expire things take a Clock so tests can move time by hand.
#include <atomic>
#include <chrono>
#include <functional>

namespace quarn {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool IsZero(TimePoint t) { return t.time_since_epoch().count() == 0; }

using Clock = std::function<TimePoint()>;

inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// A clock for tests: starts at a fixed instant and moves only when told to.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)))
      : nanos_(start.time_since_epoch().count()) {}
  TimePoint Now() const { return TimePoint(TimePoint::duration(nanos_.load())); }
  void Advance(Duration d) { nanos_ += std::chrono::duration_cast<TimePoint::duration>(d).count(); }
  void Set(TimePoint t) { nanos_ = t.time_since_epoch().count(); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<TimePoint::duration::rep> nanos_;
};

}  // namespace quarn
