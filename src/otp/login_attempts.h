#pragma once
// Failed password sign-ins per "email|client address", locking the pair out for a while.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"

namespace quarn::otp {

struct loginAttemptEntry {
  int failedCount = 0;
  TimePoint lockedUntil{};
  TimePoint lastFailure{};
};

class LoginAttemptStore {
 public:
  LoginAttemptStore(int maxAttempts, int lockMinutes, Clock clock = SystemClock());

  // Both answer (locked, whole seconds to wait, at least 1 when locked).
  std::pair<bool, int64_t> IsLocked(std::string_view key);
  std::pair<bool, int64_t> RecordFailure(std::string_view key);
  void Reset(std::string_view key);
  size_t Size();  // keys held

 private:
  // Drops the keys that no longer lock or count: a lock that has run out, and failures older
  // than one lock time. Runs at most once a minute, from RecordFailure.
  void prune(TimePoint now);

  std::mutex mu;
  TimePoint lastPrune{};
  std::map<std::string, loginAttemptEntry, std::less<>> entries;
  int maxAttempts;
  Duration lockDuration;
  Clock clock_;
};

}  // namespace quarn::otp
