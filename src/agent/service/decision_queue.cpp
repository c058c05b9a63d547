#include "agent/service/decision_queue.h"

#include <thread>

#include "agent/v1/agent_control.pb.h"
#include "common/log.h"

namespace quarn::agent {

std::shared_ptr<v1::WAFDecisionEvent> toDecisionEvent(const decisionRecord& rec) {
  auto ev = std::make_shared<v1::WAFDecisionEvent>();
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(rec.EventTime.time_since_epoch()).count();
  if (ts == 0)
    ts = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ev->set_ts_unix(ts);
  ev->set_method(rec.Method);
  ev->set_host(rec.Host);
  ev->set_uri(rec.URI);
  ev->set_remote_ip(rec.RemoteAddr);
  ev->set_score(static_cast<int32_t>(rec.Score));
  ev->set_action(rec.Action);
  for (const auto& c : rec.Categories) ev->add_categories(c);
  ev->set_match_detail(rec.MatchDetail);
  ev->set_analyze_method(rec.AnalyzeMethod);
  ev->set_app_id(rec.AppID);
  ev->set_user_agent(rec.UserAgent);
  ev->set_content_type(rec.ContentType);
  ev->set_body_size(static_cast<int32_t>(rec.BodySize));
  ev->set_body_preview(rec.BodyPreview);
  ev->set_cwe(rec.CWE);
  ev->set_latency_us(static_cast<int32_t>(rec.LatencyUS));
  return ev;
}

static size_t roundUpPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

decisionQueue::decisionQueue(size_t capacity)
    : mask_(roundUpPow2(capacity < 2 ? 2 : capacity) - 1), cells_(new cell[mask_ + 1]) {
  for (size_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

decisionQueue::~decisionQueue() = default;

bool decisionQueue::TryPush(decisionRecord rec) { return tryPush(rec) == pushResult::pushed; }

// Puts rec into the queue only when there is room; rec then holds what the cell held.
decisionQueue::pushResult decisionQueue::tryPush(decisionRecord& rec) {
  size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    cell& c = cells_[pos & mask_];
    size_t seq = c.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::swap(c.value, rec);
        c.seq.store(pos + 1, std::memory_order_release);
        return pushResult::pushed;
      }
    } else if (diff < 0) {
      // The cell still holds the record of one lap before: the queue is full only while nobody
      // has claimed that record; once a consumer has, the cell comes free in a moment.
      // (Sequentially consistent with the consumers' claims, so a claim already made is seen.)
      return head_.load(std::memory_order_seq_cst) == pos - Capacity() ? pushResult::full : pushResult::busy;
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::shared_ptr<v1::WAFDecisionEvent> decisionQueue::TryPop() {
  decisionRecord rec;
  if (!tryPop(rec)) {
    noteDrainedEmpty();
    return nullptr;
  }
  return toDecisionEvent(rec);
}

bool decisionQueue::tryPop(decisionRecord& out) {
  size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    cell& c = cells_[pos & mask_];
    size_t seq = c.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        std::swap(out, c.value);
        c.seq.store(pos + mask_ + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

void decisionQueue::Offer(decisionRecord rec) { OfferReusing(rec); }

void decisionQueue::OfferReusing(decisionRecord& rec) {
  if (Unread()) return;
  // The time it was offered, not the time it is sent, stands for an event without one.
  if (rec.EventTime == std::chrono::system_clock::time_point{}) rec.EventTime = std::chrono::system_clock::now();
  // The records dropped for room keep this thread's spare buffers.
  thread_local decisionRecord dropped;
  for (;;) {
    switch (tryPush(rec)) {
      case pushResult::pushed:
        return;
      case pushResult::full:
        if (tryPop(dropped)) noteDropped();
        break;
      case pushResult::busy:
        // Dropping now would throw a record away for a place already coming free, and a producer
        // spinning here could empty the queue while one consumer is halfway through a pop.
        std::this_thread::yield();
        break;
    }
  }
}

void decisionQueue::noteDropped() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  droppedSinceLog_.fetch_add(1, std::memory_order_relaxed);
  if (!drained_.load(std::memory_order_relaxed)) return;
  if (!losing_.load(std::memory_order_relaxed)) losing_.store(true, std::memory_order_relaxed);
  int64_t now = nowNs();
  int64_t last = lastLogNs_.load(std::memory_order_relaxed);
  constexpr int64_t minute = int64_t{60} * 1'000'000'000;
  if (last != 0 && now - last < minute) return;
  if (!lastLogNs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  uint64_t n = droppedSinceLog_.exchange(0, std::memory_order_relaxed);
  log::Printf("[decisions] queue full ({} events): {} oldest decisions dropped ({} since start)", Capacity(), n,
              Dropped());
}

// The sender found the queue empty: whatever was lost is over, and the drops not yet reported
// are told now, however recent the last report.
void decisionQueue::noteDrainedEmpty() {
  if (!losing_.load(std::memory_order_relaxed) || !losing_.exchange(false, std::memory_order_relaxed)) return;
  uint64_t n = droppedSinceLog_.exchange(0, std::memory_order_relaxed);
  log::Printf("[decisions] queue drained: decision loss over, {} dropped since the last report ({} since start)", n,
              Dropped());
}

int64_t decisionQueue::nowNs() const {
  auto t = clock_ ? clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

decisionQueue& DecisionQueue() {
  static decisionQueue q(kDecisionQueueSize);
  return q;
}

void emitDecisionGRPC(decisionRecord rec) { DecisionQueue().Offer(std::move(rec)); }

}  // namespace quarn::agent
