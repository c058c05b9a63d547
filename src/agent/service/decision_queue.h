#pragma once
// Decision records of the inline proxy and the analysis routes, and the process-wide queue their
// events wait in for the control stream. Offering never waits: a full queue gives up its oldest
// event, so recording never slows a request and the newest decisions survive an outage.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn::agent::v1 {
class WAFDecisionEvent;
}

namespace quarn::agent {

struct decisionRecord {
  std::string AppID;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string RemoteAddr;
  std::string UserAgent;
  std::string ContentType;
  std::string Action;
  int64_t Score = 0;
  std::vector<std::string> Categories;
  std::string CWE;
  std::string MatchDetail;
  std::string AnalyzeMethod;
  int64_t BodySize = 0;
  int64_t LatencyUS = 0;
  std::string BodyPreview;
  std::string Mode;
  std::chrono::system_clock::time_point EventTime{};
};

std::shared_ptr<v1::WAFDecisionEvent> toDecisionEvent(const decisionRecord& rec);

// Bounded multi-producer multi-consumer ring; TryPush and TryPop never block. It holds the plain
// records: the protocol message is built only for a record that is taken out to be sent, not for
// every judged request (most are dropped unsent while nothing drains the queue).
class decisionQueue {
 public:
  explicit decisionQueue(size_t capacity);
  ~decisionQueue();
  decisionQueue(const decisionQueue&) = delete;
  decisionQueue& operator=(const decisionQueue&) = delete;

  bool TryPush(decisionRecord rec);
  // The oldest record as the control stream sends it; nullptr when empty.
  std::shared_ptr<v1::WAFDecisionEvent> TryPop();
  // Queues the record, dropping the oldest ones while the queue is full.
  void Offer(decisionRecord rec);
  // Offer for a caller that fills the same record again and again: rec is left holding an old
  // record whose strings keep their buffers, so refilling it with assignments needs no
  // allocation once the queue has gone round. Every field must be assigned before the next offer.
  void OfferReusing(decisionRecord& rec);
  size_t Capacity() const { return mask_ + 1; }
  // Records held, those a reader is taking out included; never less than were held at the moment
  // it returns.
  size_t Size() const {
    size_t head = head_.load(std::memory_order_acquire);
    return tail_.load(std::memory_order_acquire) - head;
  }
  // Events dropped for room since the process started.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Drops are logged only while a sender drains the queue (without one, the queue is expected to
  // overflow): how many went, at most once a minute while they go on, and once more when the
  // sender finds the queue empty again.
  void SetDrained(bool drained) { drained_.store(drained, std::memory_order_relaxed); }
  // The clock of the once-a-minute rule (tests move it by hand).
  void SetClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }
  // No sender will ever take from the queue (this process runs no control stream): offers queue
  // nothing, and callers may skip building their records.
  void SetUnread(bool unread) { unread_.store(unread, std::memory_order_relaxed); }
  bool Unread() const { return unread_.load(std::memory_order_relaxed); }

 private:
  enum class pushResult { pushed, full, busy };
  // Both exchange records with the cell, so buffers go round instead of being freed. full: every
  // cell holds a record nobody has claimed; busy: no free cell yet, but one is being emptied.
  pushResult tryPush(decisionRecord& rec);
  bool tryPop(decisionRecord& out);
  void noteDropped();
  void noteDrainedEmpty();
  int64_t nowNs() const;

  struct cell {
    std::atomic<size_t> seq;
    decisionRecord value;
  };
  size_t mask_;
  std::unique_ptr<cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> droppedSinceLog_{0};
  std::atomic<int64_t> lastLogNs_{0};
  std::atomic<bool> drained_{false};
  std::atomic<bool> losing_{false};  // drops since the queue was last found empty
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::atomic<bool> unread_{false};
};

inline constexpr size_t kDecisionQueueSize = 1024;

// The process's queue of kDecisionQueueSize events; the control stream's sender drains it.
decisionQueue& DecisionQueue();

// Offers; never waits.
void emitDecisionGRPC(decisionRecord rec);

}  // namespace quarn::agent
