/*
 * Runs BotDetect and the helpers behind it on fixed inputs and compares the exact results. A
 * detection case starts from a common config, edits it, passes it through PrepareBotProtection,
 * which turns the plain lists into compiled patterns and fingerprint sets, and only then asks for
 * a verdict. That order matters, because BotDetect reads the prepared fields and not the lists.
 * Later tests share one prepared config between threads and call buildCombinedRegex,
 * normalizeJA3List and getHeader directly.
 */
#include "engine/bot/bot_detect.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <thread>

namespace quarn::engine {
namespace {

// Kept in lower case because the expected details are built from it, and a detail carries the
// trimmed, lower-cased fingerprint even when the request sent capitals.
constexpr std::string_view kFP = "e7d705a3286e19ea42f587b344ee6865";
constexpr std::string_view kOtherFP = "0123456789abcdef0123456789abcdef";

BotProtectionConfig baseConfig() {
  BotProtectionConfig c;
  c.Enabled = true;
  c.Mode = "block";
  // A blocking verdict reports this score as it stands, so blocking rows want 77, while allow
  // verdicts and requests without a finding want 0.
  c.BaseScore = 77;
  return c;
}

struct DetectCase {
  std::string name;
  // Edits the plain lists and flags of a fresh baseConfig(); it runs before preparation, so it
  // need not touch the derived fields.
  std::function<void(BotProtectionConfig&)> configure;
  std::string ja3;
  std::string userAgent;
  domain::HeaderMap headers;
  // Rows that give {} here expect a default verdict, meaning that no check allowed or blocked the
  // request by name.
  BotVerdict want;
};

class BotDetectCases : public ::testing::TestWithParam<DetectCase> {};

TEST_P(BotDetectCases, ChecksInOrder) {
  auto cfg = baseConfig();
  GetParam().configure(cfg);
  // Has to come after configure, since the sets and patterns are derived from the lists as they
  // are at this moment.
  PrepareBotProtection(&cfg);
  domain::IncomingRequest req;
  req.JA3 = GetParam().ja3;
  req.UserAgent = GetParam().userAgent;
  req.Headers = GetParam().headers;
  auto got = BotDetect(req, &cfg);
  EXPECT_EQ(got.Score, GetParam().want.Score);
  EXPECT_EQ(got.Reason, GetParam().want.Reason);
  EXPECT_EQ(got.Detail, GetParam().want.Detail);
}

// Has both headers the header check looks at, though either one alone is enough to pass it.
const domain::HeaderMap kBrowserHeaders{{"Accept", {"text/html"}}, {"Accept-Language", {"en"}}};

// Replaces the whole blocklist. Being a namespace-scope object, it can also be called inside the
// captureless lambdas of the rows that make further edits.
auto blockFP = [](BotProtectionConfig& c) { c.JA3Blocklist = {std::string(kFP)}; };

// The rows fix the order of the checks: JA3 allow, JA3 block, User-Agent allow, empty User-Agent,
// User-Agent block, headers. The first hit decides, so a fingerprint in both JA3 lists gives
// BOT_JA3_ALLOW with score 0 although "curl/8" is also on the User-Agent blocklist, and the allow
// pattern "^$" lets an empty User-Agent through despite EmptyUABlock. An empty User-Agent without
// that flag ends the search before the headers are looked at. Row names become test names, so they
// must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BotDetectCases,
    ::testing::Values(
        DetectCase{"disabled", [](auto& c) { c.Enabled = false; blockFP(c); }, std::string(kFP), "x", {}, {}},
        DetectCase{"modeOff", [](auto& c) { c.Mode = "off"; blockFP(c); }, std::string(kFP), "x", {}, {}},
        DetectCase{"modeOffCapitalIsNotOff", [](auto& c) { c.Mode = "Off"; blockFP(c); }, std::string(kFP), "x", {},
                   {77, "BOT_JA3_BLOCK", "ja3:" + std::string(kFP)}},
        DetectCase{"ja3Block", blockFP, std::string(kFP), "Mozilla", kBrowserHeaders,
                   {77, "BOT_JA3_BLOCK", "ja3:" + std::string(kFP)}},
        DetectCase{"ja3UpperCaseWithBlanks", blockFP, "  E7D705A3286E19EA42F587B344EE6865\t", "Mozilla", {},
                   {77, "BOT_JA3_BLOCK", "ja3:" + std::string(kFP)}},
        DetectCase{"ja3ListEntryUpperCase", [](auto& c) { c.JA3Blocklist = {" E7D705A3286E19EA42F587B344EE6865 "}; },
                   std::string(kFP), "Mozilla", {}, {77, "BOT_JA3_BLOCK", "ja3:" + std::string(kFP)}},
        DetectCase{"ja3InBothListsAllows",
                   [](auto& c) { blockFP(c); c.JA3Allowlist = {std::string(kFP)}; c.UABlocklist = {"curl"}; },
                   std::string(kFP), "curl/8", {}, {0, "BOT_JA3_ALLOW", ""}},
        DetectCase{"ja3AllowStopsLaterChecks",
                   [](auto& c) { c.JA3Allowlist = {std::string(kFP)}; c.EmptyUABlock = true; },
                   std::string(kFP), "", {}, {0, "BOT_JA3_ALLOW", ""}},
        DetectCase{"ja3NeitherGoesOnToUA", [](auto& c) { blockFP(c); c.UABlocklist = {"curl"}; },
                   std::string(kOtherFP), "curl/8.0", {}, {77, "BOT_UA_BLOCK", "ua:curl/8.0"}},
        DetectCase{"ja3BlanksOnly", blockFP, "   ", "Mozilla", {}, {}},
        DetectCase{"emptyUADashBlocked", [](auto& c) { c.EmptyUABlock = true; }, "", "-", {},
                   {77, "BOT_UA_EMPTY", "empty_ua"}},
        DetectCase{"emptyUABlanksBlocked", [](auto& c) { c.EmptyUABlock = true; }, "", "  \t ", {},
                   {77, "BOT_UA_EMPTY", "empty_ua"}},
        DetectCase{"emptyUAWithoutFlagSkipsHeaderCheck", [](auto& c) { c.HeaderChecks = true; }, "", "", {}, {}},
        DetectCase{"allowPatternMatchingEmptyAllows", [](auto& c) { c.EmptyUABlock = true; c.UAAllowlist = {"^$"}; },
                   "", "", {}, {0, "BOT_UA_ALLOW", ""}},
        DetectCase{"allowBeatsBlock", [](auto& c) { c.UABlocklist = {"bot"}; c.UAAllowlist = {"goodbot"}; }, "",
                   "GoodBot/1.0", {}, {0, "BOT_UA_ALLOW", ""}},
        DetectCase{"blockDetailIsTrimmedUA", [](auto& c) { c.UABlocklist = {"Googlebot"}; }, "",
                   "  Mozilla (googlebot/2.1)  ", {}, {77, "BOT_UA_BLOCK", "ua:Mozilla (googlebot/2.1)"}},
        DetectCase{"anchoredCurlAtStart", [](auto& c) { c.UABlocklist = {"^curl"}; }, "", "curl/7.88", {},
                   {77, "BOT_UA_BLOCK", "ua:curl/7.88"}},
        DetectCase{"anchoredCurlFurtherOn", [](auto& c) { c.UABlocklist = {"^curl"}; }, "", "my curl/7.88",
                   kBrowserHeaders, {}},
        DetectCase{"unbalancedEntryDisablesList", [](auto& c) { c.UABlocklist = {"curl", "bad(entry"}; }, "",
                   "curl/7.88", kBrowserHeaders, {}},
        DetectCase{"bracesLiteral", [](auto& c) { c.UABlocklist = {"bot{1}"}; }, "", "a bot{1}", {},
                   {77, "BOT_UA_BLOCK", "ua:a bot{1}"}},
        DetectCase{"bracesNotRepetition", [](auto& c) { c.UABlocklist = {"bot{1}"}; }, "", "a bot", kBrowserHeaders,
                   {}},
        DetectCase{"headersMissing", [](auto& c) { c.HeaderChecks = true; }, "", "Mozilla", {},
                   {77, "BOT_HEADERS", "missing_accept_accept_language"}},
        DetectCase{"headersLowerCaseAcceptEnough", [](auto& c) { c.HeaderChecks = true; }, "", "Mozilla",
                   {{"accept", {"*/*"}}}, {}},
        DetectCase{"headersLanguageEnough", [](auto& c) { c.HeaderChecks = true; }, "", "Mozilla",
                   {{"Accept-Language", {"de"}}}, {}},
        DetectCase{"headersBlankValuesCountAsMissing", [](auto& c) { c.HeaderChecks = true; }, "", "Mozilla",
                   {{"Accept", {"  "}}, {"accept-language", {}}},
                   {77, "BOT_HEADERS", "missing_accept_accept_language"}},
        DetectCase{"headerChecksOff", [](auto&) {}, "", "Mozilla", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(BotDetectAbsent, NoConfigNothingToCheck) {
  domain::IncomingRequest req;
  req.UserAgent = "curl";
  auto v = BotDetect(req, nullptr);
  EXPECT_EQ(v.Score, 0);
  EXPECT_TRUE(v.Reason.empty());
}

// The config is enabled and in block mode and both lists fit the request, yet nothing is found,
// because the derived set and pattern were never filled.
TEST(BotDetectAbsent, UnpreparedListsMatchNothing) {
  auto cfg = baseConfig();
  cfg.UABlocklist = {"curl"};
  cfg.JA3Blocklist = {std::string(kFP)};
  domain::IncomingRequest req;
  req.UserAgent = "curl";
  req.JA3 = std::string(kFP);
  EXPECT_TRUE(BotDetect(req, &cfg).Reason.empty());
  // A null config is accepted here as it is in BotDetect, so callers need no check of their own.
  PrepareBotProtection(nullptr);
}

TEST(PrepareBotProtection, RecomputesFromTheLists) {
  auto cfg = baseConfig();
  cfg.UABlocklist = {"curl"};
  cfg.JA3Blocklist = {"AA", " aa ", "", "bb"};
  PrepareBotProtection(&cfg);
  EXPECT_NE(cfg.uaBlockRegex, nullptr);
  EXPECT_EQ(cfg.uaAllowRegex, nullptr);
  // "AA" and " aa " fall together after trimming and lower-casing, and the empty entry is dropped,
  // which leaves two of four.
  EXPECT_EQ(cfg.ja3BlockSet, (std::unordered_set<std::string>{"aa", "bb"}));
  cfg.UABlocklist.clear();
  cfg.JA3Blocklist = {"cc"};
  PrepareBotProtection(&cfg);
  // An emptied list must reset the pattern to null; a leftover one would go on blocking curl after
  // the entry was removed.
  EXPECT_EQ(cfg.uaBlockRegex, nullptr);
  // The set is replaced, not added to: "aa" and "bb" from the first run are gone.
  EXPECT_EQ(cfg.ja3BlockSet, (std::unordered_set<std::string>{"cc"}));
}

// Many request tasks share one prepared section.
TEST(BotDetectConcurrency, SharedConfigGivesTheSameVerdicts) {
  auto cfg = baseConfig();
  cfg.UABlocklist = {"curl", "^python-requests"};
  cfg.JA3Blocklist = {std::string(kFP)};
  cfg.HeaderChecks = true;
  // Preparation writes to the config, so it is finished before the first thread starts; from then
  // on the threads only read it.
  PrepareBotProtection(&cfg);
  // Each pair is a User-Agent and a JA3 value, and its position must agree with that of its reason
  // in want.
  const std::pair<std::string, std::string> inputs[] = {
      {"curl/8", ""}, {"Mozilla", std::string(kFP)}, {"Mozilla", ""}, {"python-requests/2", ""}};
  const std::string want[] = {"BOT_UA_BLOCK", "BOT_JA3_BLOCK", "BOT_HEADERS", "BOT_UA_BLOCK"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto& [ua, ja3] = inputs[i % 4];
        domain::IncomingRequest req;
        req.UserAgent = ua;
        req.JA3 = ja3;
        // Mismatches are only counted here and judged once after the joins. Eight threads of 2000
        // rounds make 16000 calls, 4000 for each input.
        if (BotDetect(req, &cfg).Reason != want[i % 4]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct RegexCase {
  std::vector<std::string> list;
  std::string_view text;
  bool built;
  // Read only when built is true; rows that expect no pattern just fill it with false.
  bool matches;
};

class CombinedRegex : public ::testing::TestWithParam<RegexCase> {};

TEST_P(CombinedRegex, OneCaseInsensitiveAlternation) {
  auto re = buildCombinedRegex(GetParam().list);
  // Null is the answer both for a list with no usable entry and for one that does not compile.
  ASSERT_EQ(re != nullptr, GetParam().built);
  if (re) {
    EXPECT_EQ(RE2::PartialMatch(GetParam().text, *re), GetParam().matches) << re->pattern();
  }
}

// One broken entry costs the whole list: {"ok", "[x"} builds nothing, although "ok" is valid
// alone. Braces count as plain characters, so "bot{1}" does not match "bot", which it would as a
// repetition. The last row shows that case is ignored beyond ASCII too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinedRegex,
    ::testing::Values(RegexCase{{}, "", false, false}, RegexCase{{"  ", ""}, "", false, false},
                      RegexCase{{"Googlebot"}, "x googlebot y", true, true},
                      RegexCase{{"^curl"}, "curl/8", true, true}, RegexCase{{"^curl"}, "x curl/8", true, false},
                      RegexCase{{"a(b"}, "a(b", false, false}, RegexCase{{"ok", "[x"}, "ok", false, false},
                      RegexCase{{"bot{1}"}, "bot{1}", true, true}, RegexCase{{"bot{1}"}, "bot", true, false},
                      RegexCase{{"a b&c"}, "A B&C", true, true},
                      RegexCase{{"one", "two"}, "TWO", true, true},
                      RegexCase{{"wget.*"}, "Wget/1.21", true, true},
                      RegexCase{{"Émile"}, "émile", true, true}));

TEST(CombinedRegex, WrapsEntriesAsOneGroup) {
  auto re = buildCombinedRegex({"  plain.name  ", "a+b"});
  ASSERT_NE(re, nullptr);
  // The inner group keeps the alternatives together under one case flag. Entries are trimmed but
  // not escaped, so the dot and the plus remain operators.
  EXPECT_EQ(re->pattern(), "(?i)(?:plain.name|a+b)");
  auto lit = buildCombinedRegex({"x-y z"});
  ASSERT_NE(lit, nullptr);
  EXPECT_TRUE(RE2::FullMatch("X-Y Z", *lit));
}

TEST(NormalizeJA3List, LowerTrimDropEmptyKeepOrderAndDuplicates) {
  // " AB " and "ab" both end up as "ab" and both stay; duplicates vanish only later, when the list
  // becomes a set.
  EXPECT_EQ(normalizeJA3List({" AB ", "", "  ", "cd", "ab"}), (std::vector<std::string>{"ab", "cd", "ab"}));
}

TEST(GetHeader, CanonicalThenCaseInsensitive) {
  domain::HeaderMap h{{"Accept-Language", {" en-GB ", "fr"}},
                      {"x-custom", {"v"}},
                      {"Empty", {}},
                      {"empty", {"second"}}};
  // Only the first value counts, and it is trimmed; "fr" is ignored.
  EXPECT_EQ(getHeader(h, "accept-language"), "en-GB");
  EXPECT_EQ(getHeader(h, "X-Custom"), "v");
  // A name without values does not end the search: "Empty" holds none, so the differently spelled
  // "empty" supplies the result.
  EXPECT_EQ(getHeader(h, "EMPTY"), "second");
  EXPECT_EQ(getHeader(h, "Missing"), "");
  EXPECT_EQ(getHeader({}, "Accept"), "");
}

}  // namespace
}  // namespace quarn::engine
