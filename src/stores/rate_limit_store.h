#pragma once
// In-memory rate-limit store: fixed-window counters and login lock-outs. Sharded so concurrent
// requests do not serialise on one lock; idle buckets (window and lock-out both over) are
// dropped, since such a bucket answers exactly as an absent one would.
#include <memory>

#include "common/clock.h"
#include "domain/interfaces.h"
#include "stores/sweeper.h"

namespace quarn::stores::ratelimit {

class MemoryStore : public domain::RateLimitStore {
 public:
  explicit MemoryStore(Clock clock = SystemClock(), Sweeper& sweeper = Sweeper::Shared());
  ~MemoryStore() override;

  bool Allow(std::string_view scope, std::string_view key, int64_t maximum, int64_t windowSeconds) override;
  bool AllowLogin(std::string_view key, std::string_view value, int64_t maxAttempts, int64_t windowSeconds,
                  int64_t lockoutSeconds) override;
  void Unblock(std::string_view scope, std::string_view key) override;
  // Deletes every bucket whose composite key begins with scope and a NUL byte.
  void ClearLoginScope(std::string_view scope);

  // Drops idle buckets; the sweeper calls it as time passes. Returns how many went.
  size_t EvictExpired();

  // Buckets currently held (for tests and metrics).
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<MemoryStore> NewMemoryStore(Clock clock = SystemClock());

}  // namespace quarn::stores::ratelimit
