#pragma once
// The services the analysis pipeline is handed in its configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "domain/types.h"

namespace quarn::domain {

class GeoLookup {
 public:
  virtual ~GeoLookup() = default;
  // Upper-case ISO 3166-1 alpha-2 code of the address's country; empty when not found.
  virtual Result<std::string> Country(std::string_view ip) = 0;
};

class WAFAnalyzer {
 public:
  virtual ~WAFAnalyzer() = default;
  // Numbers of the rule-engine rules the request matched.
  virtual Result<std::vector<int64_t>> Analyze(const Context& ctx, const IncomingRequest& req) = 0;
};

class RateLimitStore {
 public:
  virtual ~RateLimitStore() = default;
  // Fixed-window request counter; true while within the limit. Windows in seconds.
  virtual bool Allow(std::string_view scope, std::string_view key, int64_t maximum, int64_t windowSeconds) = 0;
  // Fixed-window attempt counter with lock-out; true while attempts are allowed.
  virtual bool AllowLogin(std::string_view key, std::string_view value, int64_t maxAttempts, int64_t windowSeconds,
                          int64_t lockoutSeconds) = 0;
  virtual void Unblock(std::string_view scope, std::string_view key) = 0;
};

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual void ClearBlock(std::string_view key) = 0;
  virtual int64_t GetBlockCount(std::string_view key) = 0;
  // The active temporary block's end, or nullopt when none is active.
  virtual std::optional<TimePoint> GetBlockUntil(std::string_view key) = 0;
  virtual void RecordBlock(std::string_view key) = 0;
  virtual void SetBlockUntil(std::string_view key, TimePoint until) = 0;
};

}  // namespace quarn::domain
