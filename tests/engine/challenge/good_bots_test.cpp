/*
 * Checks which user agents count as good bots and how long a challenge cookie lives by
 * configuration. Matching takes two steps: PrepareChallengeCfg turns the allowlist, or the
 * built-in list if that is empty, into patterns held in goodBotRegex, and IsGoodBot then tests a
 * user agent against the prepared config.
 */
#include "engine/challenge/good_bots.h"

#include <gtest/gtest.h>

#include "engine/rules/default_tables.h"

namespace quarn::engine {
namespace {

struct GoodBotCase {
  std::vector<std::string> allowlist;  // empty: the built-in crawlers
  std::string_view userAgent;
  bool good;
};

class GoodBotMatching : public ::testing::TestWithParam<GoodBotCase> {};

TEST_P(GoodBotMatching, PatternsMatchAnywhereIgnoringCase) {
  ChallengeConfig cfg;
  cfg.GoodBotAllowlist = GetParam().allowlist;
  // Must come after the allowlist is set, because the patterns are worked out from it here.
  PrepareChallengeCfg(&cfg);
  EXPECT_EQ(IsGoodBot(cfg, GetParam().userAgent), GetParam().good) << GetParam().userAgent;
}

// Entries act as patterns, so "^curl/" matches at the start alone and "a.b" accepts "aXb". An
// entry that cannot be compiled, "[unbalanced", matches nothing, not even its own text, and leaves
// "MyCrawler" working.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodBotMatching,
    ::testing::Values(
        GoodBotCase{{}, "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
        GoodBotCase{{}, "mozilla/5.0 (compatible; GOOGLEBOT/2.1)", true},
        GoodBotCase{{}, "xxgooglebotxx", true},
        GoodBotCase{{}, "Mozilla/5.0 (compatible; bingbot/2.0)", true},
        GoodBotCase{{}, "facebookexternalhit/1.1", true},
        GoodBotCase{{}, "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", false},
        GoodBotCase{{}, "", false},
        GoodBotCase{{"[unbalanced", "MyCrawler"}, "hello mycrawler/1.0", true},
        GoodBotCase{{"[unbalanced", "MyCrawler"}, "[unbalanced", false},
        GoodBotCase{{"^curl/"}, "curl/8.0", true},
        GoodBotCase{{"^curl/"}, "x curl/8.0", false},
        GoodBotCase{{"bot{1}"}, "a bot{1} b", true},
        GoodBotCase{{"bot{1}"}, "a bot b", false},
        GoodBotCase{{"a.b"}, "aXb", true},
        GoodBotCase{{"  spaced  ", ""}, "is spaced here", true},
        GoodBotCase{{"Googlebot"}, " Googlebot", true}));

TEST(GoodBotPreparation, DefaultListHasSeventeenEntriesAndAllCompile) {
  ASSERT_EQ(defaultGoodBotAllowlist.size(), 17u);
  ChallengeConfig cfg;
  PrepareChallengeCfg(&cfg);
  EXPECT_EQ(cfg.goodBotRegex.size(), 17u);
  // Appending would give 34 patterns instead of 17.
  PrepareChallengeCfg(&cfg);  // recomputed, not appended
  EXPECT_EQ(cfg.goodBotRegex.size(), 17u);
  for (auto name : defaultGoodBotAllowlist) EXPECT_TRUE(IsGoodBot(cfg, "x " + std::string(name) + " y")) << name;
}

// There is no assertion: returning normally from a null config is the pass.
TEST(GoodBotPreparation, AbsentConfigIsANoOp) { PrepareChallengeCfg(nullptr); }

TEST(GoodBotPreparation, UnpreparedConfigMatchesNothing) {
  ChallengeConfig cfg;
  EXPECT_FALSE(IsGoodBot(cfg, "Googlebot"));
}

struct TTLCase {
  int64_t sec;
  Duration want;
};

class CookieTTLCases : public ::testing::TestWithParam<TTLCase> {};

// Zero and negative settings fall back to one hour, while 1 is already taken as given, so the
// limit lies between 0 and 1.
TEST_P(CookieTTLCases, OneHourUnlessPositive) {
  ChallengeConfig cfg;
  cfg.CookieTTLSec = GetParam().sec;
  EXPECT_EQ(CookieTTL(cfg), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, CookieTTLCases,
                         ::testing::Values(TTLCase{0, std::chrono::hours(1)}, TTLCase{-5, std::chrono::hours(1)},
                                           TTLCase{600, std::chrono::seconds(600)},
                                           TTLCase{1, std::chrono::seconds(1)}));

}  // namespace
}  // namespace quarn::engine
