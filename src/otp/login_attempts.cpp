/*
 * Counts failures per key and turns the count into a timed lock, with one mutex over all entries.
 * RecordFailure raises the count and at the limit replaces it with a lock deadline; IsLocked reads
 * that deadline and blanks an entry whose lock has run out; Reset forgets the key.
 */
#include "otp/login_attempts.h"

#include <algorithm>
#include <chrono>

namespace quarn::otp {
namespace {

// The cast truncates, so 90.7 s gives 90; the floor of 1 keeps a lock with 0.4 s left from
// reporting a zero wait.
int64_t wholeSeconds(Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

LoginAttemptStore::LoginAttemptStore(int max, int lockMinutes, Clock clock)
    : maxAttempts(max < 1 ? 5 : max),
      lockDuration(std::chrono::minutes(lockMinutes < 1 ? 15 : lockMinutes)),
      clock_(std::move(clock)) {}

std::pair<bool, int64_t> LoginAttemptStore::IsLocked(std::string_view key) {
  std::lock_guard lock(mu);
  auto it = entries.find(key);
  if (it == entries.end()) return {false, 0};
  auto& e = it->second;
  if (IsZero(e.lockedUntil)) return {false, 0};
  TimePoint now = clock_();
  if (now <= e.lockedUntil) return {true, wholeSeconds(e.lockedUntil - now)};
  e = loginAttemptEntry{};
  return {false, 0};
}

std::pair<bool, int64_t> LoginAttemptStore::RecordFailure(std::string_view key) {
  std::lock_guard lock(mu);
  TimePoint now = clock_();
  // Must come before the find: pruning may erase this very key, which would leave the iterator
  // dangling.
  prune(now);
  auto it = entries.find(key);
  if (it == entries.end()) it = entries.emplace(std::string(key), loginAttemptEntry{}).first;
  auto& e = it->second;
  if (now < e.lockedUntil) return {true, wholeSeconds(e.lockedUntil - now)};
  e.lastFailure = now;
  if (++e.failedCount < maxAttempts) return {false, 0};
  // Starting again from zero means that after the lock it takes maxAttempts new failures to lock
  // once more.
  e.failedCount = 0;
  e.lockedUntil = now + lockDuration;
  return {true, wholeSeconds(lockDuration)};
}

// Runs with mu already held by RecordFailure; std::mutex is not recursive, so it must not lock
// again.
void LoginAttemptStore::prune(TimePoint now) {
  if (now - lastPrune < std::chrono::minutes(1)) return;
  lastPrune = now;
  std::erase_if(entries, [&](const auto& kv) {
    const auto& e = kv.second;
    return e.lockedUntil < now && now - e.lastFailure > lockDuration;
  });
}

size_t LoginAttemptStore::Size() {
  std::lock_guard lock(mu);
  return entries.size();
}

void LoginAttemptStore::Reset(std::string_view key) {
  std::lock_guard lock(mu);
  auto it = entries.find(key);
  if (it != entries.end()) entries.erase(it);
}

}  // namespace quarn::otp
