#pragma once
// Request-rate classes: fixed-window counters per client IP or per signed-in user. Each class
// is built once and shared by every route that names it, so a client's count is the sum over
// those routes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "config/config.h"
#include "net/router.h"

namespace quarn::api {

// Hits of keys in fixed windows of whole seconds. Records whose window has ended are swept as
// the map grows, so memory follows the keys active in one window.
class FixedWindowCounter {
 public:
  FixedWindowCounter(int64_t windowSeconds, Clock clock);
  ~FixedWindowCounter();

  struct Hit {
    int64_t hits = 0;     // in the current window, this one included
    int64_t resetIn = 0;  // seconds left in the window
  };
  Hit Take(std::string_view key);
  size_t Size() const;  // records held

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A class step; window is in seconds. A class whose maximum is 0 or below, or with
// server.rate_limit_enabled off, passes every request on uncounted.
net::Step newRateLimitByIP(const config::Config& cfg, int64_t max, int64_t windowSeconds, Clock clock = SystemClock());
net::Step newRateLimitByUser(const config::Config& cfg, int64_t max, int64_t windowSeconds,
                             Clock clock = SystemClock());

net::Step RateLimitAuthByIP(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitOTPByIP(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitRegisterByIP(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitLoginByIP(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitAgentByIP(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitReadByUser(const config::Config& cfg, Clock clock = SystemClock());
net::Step RateLimitWriteByUser(const config::Config& cfg, Clock clock = SystemClock());

// The refusal of every class: 429 with "RATE_LIMIT_EXCEEDED".
Status limitReachedHandler(net::Ctx& c);
// The health probe is never counted.
bool skipHealth(const net::Ctx& c);

}  // namespace quarn::api
