#pragma once
// The newest trace events of each agent in memory, in front of host_security_events, which
// keeps only a sample of them. Rings appear with an agent's first events and stay until the
// process ends.
#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "repository/ebpf_records.h"

namespace quarn::repository {

class traceEventCache {
 public:
  static constexpr size_t kRingSize = 200;

  struct Answer {
    std::vector<TraceEventRow> Rows;  // newest first
    bool Found = false;
  };

  void push(const std::string& agentID, const std::vector<TraceEventRow>& rows);
  // The newest rows, at most limit (all cached ones when limit <= 0); found when any is cached.
  Answer recent(const std::string& agentID, int64_t limit) const;
  // The rows newer than the time, newest first, at most limit when it is above 0. The walk
  // stops at the first row that is not newer: rows are pushed in time order.
  Answer since(const std::string& agentID, TimePoint t, int64_t limit) const;

 private:
  struct traceRingBuffer {
    std::array<TraceEventRow, kRingSize> buf;
    size_t head = 0;  // next slot to write
    size_t size = 0;
  };

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<traceRingBuffer>> agents;
};

}  // namespace quarn::repository
