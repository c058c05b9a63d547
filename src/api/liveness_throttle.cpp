#include "api/liveness_throttle.h"

#include <utility>

namespace quarn::api {

LivenessThrottle::LivenessThrottle(Clock now, Duration interval, size_t capacity)
    : now_(std::move(now)), interval_(interval), capacity_(capacity) {}

bool LivenessThrottle::Due(const std::string& agentID) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto it = stored_.find(agentID);
  return it == stored_.end() || now - it->second >= interval_;
}

void LivenessThrottle::Stored(const std::string& agentID) {
  auto now = now_();
  std::lock_guard lock(mu_);
  if (auto it = stored_.find(agentID); it != stored_.end()) {
    it->second = now;
    return;
  }
  if (stored_.size() >= capacity_ && now - swept_ >= interval_) {
    // entries older than the interval say nothing any more; a sweep at most once an interval
    std::erase_if(stored_, [&](const auto& e) { return now - e.second >= interval_; });
    swept_ = now;
  }
  // a full table remembers no more agents: theirs is stored on every contact, as if due
  if (stored_.size() < capacity_) stored_.emplace(agentID, now);
}

}  // namespace quarn::api
