// Request-rate classes: maximum, window, key, sharing between routes, the configuration's
// fallbacks, switching off, and the health probe.
#include "api/middleware/rate_limit.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace quarn::api {
namespace {

using testing::Answer;
using testing::Call;
using std::chrono::seconds;

config::Config baseConfig() {
  config::Config cfg;
  cfg.Server.RateLimitEnabled = true;
  cfg.Server.RateLimitMax = 120;
  cfg.Server.RateLimitExpirationSec = 60;
  cfg.Server.RateLimitReadMax = 240;
  cfg.Server.RateLimitReadExpirationSec = 60;
  cfg.Server.RateLimitWriteMax = 120;
  cfg.Server.RateLimitWriteExpirationSec = 60;
  cfg.Server.RateLimitLoginMax = 20;
  cfg.Server.RateLimitLoginExpirationSec = 60;
  cfg.Server.RateLimitOTPMax = 5;
  cfg.Server.RateLimitOTPExpirationSec = 300;
  return cfg;
}

// Routes behind one class instance; the user comes from the "X-User" header.
struct Fixture {
  explicit Fixture(net::Step cls) {
    auto as = net::NamedStep{"as", [](net::Ctx& c) {
                               c.SetLocal("user_id", std::string(c.Header("X-User")));
                               return c.Next();
                             }};
    auto ok = net::NamedStep{"ok", [](net::Ctx& c) { return c.SendJSON(200, "{}"); }};
    net::NamedStep shared{"class", std::move(cls)};
    router.Add("GET", "/a", {as, shared, ok});
    router.Add("POST", "/b", {as, shared, ok});
    router.Add("GET", "/health", {shared, ok});
  }
  Answer Hit(const std::string& path = "/a", const std::string& user = "", const std::string& ip = "10.0.0.1") {
    return Call(router, path == "/b" ? "POST" : "GET", path, {{"X-User", user}}, ip + ":1234");
  }
  // Hits until refused; the number of requests that passed.
  int PassesUntilRefused(const std::string& path = "/a", const std::string& user = "", const std::string& ip = "10.0.0.1") {
    for (int i = 0; i < 10'000; ++i)
      if (Hit(path, user, ip).status == 429) return i;
    return -1;
  }
  net::Router router{[](net::Ctx& c, const Error&) { c.Response().status = 500; }};
};

TEST(RateClass, MaximumWindowAndHeaders) {
  ManualClock clock;
  auto cfg = baseConfig();
  Fixture f(RateLimitOTPByIP(cfg, clock.AsClock()));  // 5 per 300 s
  for (int i = 1; i <= 5; ++i) {
    Answer a = f.Hit();
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.Header("X-RateLimit-Limit"), "5");
    EXPECT_EQ(a.Header("X-RateLimit-Remaining"), std::to_string(5 - i));
    EXPECT_EQ(a.Header("X-RateLimit-Reset"), "300");
  }
  clock.Advance(seconds(299) + std::chrono::milliseconds(999));
  Answer refused = f.Hit();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"Too many requests. Please try again later.","code":"RATE_LIMIT_EXCEEDED"})");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("X-RateLimit-Limit"), "");
  clock.Advance(std::chrono::milliseconds(1));  // the window has ended: a new one starts
  Answer fresh = f.Hit();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.Header("X-RateLimit-Remaining"), "4");
  EXPECT_EQ(fresh.Header("X-RateLimit-Reset"), "300");
}

TEST(RateClass, KeysAndSharing) {
  ManualClock clock;
  auto cfg = baseConfig();
  {
    // per user: two users behind one IP count apart; no user counts by IP
    Fixture f(RateLimitWriteByUser(cfg, clock.AsClock()));
    EXPECT_EQ(f.PassesUntilRefused("/b", "alice"), 120);
    EXPECT_EQ(f.PassesUntilRefused("/b", "bob"), 120);
    EXPECT_EQ(f.PassesUntilRefused("/b", "", "10.0.0.1"), 120);
    EXPECT_EQ(f.PassesUntilRefused("/b", "", "10.0.0.2"), 120);
  }
  {
    // per IP: users share their address's count, and both routes draw on it
    Fixture f(RateLimitLoginByIP(cfg, clock.AsClock()));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f.Hit("/a", "alice").status, 200);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f.Hit("/b", "bob").status, 200);
    EXPECT_EQ(f.Hit("/a", "carol").status, 429);
    EXPECT_EQ(f.Hit("/a", "carol", "10.0.0.9").status, 200);
    EXPECT_EQ(f.Hit("/a", "", "[::ffff:10.0.0.1]").status, 429);  // the same client over IPv6 mapping
  }
}

TEST(RateClass, ConfigurationFallbacksAndSwitches) {
  struct Case {
    const char* name;
    void (*edit)(config::Config&);
    int passes;        // -1: never refused
    const char* reset; // window as X-RateLimit-Reset shows it on the first request; "" no header
  } cases[] = {
      {"own values", [](config::Config&) {}, 240, "60"},
      {"own maximum 0: shared maximum", [](config::Config& c) { c.Server.RateLimitReadMax = 0; }, 120, "60"},
      {"both maxima 0: off", [](config::Config& c) { c.Server.RateLimitReadMax = 0; c.Server.RateLimitMax = 0; }, -1, ""},
      {"negative maximum: shared", [](config::Config& c) { c.Server.RateLimitReadMax = -3; c.Server.RateLimitMax = 7; }, 7, "60"},
      {"own window 0: shared window", [](config::Config& c) { c.Server.RateLimitReadExpirationSec = 0; c.Server.RateLimitExpirationSec = 15; }, 240, "15"},
      {"both windows 0: 60 s", [](config::Config& c) { c.Server.RateLimitReadExpirationSec = 0; c.Server.RateLimitExpirationSec = 0; }, 240, "60"},
      {"switched off", [](config::Config& c) { c.Server.RateLimitEnabled = false; }, -1, ""},
  };
  for (const auto& tc : cases) {
    ManualClock clock;
    auto cfg = baseConfig();
    tc.edit(cfg);
    Fixture f(RateLimitReadByUser(cfg, clock.AsClock()));
    EXPECT_EQ(f.Hit("/a", "u").Header("X-RateLimit-Reset"), tc.reset) << tc.name;
    int more = f.PassesUntilRefused("/a", "u");
    EXPECT_EQ(more == -1 ? -1 : 1 + more, tc.passes) << tc.name;
  }
}

TEST(RateClass, HealthIsNeverCounted) {
  ManualClock clock;
  auto cfg = baseConfig();
  Fixture f(RateLimitOTPByIP(cfg, clock.AsClock()));
  for (int i = 0; i < 50; ++i) {
    Answer a = f.Hit("/health");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("X-RateLimit-Limit"), "");
  }
  EXPECT_EQ(f.PassesUntilRefused("/a"), 5);
}

TEST(FixedWindowCounter, EndedWindowsAreSwept) {
  ManualClock clock;
  FixedWindowCounter counter(10, clock.AsClock());
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 10'000; ++i) counter.Take("ip:" + std::to_string(round) + "." + std::to_string(i));
    clock.Advance(seconds(11));
  }
  // 400,000 keys went through; what stays is bounded by the live window and the sweep's slack
  // (a shard sweeps once it has doubled, from 1,024 records on)
  EXPECT_LE(counter.Size(), 64u * 1024u + 10'000u);
}

}  // namespace
}  // namespace quarn::api
