#pragma once
// In-memory temporary-block store. Sharded; a record whose block has run out is dropped (it
// answers as an absent one), and a count-only record is dropped after it has been idle for
// the idle time, so random keys cannot grow the store without bound.
#include <functional>
#include <memory>

#include "common/clock.h"
#include "domain/interfaces.h"
#include "stores/sweeper.h"

namespace quarn::stores::blocklist {

class MemoryStore : public domain::BlockStore {
 public:
  static constexpr Duration kDefaultIdle = std::chrono::hours(24);

  explicit MemoryStore(Clock clock = SystemClock(), Duration idle = kDefaultIdle,
                       Sweeper& sweeper = Sweeper::Shared());
  ~MemoryStore() override;

  void ClearBlock(std::string_view key) override;
  int64_t GetBlockCount(std::string_view key) override;
  std::optional<TimePoint> GetBlockUntil(std::string_view key) override;
  void RecordBlock(std::string_view key) override;
  void SetBlockUntil(std::string_view key, TimePoint until) override;

  // Deletes every record whose key the predicate accepts (a walk over the whole store, like the
  // rate-limit store's ClearLoginScope). Returns how many went.
  size_t ClearBlocksWhere(const std::function<bool(std::string_view key)>& match);

  // Drops run-out blocks and idle counts; the sweeper calls it as time passes. Returns how many went.
  size_t EvictExpired();

  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<MemoryStore> NewMemoryStore(Clock clock = SystemClock());

}  // namespace quarn::stores::blocklist
