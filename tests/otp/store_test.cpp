/*
 * Tests a store that keeps one pending login code per address and limits how often a code may be
 * sent. SetLogin creates the code and its expiry, and VerifyLogin uses it up on success and counts
 * wrong tries. CanSendLogin answers from the time noted by RecordLoginSent. The last two tests
 * give the store a hand-moved clock, so the exact instants of expiry and cooldown can be hit
 * without waiting.
 */
#include "otp/store.h"

#include <gtest/gtest.h>

#include <set>

namespace quarn::otp {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(OTPStoreTest, GeneratesSixDecimalDigits) {
  Store store(10);
  // Fifty codes out of a million make 1225 pairs, about 0.001 expected repeats, so a bound of 40
  // leaves ample room for chance.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = store.Generate();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) EXPECT_TRUE(c >= '0' && c <= '9') << *code;
    seen.insert(*code);
  }
  EXPECT_GT(seen.size(), 40u);  // random, not a counter or a constant
}

TEST(OTPStoreTest, VerifyConsumesExpiresAndDiscardsAfterFiveWrongTries) {
  ManualClock clock;
  Store store(10, clock.AsClock());
  EXPECT_EQ(store.ExpiryMinutes(), 10);
  // A setting of 0 falls back to 10 minutes.
  EXPECT_EQ(Store(0).ExpiryMinutes(), 10);
  EXPECT_FALSE(store.VerifyLogin("a@example.com", "000000"));  // nothing pending

  auto set = store.SetLogin("a@example.com");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->second, clock.Now() + minutes(10));
  std::string code = set->first;
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_FALSE(store.VerifyLogin("b@example.com", code));  // another address
  EXPECT_TRUE(store.VerifyLogin("a@example.com", code));
  EXPECT_FALSE(store.VerifyLogin("a@example.com", code));  // reuse

  code = store.SetLogin("a@example.com")->first;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(store.VerifyLogin("a@example.com", wrong));
  EXPECT_TRUE(store.VerifyLogin("a@example.com", code));  // four wrong tries leave it pending

  code = store.SetLogin("a@example.com")->first;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store.VerifyLogin("a@example.com", wrong));
  EXPECT_FALSE(store.VerifyLogin("a@example.com", code));  // discarded on the fifth

  code = store.SetLogin("a@example.com")->first;
  clock.Advance(minutes(10));
  EXPECT_TRUE(store.VerifyLogin("a@example.com", code));  // at the expiry instant still valid
  code = store.SetLogin("a@example.com")->first;
  clock.Advance(minutes(10) + seconds(1));
  EXPECT_FALSE(store.VerifyLogin("a@example.com", code));

  std::string first = store.SetLogin("a@example.com")->first;
  std::string second = store.SetLogin("a@example.com")->first;
  // Two random codes can be equal, once in a million; then first would be accepted and use up the
  // code that the last check needs.
  if (first != second) {
    EXPECT_FALSE(store.VerifyLogin("a@example.com", first));  // replaced
  }
  EXPECT_TRUE(store.VerifyLogin("a@example.com", second));
}

TEST(OTPStoreTest, CooldownAlikeForEveryAddressAskedAbout) {
  ManualClock clock;
  Store store(10, clock.AsClock());
  struct Step {
    const char* email;
    Duration advance;
    bool record;
    bool wantAllowed;
    int64_t wantWait;
  } steps[] = {
      {"known@example.com", {}, true, true, 0},
      {"unknown@example.com", {}, true, true, 0},
      {"known@example.com", {}, false, false, 60},
      {"unknown@example.com", {}, false, false, 60},
      {"known@example.com", seconds(59) + std::chrono::milliseconds(900), false, false, 1},
      {"unknown@example.com", {}, false, false, 1},
      {"known@example.com", std::chrono::milliseconds(100), false, true, 0},
      {"unknown@example.com", {}, false, true, 0},
  };
  // Both addresses share the clock, and the advances add up: after 59.9 s the remaining 0.1 s is
  // rounded up to 1, and 100 ms later both are free.
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    auto [allowed, wait] = store.CanSendLogin(s.email);
    EXPECT_EQ(allowed, s.wantAllowed) << s.email;
    EXPECT_EQ(wait, s.wantWait) << s.email;
    // Recorded after the check, so the first question about an address finds nothing and is
    // allowed.
    if (s.record) store.RecordLoginSent(s.email);
  }
  // A new record drops addresses past the cooldown; a fresh one starts its own 60 s.
  store.RecordLoginSent("known@example.com");
  EXPECT_TRUE(store.CanSendLogin("unknown@example.com").first);
  EXPECT_EQ(store.CanSendLogin("known@example.com").second, 60);
}

}  // namespace
}  // namespace quarn::otp
