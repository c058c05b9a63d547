/*
 * Keeps one fixed ring per agent: push writes at head and moves it on, and both readers walk
 * backwards from head to get the newest rows first. Writers lock mu exclusively; readers share it
 * and copy rows out.
 */
#include "repository/trace_event_cache.h"

#include <mutex>

namespace quarn::repository {

void traceEventCache::push(const std::string& agentID, const std::vector<TraceEventRow>& rows) {
  if (rows.empty()) return;
  std::unique_lock lock(mu);
  auto& ring = agents[agentID];
  if (!ring) ring = std::make_unique<traceRingBuffer>();
  for (const auto& row : rows) {
    // Once the ring is full, head stands on the oldest row, which this overwrites.
    ring->buf[ring->head] = row;
    ring->head = (ring->head + 1) % kRingSize;
    if (ring->size < kRingSize) ++ring->size;
  }
}

traceEventCache::Answer traceEventCache::recent(const std::string& agentID, int64_t limit) const {
  std::shared_lock lock(mu);
  Answer out;
  auto it = agents.find(agentID);
  if (it == agents.end() || it->second->size == 0) return out;
  const auto& ring = *it->second;
  size_t n = ring.size;
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  out.Rows.reserve(n);
  // Adding kRingSize keeps the unsigned subtraction from wrapping: with head 0, i = 1 reads slot
  // 199.
  for (size_t i = 1; i <= n; ++i) out.Rows.push_back(ring.buf[(ring.head + kRingSize - i) % kRingSize]);
  out.Found = true;
  return out;
}

traceEventCache::Answer traceEventCache::since(const std::string& agentID, TimePoint t, int64_t limit) const {
  std::shared_lock lock(mu);
  Answer out;
  auto it = agents.find(agentID);
  if (it == agents.end() || it->second->size == 0) return out;
  const auto& ring = *it->second;
  for (size_t i = 1; i <= ring.size; ++i) {
    const auto& row = ring.buf[(ring.head + kRingSize - i) % kRingSize];
    if (row.EventTime <= t) break;
    out.Rows.push_back(row);
    if (limit > 0 && out.Rows.size() >= static_cast<size_t>(limit)) break;
  }
  // Unlike in recent, cached rows that are all too old count as not found.
  out.Found = !out.Rows.empty();
  return out;
}

}  // namespace quarn::repository
