/*
 * Turns a rate setting into a route step that counts requests per key in a fixed window and
 * answers 429 once the count passes the maximum. The named classes resolve their settings and hand
 * them to one shared builder, which creates the counter the step holds. The counts live in a
 * sharded map, and a hit is taken under its shard's lock.
 */
#include "api/middleware/rate_limit.h"

#include <chrono>

#include "api/reply.h"
#include "stores/sharded_map.h"

namespace quarn::api {
namespace {

int64_t epochSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

enum class KeyBy { IP, User };

// The configuration is read only here, while building; the returned step keeps just the maximum,
// the key kind and the counter.
net::Step newRateLimit(const config::Config& cfg, int64_t max, int64_t windowSeconds, KeyBy by, Clock clock) {
  if (!cfg.Server.RateLimitEnabled || max <= 0) return [](net::Ctx& c) { return c.Next(); };
  // Shared ownership lets copies of the step count together. A second call builds a separate
  // counter.
  auto counter = std::make_shared<FixedWindowCounter>(windowSeconds, std::move(clock));
  return [counter, max, by](net::Ctx& c) -> Status {
    if (skipHealth(c)) return c.Next();
    std::string key;
    std::string_view user = by == KeyBy::User ? c.Local("user_id") : std::string_view();
    // Without a signed-in user the key falls back to the address, so a per-user class must run
    // after the sign-in step. The prefixes keep the two kinds of key apart.
    key = user.empty() ? "ip:" + c.IP() : "user:" + std::string(user);
    auto hit = counter->Take(key);
    // With max 5, the fifth hit passes with 0 remaining and the sixth is refused. Refused requests
    // have been counted too.
    if (hit.hits > max) {
      c.SetHeader("Retry-After", std::to_string(hit.resetIn));
      return limitReachedHandler(c);
    }
    auto st = c.Next();
    c.SetHeader("X-RateLimit-Limit", std::to_string(max));
    c.SetHeader("X-RateLimit-Remaining", std::to_string(max - hit.hits));
    c.SetHeader("X-RateLimit-Reset", std::to_string(hit.resetIn));
    return st;
  };
}

// A class's own maximum, else the shared one; its own window, else the shared one, else 60 s.
int64_t resolveMax(const config::Config& cfg, int64_t own) { return own > 0 ? own : cfg.Server.RateLimitMax; }
// With own 0 and a shared value of 30 the window is 30. The maximum has no such last default: if
// both are 0, the class does not count.
int64_t resolveWindow(const config::Config& cfg, int64_t own) {
  if (own > 0) return own;
  return cfg.Server.RateLimitExpirationSec > 0 ? cfg.Server.RateLimitExpirationSec : 60;
}

}  // namespace

struct FixedWindowCounter::Impl {
  struct Record {
    int64_t hits = 0;
    int64_t end = 0;  // Unix second at which the window ends
  };
  int64_t window = 1;
  Clock clock;
  stores::ShardedMap<Record> map;
};

FixedWindowCounter::FixedWindowCounter(int64_t windowSeconds, Clock clock) : impl_(std::make_unique<Impl>()) {
  // A window of 0 would end the moment it began, and each hit would count as the first.
  impl_->window = std::max<int64_t>(1, windowSeconds);
  impl_->clock = std::move(clock);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FixedWindowCounter::~FixedWindowCounter() = default;

FixedWindowCounter::Hit FixedWindowCounter::Take(std::string_view key) {
  int64_t now = epochSeconds(impl_->clock());
  auto& shard = impl_->map.ShardFor(key);
  std::lock_guard lock(shard.mu);
  auto& rec = impl_->map.GetOrCreate(shard, key, [now](const Impl::Record& r) { return r.end <= now; });
  // An end of 0 marks a new record. With a window of 60, a first hit at second 1000 sets the end
  // to 1060; a hit at 1059 has 1 second left, and one at 1060 opens a new window.
  if (rec.end == 0 || now >= rec.end) {
    rec.hits = 0;
    rec.end = now + impl_->window;
  }
  rec.hits++;
  return Hit{rec.hits, rec.end - now};
}

size_t FixedWindowCounter::Size() const { return impl_->map.Size(); }

net::Step newRateLimitByIP(const config::Config& cfg, int64_t max, int64_t windowSeconds, Clock clock) {
  return newRateLimit(cfg, max, windowSeconds, KeyBy::IP, std::move(clock));
}

net::Step newRateLimitByUser(const config::Config& cfg, int64_t max, int64_t windowSeconds, Clock clock) {
  return newRateLimit(cfg, max, windowSeconds, KeyBy::User, std::move(clock));
}

// Max and Window are field names in cfg.Server, and By completes the name of the builder that is
// called.
#define QUARN_RATE_CLASS(Name, Max, Window, By)                                                                 \
  net::Step Name(const config::Config& cfg, Clock clock) {                                                       \
    return newRateLimit##By(cfg, resolveMax(cfg, cfg.Server.Max), resolveWindow(cfg, cfg.Server.Window),         \
                            std::move(clock));                                                                   \
  }
QUARN_RATE_CLASS(RateLimitAuthByIP, RateLimitAuthMax, RateLimitAuthExpirationSec, ByIP)
QUARN_RATE_CLASS(RateLimitOTPByIP, RateLimitOTPMax, RateLimitOTPExpirationSec, ByIP)
QUARN_RATE_CLASS(RateLimitRegisterByIP, RateLimitRegisterMax, RateLimitRegisterExpirationSec, ByIP)
QUARN_RATE_CLASS(RateLimitLoginByIP, RateLimitLoginMax, RateLimitLoginExpirationSec, ByIP)
QUARN_RATE_CLASS(RateLimitAgentByIP, RateLimitAgentMax, RateLimitAgentExpirationSec, ByIP)
QUARN_RATE_CLASS(RateLimitReadByUser, RateLimitReadMax, RateLimitReadExpirationSec, ByUser)
QUARN_RATE_CLASS(RateLimitWriteByUser, RateLimitWriteMax, RateLimitWriteExpirationSec, ByUser)
#undef QUARN_RATE_CLASS

Status limitReachedHandler(net::Ctx& c) {
  return ReplyError(c, 429, "Too many requests. Please try again later.", "RATE_LIMIT_EXCEEDED");
}

bool skipHealth(const net::Ctx& c) { return c.Path() == "/health"; }

}  // namespace quarn::api
