/*
 * Checks how configuration sections fill in their own gaps: a test sets some fields, calls
 * ApplyDefaults and compares the result, so a field left empty, or a count below one, takes a
 * builtin value while a given one stays. The key field cases push the same input through two
 * sections to hold them to one rule. The last two tests call no ApplyDefaults; they pin the order
 * of the builtin allowlist, and the initial values and pointer sharing of LoadResult.
 */
#include <gtest/gtest.h>

#include "engine/rules/builtin_pages.h"
#include "engine/rules/default_tables.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {
namespace {

using Fields = std::vector<std::string>;

// keyField is the single-name form and keyFields the list form of one setting. want is the
// complete list after defaults, in order.
struct KeyFieldCase {
  const char* name;
  std::string keyField;
  Fields keyFields;
  Fields want;
};

class KeyFieldDefaults : public ::testing::TestWithParam<KeyFieldCase> {};

// Both sections must reach the same key list from the same input.
TEST_P(KeyFieldDefaults, BlockPolicyAndFloodAgree) {
  const auto& c = GetParam();
  BlockPolicyConfig bp;
  bp.KeyField = c.keyField;
  bp.KeyFields = c.keyFields;
  bp.ApplyDefaults();
  EXPECT_EQ(bp.KeyFields, c.want);
  L7FloodConfig fl;
  fl.KeyField = c.keyField;
  fl.KeyFields = c.keyFields;
  fl.ApplyDefaults();
  EXPECT_EQ(fl.KeyFields, c.want);
}

// The fallback to remote_addr needs a keyField that is empty before trimming: three blanks count
// as given and trim to one empty key. A filled list wins outright, so "host" is not added to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFieldDefaults,
    ::testing::Values(KeyFieldCase{"Nothing", "", {}, {"remote_addr"}},
                      KeyFieldCase{"SingleTrimmed", " user_agent ", {}, {"user_agent"}},
                      KeyFieldCase{"OnlyBlanks", "   ", {}, {""}},
                      KeyFieldCase{"ListWins", "host", {"remote_addr", "header:X-Id"}, {"remote_addr", "header:X-Id"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Below one means unset: -3 blocks become 5 and -1 seconds become 3600, while 1 is the smallest
// value kept.
TEST(BlockPolicyDefaults, CountsAndDurationsBelowOne) {
  struct Case {
    int64_t after, duration, wantAfter, wantDuration;
  } cases[] = {{0, 0, 5, 3600}, {-3, -1, 5, 3600}, {1, 1, 1, 1}, {100, 60, 100, 60}};
  for (const auto& c : cases) {
    BlockPolicyConfig bp;
    bp.BlockAfterNBlocks = c.after;
    bp.BlockDurationSec = c.duration;
    bp.ApplyDefaults();
    EXPECT_EQ(bp.BlockAfterNBlocks, c.wantAfter);
    EXPECT_EQ(bp.BlockDurationSec, c.wantDuration);
  }
}

// Both limits stay at 0, unlike the block policy's counts, and applying defaults does not switch
// the section on.
TEST(L7FloodDefaults, LimitsGetNoDefaults) {
  L7FloodConfig fl;
  fl.ApplyDefaults();
  EXPECT_EQ(fl.MaxRequests, 0);
  EXPECT_EQ(fl.WindowSec, 0);
  EXPECT_FALSE(fl.Enabled);
}

TEST(BotProtectionDefaults, ModeAndScore) {
  BotProtectionConfig a;
  a.ApplyDefaults();
  EXPECT_EQ(a.Mode, "log");
  EXPECT_EQ(a.BaseScore, 100);
  BotProtectionConfig b;
  b.Mode = "off";
  b.BaseScore = 7;
  b.ApplyDefaults();
  EXPECT_EQ(b.Mode, "off");
  EXPECT_EQ(b.BaseScore, 7);
}

TEST(PathExceptionDefaults, EmptyMatchIsPrefix) {
  PathExceptionConfig p;
  p.ApplyDefaults();
  EXPECT_EQ(p.Match, "prefix");
  // The second call runs on an object that already has defaults, and must not put "prefix" back.
  p.Match = "exact";
  p.ApplyDefaults();
  EXPECT_EQ(p.Match, "exact");
}

TEST(ChallengeDefaults, EmptyValuesTakeBuiltins) {
  ChallengeConfig c;
  // A negative lifetime is treated like a missing one.
  c.CookieTTLSec = -5;
  c.ApplyDefaults();
  EXPECT_EQ(c.Type, "js_challenge");
  EXPECT_EQ(c.Trigger, "always");
  EXPECT_EQ(c.CookieTTLSec, 3600);
  // The size is asserted because front() and back() are undefined on an empty vector.
  ASSERT_EQ(c.GoodBotAllowlist.size(), 17u);
  EXPECT_EQ(c.GoodBotAllowlist.front(), "Googlebot");
  EXPECT_EQ(c.GoodBotAllowlist.back(), "MJ12bot");
  EXPECT_EQ(c.CustomJSChallengeHTML, defaultJSChallengeHTML);
  EXPECT_EQ(c.CustomClickPuzzleHTML, defaultClickPuzzleHTML);
  EXPECT_EQ(c.CustomIPRepBlockHTML, defaultIPRepBlockHTML);
  EXPECT_EQ(c.CustomBlockHTML, defaultBlockHTML);
  EXPECT_EQ(c.CustomPolicyBlockHTML, defaultPolicyBlockHTML);
  EXPECT_EQ(c.CustomGeoBlockHTML, defaultGeoBlockHTML);
  EXPECT_EQ(c.CustomWAFBlockJSON, defaultWAFBlockJSON);
  EXPECT_EQ(c.CustomPolicyBlockJSON, defaultPolicyBlockJSON);
  EXPECT_EQ(c.CustomGeoBlockJSON, defaultGeoBlockJSON);
  EXPECT_EQ(c.CustomIPRepBlockJSON, defaultIPRepBlockJSON);
  EXPECT_EQ(c.CustomWAFBlockXML, defaultWAFBlockXML);
  EXPECT_EQ(c.CustomPolicyBlockXML, defaultPolicyBlockXML);
  EXPECT_EQ(c.CustomGeoBlockXML, defaultGeoBlockXML);
  EXPECT_EQ(c.CustomIPRepBlockXML, defaultIPRepBlockXML);
  // Formats have no default: anything but "json" or "xml" serves the page.
  EXPECT_EQ(c.WAFBlockFormat, "");
  EXPECT_EQ(c.SiteKey, "");
}

TEST(ChallengeDefaults, GivenValuesStayUnchanged) {
  ChallengeConfig c;
  c.Type = "click_puzzle";
  c.Trigger = "on_bot_detect";
  c.CookieTTLSec = 1;
  // A given list replaces the builtin names; the two are not merged.
  c.GoodBotAllowlist = {"MyCrawler"};
  c.CustomBlockHTML = "<p>no</p>";
  c.CustomWAFBlockJSON = "{}";
  c.ApplyDefaults();
  EXPECT_EQ(c.Type, "click_puzzle");
  EXPECT_EQ(c.Trigger, "on_bot_detect");
  EXPECT_EQ(c.CookieTTLSec, 1);
  EXPECT_EQ(c.GoodBotAllowlist, Fields{"MyCrawler"});
  EXPECT_EQ(c.CustomBlockHTML, "<p>no</p>");
  EXPECT_EQ(c.CustomWAFBlockJSON, "{}");
}

TEST(DefaultGoodBotAllowlist, SeventeenNamesInOrder) {
  // This must stop the test on a shorter list, since the indexes below are unchecked.
  ASSERT_EQ(defaultGoodBotAllowlist.size(), 17u);
  EXPECT_EQ(defaultGoodBotAllowlist[3], "Google-InspectionTool");
  EXPECT_EQ(defaultGoodBotAllowlist[10], "facebookexternalhit");
}

TEST(LoadResultRecord, ThresholdDefaultsAndShapes) {
  LoadResult r;
  EXPECT_EQ(r.BlockThreshold, 150);
  EXPECT_EQ(r.LogThreshold, 80);
  EXPECT_FALSE(r.Geo.has_value());
  EXPECT_EQ(r.FastScan, nullptr);
  // One immutable config is held through two pointers, and copying the result copies the pointers,
  // not the blocklist.
  auto ssrf = std::make_shared<const SSRFBlocklistConfig>(SSRFBlocklistConfig{"", {"evil.test"}});
  r.FastScan = r.SSRFBlocklist = ssrf;
  EXPECT_EQ(r.FastScan.get(), r.SSRFBlocklist.get());
  LoadResult copy = r;
  EXPECT_EQ(copy.SSRFBlocklist.get(), ssrf.get());
}

}  // namespace
}  // namespace quarn::engine
