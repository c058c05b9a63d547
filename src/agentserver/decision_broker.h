#pragma once
// Live WAF decisions fanned out per project. Each project keeps a replay of its last 100
// decisions, which a new subscriber receives first. Publishing never waits for a reader: a full
// queue loses its oldest event. Everything lives in memory and is lost on restart.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <chrono>

namespace quarn::agent::v1 {
class WAFDecisionEvent;
}

namespace quarn::agentserver {

// Shared by reference once published; nobody changes it afterwards.
using DecisionEventPtr = std::shared_ptr<const agent::v1::WAFDecisionEvent>;

// A bounded first-in-first-out queue of events. The broker offers and discards without waiting;
// the subscriber's reader pops, waiting when it likes. Closed by Unsubscribe.
class DecisionQueue {
 public:
  explicit DecisionQueue(size_t capacity) : capacity_(capacity) {}
  size_t Capacity() const { return capacity_; }

  bool TryPush(DecisionEventPtr e);
  std::optional<DecisionEventPtr> TryPop();
  // Waits up to `wait` for an event; none on time-out or when closed and drained.
  std::optional<DecisionEventPtr> Pop(std::chrono::milliseconds wait);
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  friend class DecisionBroker;
  // TryPush without waking the reader, and the wake-up apart: the broker pushes under its lock
  // (which keeps the order) and wakes the readers after releasing it.
  bool pushQuiet(DecisionEventPtr& e);
  void wake();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DecisionEventPtr> items_;
  bool closed_ = false;
};

struct Subscriber {
  std::string ProjectID;
  std::shared_ptr<DecisionQueue> Ch;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

class DecisionBroker {
 public:
  static constexpr size_t kReplay = 100;
  static constexpr int kDefaultCapacity = 64;

  // A capacity of 0 or less gives 64. The project's replay goes into the queue first, oldest
  // first; what does not fit is skipped.
  SubscriberPtr Subscribe(const std::string& projectID, int capacity);
  // Closes the queue once; absent or already removed subscribers change nothing.
  void Unsubscribe(const SubscriberPtr& sub);
  void Publish(const std::string& projectID, DecisionEventPtr event);
  size_t SubscriberCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<SubscriberPtr>> subscribers_;
  std::map<std::string, std::deque<DecisionEventPtr>> replay_;
};

std::shared_ptr<DecisionBroker> NewDecisionBroker();

}  // namespace quarn::agentserver
