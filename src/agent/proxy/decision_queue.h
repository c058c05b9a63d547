#pragma once
// Decision records of the inline proxy and the process-wide queue their events are offered to.
// Offering never waits: a full queue drops the event, so recording never slows a request.
#include <atomic>
#include <chrono>
#include <cstdint>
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

// Bounded multi-producer multi-consumer ring; TryPush and TryPop never block.
class decisionQueue {
 public:
  explicit decisionQueue(size_t capacity);
  ~decisionQueue();
  decisionQueue(const decisionQueue&) = delete;
  decisionQueue& operator=(const decisionQueue&) = delete;

  bool TryPush(std::shared_ptr<v1::WAFDecisionEvent> ev);
  std::shared_ptr<v1::WAFDecisionEvent> TryPop();
  size_t Capacity() const { return mask_ + 1; }

 private:
  struct cell {
    std::atomic<size_t> seq;
    std::shared_ptr<v1::WAFDecisionEvent> value;
  };
  size_t mask_;
  std::unique_ptr<cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

inline constexpr size_t kDecisionQueueSize = 1024;

// The process's queue of kDecisionQueueSize events; nothing in the agent reads it yet.
decisionQueue& DecisionQueue();

// Converts and offers; drops silently when the queue is full. Returns whether it was queued.
bool emitDecisionGRPC(const decisionRecord& rec);

}  // namespace quarn::agent
