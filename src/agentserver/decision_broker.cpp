/*
 * Fans decision events out to the subscribers of a project through bounded queues and keeps recent
 * events for newcomers. Publish stores the event for replay and fills the queues under the
 * broker's lock, then wakes the readers after releasing it. Readers wait on their own queue's
 * mutex, so a sleeping reader does not hold up the broker.
 */
#include "agentserver/decision_broker.h"

#include <iterator>
#include <vector>

namespace quarn::agentserver {

bool DecisionQueue::TryPush(DecisionEventPtr e) {
  if (!pushQuiet(e)) return false;
  wake();
  return true;
}

bool DecisionQueue::pushQuiet(DecisionEventPtr& e) {
  std::lock_guard lock(mu_);
  // The event is moved only after this check, so a refused push leaves the caller's pointer intact
  // for another try.
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(e));
  return true;
}

void DecisionQueue::wake() { cv_.notify_one(); }

std::optional<DecisionEventPtr> DecisionQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<DecisionEventPtr> DecisionQueue::Pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); });
  // Tests for items and not for closed_, so events queued before Close can still be read.
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void DecisionQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DecisionQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t DecisionQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

SubscriberPtr DecisionBroker::Subscribe(const std::string& projectID, int capacity) {
  if (capacity <= 0) capacity = kDefaultCapacity;
  auto sub = std::make_shared<Subscriber>(Subscriber{projectID, std::make_shared<DecisionQueue>(capacity)});
  std::unique_lock lock(mu_);
  subscribers_[projectID].insert(sub);
  // Replayed under the same lock that Publish takes, so a concurrent event arrives either through
  // the replay or live, not twice.
  if (auto it = replay_.find(projectID); it != replay_.end())
    for (const auto& e : it->second) (void)sub->Ch->TryPush(e);
  return sub;
}

void DecisionBroker::Unsubscribe(const SubscriberPtr& sub) {
  if (!sub) return;
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(sub->ProjectID);
  // A second call for the same subscriber erases nothing and returns here.
  if (it == subscribers_.end() || it->second.erase(sub) == 0) return;
  sub->Ch->Close();
  if (it->second.empty()) subscribers_.erase(it);
}

void DecisionBroker::Publish(const std::string& projectID, DecisionEventPtr event) {
  // Mostly one subscriber or none: room for a few without an allocation.
  std::shared_ptr<DecisionQueue> few[4];
  std::vector<std::shared_ptr<DecisionQueue>> more;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    auto& replay = replay_[projectID];
    replay.push_back(event);
    while (replay.size() > kReplay) replay.pop_front();
    auto it = subscribers_.find(projectID);
    if (it == subscribers_.end()) return;
    for (const auto& sub : it->second) {
      // A copy for each subscriber, since a successful push moves the pointer away.
      auto e = event;
      if (!sub->Ch->pushQuiet(e)) {
        // a slow reader loses its oldest queued event, never the newest
        (void)sub->Ch->TryPop();
        if (!sub->Ch->pushQuiet(e)) continue;
      }
      if (n < std::size(few)) few[n] = sub->Ch;
      else more.push_back(sub->Ch);
      ++n;
    }
  }
  // With six subscribers n is 6: four queues sit in few and two in more, so this loop stops at 4.
  // The shared pointers keep a queue alive even if its subscriber has left meanwhile.
  for (size_t i = 0; i < n && i < std::size(few); ++i) few[i]->wake();
  for (const auto& q : more) q->wake();
}

size_t DecisionBroker::SubscriberCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [_, set] : subscribers_) n += set.size();
  return n;
}

std::shared_ptr<DecisionBroker> NewDecisionBroker() { return std::make_shared<DecisionBroker>(); }

}  // namespace quarn::agentserver
