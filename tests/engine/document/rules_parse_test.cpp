// The rules-document parse: section defaults, leniency, byte sizes, ordering, bot lists and
// the built-in document.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "engine/bot/default_lists.h"
#include "engine/document/rules_parse.h"
#include "support/test_support.h"

namespace quarn::engine {
namespace {

// The built-in bot lists are read once per process; point them at small fixtures first.
const bool kFixtureLists = [] {
  ::setenv("QUARN_UA_BAD_BOT_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/bot.txt", 1);
  ::setenv("QUARN_JA3_BLACKLIST_FILE", QUARN_SOURCE_DIR "/tests/fixtures/document/ja3.txt", 1);
  // The constant exists for its side effect: the lambda runs during static initialization, before
  // the test bodies. A first list read that came earlier would keep the other lists for the whole
  // process. The final 1 of setenv replaces values already set in the environment, so a
  // developer's own settings do not leak in.
  return true;
}();

// A refused document is recorded as a failure but does not stop the test, because EXPECT is not
// fatal. The caller then goes on with an empty LoadResult, which is why the tests ASSERT that a
// section is present before they dereference it.
LoadResult mustParse(std::string_view doc) {
  auto r = parseRuleMapJSON(doc);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << " for " << doc;
  // The result is moved out only on success; dereferencing a failed result here would be
  // undefined.
  return r ? std::move(*r) : LoadResult{};
}

// One document and the two thresholds its parse must give.
struct ThresholdCase {
  const char* doc;
  int64_t block;
  int64_t log;
};

class ParseThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ParseThresholds, TakesTheWrittenValuesOrTheDefaults) {
  auto r = mustParse(GetParam().doc);
  EXPECT_EQ(r.BlockThreshold, GetParam().block);
  EXPECT_EQ(r.LogThreshold, GetParam().log);
}

// A thresholds object that decodes replaces both defaults, so {"log":50} gives block 0 and not
// 150. A section that does not decode, such as a string or one holding 10.5, falls back as a whole
// to 150 and 80. A null section counts as written and gives 0 and 0, while a null document acts
// like {}. The section name is matched exactly, so "THRESHOLDS" is ignored, but the names inside
// it are matched in any letter case.
INSTANTIATE_TEST_SUITE_P(Cases, ParseThresholds,
                         ::testing::Values(ThresholdCase{R"({"thresholds":{"log":50}})", 0, 50},
                                           ThresholdCase{R"({"thresholds":"high"})", 150, 80},
                                           ThresholdCase{R"({"thresholds":{"block":10.5}})", 150, 80},
                                           ThresholdCase{R"({})", 150, 80}, ThresholdCase{"null", 150, 80},
                                           ThresholdCase{R"({"thresholds":null})", 0, 0},
                                           ThresholdCase{R"({"THRESHOLDS":{"block":1}})", 150, 80},
                                           ThresholdCase{R"({"thresholds":{"BLOCK":200,"Log":90}})", 200, 90}));

// Shared by two suites: text is plain text for ByteSize and one raw JSON value, quotes included,
// for ByteSizeJSON.
struct ByteSizeCase {
  const char* text;
  int64_t bytes;
};

class ByteSize : public ::testing::TestWithParam<ByteSizeCase> {};

TEST_P(ByteSize, ReadsTheWrittenForm) { EXPECT_EQ(parseByteSize(GetParam().text), GetParam().bytes) << GetParam().text; }

// Units are powers of 1024 in either letter case: 5M is 5 * 1048576 = 5242880. Blanks around the
// text and before the unit are accepted. Zero is the answer both for "0" and for unreadable text,
// so a caller cannot tell them apart from the result. A number too large for 64 bits gives 0, but
// 9223372036854775807G, whose number fits and whose product does not, is capped at INT64_MAX
// instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Cases, ByteSize,
                         ::testing::Values(ByteSizeCase{"5M", 5242880}, ByteSizeCase{"5m", 5242880},
                                           ByteSizeCase{"512k", 524288}, ByteSizeCase{"1 G", 1073741824},
                                           ByteSizeCase{" 2g ", 2147483648}, ByteSizeCase{"100", 100},
                                           ByteSizeCase{"+3K", 3072}, ByteSizeCase{"1KB", 0},
                                           ByteSizeCase{"1.5M", 0}, ByteSizeCase{"0", 0}, ByteSizeCase{"-1K", 0},
                                           ByteSizeCase{"1T", 0}, ByteSizeCase{"", 0}, ByteSizeCase{"K", 0},
                                           ByteSizeCase{"+", 0}, ByteSizeCase{"1_000", 0},
                                           ByteSizeCase{"99999999999999999999", 0},
                                           ByteSizeCase{"9223372036854775807G", INT64_MAX}));

class ByteSizeJSON : public ::testing::TestWithParam<ByteSizeCase> {};

// Each value is read twice, directly and as request_body_limit in a document, so the two paths
// cannot drift apart unnoticed.
TEST_P(ByteSizeJSON, ReadsOneRawValue) {
  EXPECT_EQ(parseByteSizeFromJSON(GetParam().text), GetParam().bytes) << GetParam().text;
  // The same value as a body limit of a document.
  auto r = mustParse(std::string(R"({"request_body_limit":)") + GetParam().text + "}");
  EXPECT_EQ(r.RequestBodyLimit, GetParam().bytes);
}

// A JSON string follows the rules for written sizes, so "2G" is 2147483648. A number counts only
// when written as a plain integer: 5.5 and even 5e3 give 0. An integer above the 64-bit signed
// range is capped at INT64_MAX, unlike the overlong digits in the plain-text cases, which give 0.
// Other JSON types give 0.
INSTANTIATE_TEST_SUITE_P(Cases, ByteSizeJSON,
                         ::testing::Values(ByteSizeCase{R"("5m")", 5242880}, ByteSizeCase{"5.5", 0},
                                           ByteSizeCase{"-1", 0}, ByteSizeCase{R"("-1")", 0},
                                           ByteSizeCase{R"("2G")", 2147483648}, ByteSizeCase{"1048576", 1048576},
                                           ByteSizeCase{"true", 0}, ByteSizeCase{"null", 0},
                                           ByteSizeCase{"[1]", 0}, ByteSizeCase{R"({"a":1})", 0},
                                           ByteSizeCase{"5e3", 0},
                                           ByteSizeCase{"18446744073709551615", INT64_MAX}));

TEST(ParseSections, BlockPolicyDefaultsAndDrop) {
  // One fraction in an integer field drops the whole section, not just that field.
  EXPECT_FALSE(mustParse(R"({"block_policy":{"block_after_n_blocks":2.5}})").BlockPolicy.has_value());
  // Fields left out get defaults: the client address as the only key, 5 blocks and 3600 seconds.
  auto r = mustParse(R"({"block_policy":{"enabled":true}})");
  ASSERT_TRUE(r.BlockPolicy);
  EXPECT_EQ(r.BlockPolicy->KeyFields, std::vector<std::string>{"remote_addr"});
  EXPECT_EQ(r.BlockPolicy->BlockAfterNBlocks, 5);
  EXPECT_EQ(r.BlockPolicy->BlockDurationSec, 3600);
  // The single key_field form becomes a list of one name, with the blanks around it trimmed.
  // Enabled has no default of true, so a section that leaves it out stays off.
  r = mustParse(R"({"block_policy":{"key_field":" user_agent "}})");
  ASSERT_TRUE(r.BlockPolicy);
  EXPECT_EQ(r.BlockPolicy->KeyFields, std::vector<std::string>{"user_agent"});
  EXPECT_FALSE(r.BlockPolicy->Enabled);
}

// A blank key_field is trimmed to an empty name but still kept as one entry. The request count and
// the window get no default here and stay 0 even when the section is enabled; validation refuses
// such values.
TEST(ParseSections, FloodLimitKeyFieldsOnlyGetDefaults) {
  auto r = mustParse(R"({"l7_flood":{"enabled":true,"key_field":"  "}})");
  ASSERT_TRUE(r.L7Flood);
  EXPECT_EQ(r.L7Flood->KeyFields, std::vector<std::string>{""});
  EXPECT_EQ(r.L7Flood->MaxRequests, 0);
  EXPECT_EQ(r.L7Flood->WindowSec, 0);
}

// The ssrf section wins even though fast_scan is written first, so the list is "a" and not "b".
// Both members then point at the same object, which the pointer comparison checks; equal contents
// alone would not prove it.
TEST(ParseSections, SSRFSectionBeforeFastScanAndShared) {
  auto r = mustParse(R"({"fast_scan":{"ssrf_blocklist":["b"]},"ssrf":{"ssrf_blocklist":["a"]}})");
  ASSERT_TRUE(r.SSRFBlocklist);
  EXPECT_EQ(r.SSRFBlocklist.get(), r.FastScan.get());
  EXPECT_EQ(r.SSRFBlocklist->SSRFBlocklist, std::vector<std::string>{"a"});
  // With no ssrf section, fast_scan supplies the record, and its field names are matched in any
  // letter case.
  r = mustParse(R"({"fast_scan":{"SSRF_Blocklist_Path":"/x"}})");
  ASSERT_TRUE(r.FastScan);
  EXPECT_EQ(r.FastScan->SSRFBlocklistPath, "/x");
}

// An absent section leaves its member empty instead of holding a record of defaults, so code that
// uses a section must test for it first.
TEST(ParseSections, AbsentSectionsHaveNoRecord) {
  auto r = mustParse("{}");
  EXPECT_FALSE(r.SIEM || r.BlockPolicy || r.Geo || r.L7Flood || r.BotProtection || r.SemanticPolicies ||
               r.Challenge);
  EXPECT_FALSE(r.SSRFBlocklist || r.FastScan);
  EXPECT_TRUE(r.PathExceptions.empty());
  EXPECT_TRUE(r.RuleMap.empty());
}

// The parse also builds the lookup forms of the networks and countries, so a parsed Geo record
// already carries them. Only their presence is checked here, not what they hold.
TEST(ParseSections, GeoIsPrepared) {
  auto r = mustParse(R"({"geo":{"block_ips":["10.0.0.0/8"],"block_countries":["de"]}})");
  ASSERT_TRUE(r.Geo);
  EXPECT_TRUE(r.Geo->compiledBlockNets.has_value());
  EXPECT_TRUE(r.Geo->compiledBlockCountriesSet.has_value());
}

// baseScore is compared only when hasXSS is true; in the other cases its 0 is a filler.
struct CategoryCase {
  const char* name;
  const char* doc;
  bool hasXSS;
  int64_t baseScore;
};

class ParseCategories : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(ParseCategories, FillsTheRuleMap) {
  auto r = mustParse(GetParam().doc);
  // The XSS category is stored under rule number 941. The check is fatal because at() would throw
  // if the entry were missing.
  ASSERT_EQ(r.RuleMap.count(941), GetParam().hasXSS ? 1u : 0u);
  if (GetParam().hasXSS) {
    EXPECT_EQ(r.RuleMap.at(941).Category, "XSS");
    EXPECT_EQ(r.RuleMap.at(941).BaseScore, GetParam().baseScore);
  }
}

// Categories at the top level are used only when "categories" is absent, null or empty. One entry
// there, such as SQLi, hides a top-level XSS. The top-level form is lenient: "x" gives an entry
// with score 0, and a bad confidence still leaves the base score of 33 in place. Category names
// are exact, so "xss" does not fill rule 941.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCategories,
    ::testing::Values(
        CategoryCase{"legacy_top_level", R"({"XSS":{"base_score":150,"confidence":0.85,"sensitivity":1}})", true, 150},
        CategoryCase{"empty_categories_uses_legacy",
                     R"({"categories":{},"XSS":{"base_score":150,"confidence":0.85,"sensitivity":1}})", true, 150},
        CategoryCase{"null_categories_uses_legacy", R"({"categories":null,"XSS":{"base_score":7}})", true, 7},
        CategoryCase{"categories_win", R"({"categories":{"SQLi":{"base_score":1}},"XSS":{"base_score":150}})", false,
                     0},
        CategoryCase{"legacy_non_object_is_zero", R"({"XSS":"x"})", true, 0},
        CategoryCase{"legacy_partial_decode_kept", R"({"XSS":{"base_score":33,"confidence":"high"}})", true, 33},
        CategoryCase{"names_are_exact", R"({"categories":{"xss":{"base_score":1}}})", false, 0},
        CategoryCase{"section_keys_are_not_categories", R"({"siem":{},"XSS":{"base_score":2}})", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The parse as a whole fails for broken JSON, for a top level that is neither an object nor null,
// and for a wrong type in or under "categories". A wrong type in these other sections only drops
// that section.
TEST(ParseFailures, OnlyNonObjectsAndBadCategoriesFail) {
  for (const char* doc : {R"({"categories":[]})", "[]", "1", R"("x")", "{", R"({"categories":{"XSS":5}})"}) {
    EXPECT_FALSE(parseRuleMapJSON(doc)) << doc;
  }
  auto r = parseRuleMapJSON(R"({"path_exceptions":"x","siem":[1],"geo":{"block_ips":"x"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->PathExceptions.empty());
  EXPECT_FALSE(r->SIEM);
  EXPECT_FALSE(r->Geo);
}

// Exact entries come first, then the rest by falling path length: /a/b/c has 6 characters, ^/x,
// /p1 and /p2 have 3, and /a has 2. The three of equal length keep their document order, so the
// sort must be stable. An entry without "match" is read as prefix.
TEST(ParsePathExceptions, StableOrderExactFirstThenLongerPaths) {
  auto r = mustParse(R"({"path_exceptions":[
      {"path":"/a"},{"path":"/a/b","match":"exact"},{"path":"/a/b/c","match":"prefix"},{"path":"^/x","match":"regex"},
      {"path":"/p1","comment":"first"},{"path":"/p2","comment":"second"}]})");
  std::vector<std::string> got;
  for (const auto& e : r.PathExceptions) got.push_back(e.Match + " " + e.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"exact /a/b", "prefix /a/b/c", "regex ^/x", "prefix /p1", "prefix /p2",
                                           "prefix /a"}));
  // After the sort, index 2 is the regex entry, which carries a compiled pattern; index 1 is a
  // prefix entry and carries none.
  ASSERT_TRUE(r.PathExceptions[2].compiledRegex);
  EXPECT_FALSE(r.PathExceptions[1].compiledRegex);

  auto report = parseRuleMapJSONWithReport(R"({"path_exceptions":[{"path":"/a"},{"path":"/a/b","match":"exact"}]})");
  ASSERT_TRUE(report);
  // Element i holds the document position of the sorted entry i. The exact entry was written at
  // position 1 and sorts first, which gives {1, 0}.
  EXPECT_EQ(report->exceptionDocumentIndex, (std::vector<size_t>{1, 0}));
}

// The entry stays in the list without a compiled pattern, so code that matches by regex must test
// the pointer before using it.
TEST(ParsePathExceptions, BadRegexLeavesNoPattern) {
  auto r = mustParse(R"({"path_exceptions":[{"path":"(","match":"regex"}]})");
  ASSERT_EQ(r.PathExceptions.size(), 1u);
  EXPECT_FALSE(r.PathExceptions[0].compiledRegex);
}

TEST(ParseBotProtection, MergesListsAndDefaults) {
  const auto& defaults = DefaultBadBotUABlocklist();
  ASSERT_FALSE(defaults.empty());
  // The document repeats one built-in user agent to show that duplicates are dropped.
  std::string doc = R"({"bot_protection":{"enabled":true,"ua_blocklist":[")" + defaults.front() +
                    R"(","  ","","evilcrawler"],"ja3_blocklist":[" ABC ","abc",""]}})";
  auto r = mustParse(doc);
  ASSERT_TRUE(r.BotProtection);
  const auto& bot = *r.BotProtection;
  // A section that names no mode or score gets "log" and 100.
  EXPECT_EQ(bot.Mode, "log");
  EXPECT_EQ(bot.BaseScore, 100);
  // The broken built-in entry is dropped; the document's blank entry is kept.
  ASSERT_EQ(bot.UABlocklist.size(), defaults.size() - 1 + 2);
  // Built-in entries come first, so with one of them dropped the document's own entries start at
  // index size - 1. Of its four, the duplicate and the empty string go, while the blank and
  // "evilcrawler" stay, which is the + 2 above.
  EXPECT_EQ(bot.UABlocklist[defaults.size() - 1], "  ");
  EXPECT_EQ(bot.UABlocklist.back(), "evilcrawler");
  // " ABC " is trimmed and lowered to "abc", the second "abc" is then a duplicate and "" is
  // dropped, so three written hashes add one.
  EXPECT_EQ(bot.JA3Blocklist.size(), DefaultJA3Blocklist().size() + 1);
  EXPECT_EQ(bot.JA3Blocklist.back(), "abc");
  ASSERT_TRUE(bot.uaBlockRegex);
  // The combined pattern ignores letter case and matches anywhere in the user agent.
  EXPECT_TRUE(RE2::PartialMatch("Mozilla EvilCrawler/1", *bot.uaBlockRegex));
  EXPECT_TRUE(bot.ja3BlockSet.contains("abc"));
}

TEST(ParseBotProtection, ABrokenPatternDropsOnlyItself) {
  auto report = parseRuleMapJSONWithReport(
      R"({"bot_protection":{"enabled":true,"ua_blocklist":["evil(bot","goodmatch"],"ua_allowlist":["ok[","fine"]}})");
  ASSERT_TRUE(report);
  const auto& bot = *report->result.BotProtection;
  EXPECT_EQ(std::count(bot.UABlocklist.begin(), bot.UABlocklist.end(), "evil(bot"), 0);
  ASSERT_TRUE(bot.uaBlockRegex);
  EXPECT_TRUE(RE2::PartialMatch("goodmatch/2", *bot.uaBlockRegex));
  // The broken built-in entry is gone too; the other built-in entries still match.
  EXPECT_EQ(std::count(bot.UABlocklist.begin(), bot.UABlocklist.end(), "broken(default"), 0);
  EXPECT_TRUE(RE2::PartialMatch("python-requests/2", *bot.uaBlockRegex));
  EXPECT_TRUE(RE2::PartialMatch("x nikto y", *bot.uaBlockRegex));
  ASSERT_TRUE(bot.uaAllowRegex);
  EXPECT_TRUE(RE2::PartialMatch("FINE", *bot.uaAllowRegex));
  // Only the two patterns from the document are reported; the broken built-in entry is dropped
  // without a problem entry.
  ASSERT_EQ(report->problems.size(), 2u);
  // rfind with position 0 tests for a prefix, so the rest of the message, the regex library's own
  // wording, is left open.
  EXPECT_EQ(report->problems[0].rfind("bot_protection.ua_blocklist: invalid pattern \"evil(bot\"", 0), 0u)
      << report->problems[0];
  EXPECT_EQ(report->problems[1].rfind("bot_protection.ua_allowlist: invalid pattern \"ok[\"", 0), 0u);
}

// A negative lifetime and an empty type count as not set and take the defaults, while the custom
// page is kept as written. Pages that are not given are filled with built-in ones.
TEST(ParseChallenge, DefaultsApplyOnlyToEmptyValues) {
  auto r = mustParse(R"({"challenge":{"cookie_ttl_sec":-5,"type":"","custom_block_html":"<p>mine</p>"}})");
  ASSERT_TRUE(r.Challenge);
  EXPECT_EQ(r.Challenge->CookieTTLSec, 3600);
  EXPECT_EQ(r.Challenge->Type, "js_challenge");
  EXPECT_EQ(r.Challenge->Trigger, "always");
  EXPECT_EQ(r.Challenge->CustomBlockHTML, "<p>mine</p>");
  EXPECT_FALSE(r.Challenge->CustomGeoBlockHTML.empty());
  EXPECT_EQ(r.Challenge->GoodBotAllowlist.size(), 17u);
  EXPECT_FALSE(r.Challenge->goodBotRegex.empty());
}

// These values pin the document that DefaultRulesJSON returns, so a change to it must be matched
// here. The body limit is 5 * 1048576 bytes, and the 15 rules are counted again by the concurrent
// test of the validation tests.
TEST(ParseBuiltinDocument, GivesTheDocumentedResult) {
  auto r = mustParse(DefaultRulesJSON());
  EXPECT_EQ(r.BlockThreshold, 150);
  EXPECT_EQ(r.LogThreshold, 80);
  EXPECT_EQ(r.RequestBodyLimit, 5242880);
  EXPECT_EQ(r.RuleMap.size(), 15u);
  ASSERT_TRUE(r.L7Flood);
  EXPECT_TRUE(r.L7Flood->Enabled);
  EXPECT_EQ(r.L7Flood->MaxRequests, 500);
  EXPECT_EQ(r.L7Flood->WindowSec, 60);
  EXPECT_EQ(r.L7Flood->KeyFields, (std::vector<std::string>{"remote_addr", "user_agent"}));
  ASSERT_TRUE(r.BlockPolicy);
  EXPECT_TRUE(r.BlockPolicy->Enabled);
  EXPECT_EQ(r.BlockPolicy->BlockAfterNBlocks, 100);
  EXPECT_EQ(r.BlockPolicy->BlockDurationSec, 3600);
  ASSERT_TRUE(r.BotProtection);
  EXPECT_FALSE(r.BotProtection->Enabled);
  EXPECT_EQ(r.BotProtection->Mode, "off");
  ASSERT_TRUE(r.Challenge);
  EXPECT_FALSE(r.Challenge->Enabled);
  EXPECT_FALSE(r.Challenge->CustomJSChallengeHTML.empty());
  EXPECT_FALSE(r.Challenge->CustomIPRepBlockXML.empty());
  ASSERT_TRUE(r.SemanticPolicies);
  const auto& sp = *r.SemanticPolicies;
  // Each has_value() adds 0 or 1, so the sum counts the policies present.
  int policies = sp.SQL.has_value() + sp.XSS.has_value() + sp.CMD.has_value() + sp.PHP.has_value() +
                 sp.Python.has_value() + sp.LFI.has_value() + sp.SSRF.has_value() + sp.Java.has_value();
  EXPECT_EQ(policies, 8);
  EXPECT_TRUE(sp.SkipRuleEngineWhenClean);
  EXPECT_DOUBLE_EQ(sp.SQL->BlockThreshold, 4.0);
  ASSERT_TRUE(r.SIEM);
  EXPECT_FALSE(r.SIEM->Enabled);
  ASSERT_TRUE(r.SSRFBlocklist);
  ASSERT_TRUE(r.Geo);
  EXPECT_TRUE(r.PathExceptions.empty());
}

TEST(LoadFromFile, ReadsAndParsesOrReportsTheReadError) {
  testing::TempDir dir("document");
  auto path = dir.path() / "rules.json";
  testing::WriteFile(path, R"({"thresholds":{"block":300,"log":100}})");
  auto r = LoadRuleMapFromFile(path.string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->BlockThreshold, 300);
  auto missing = LoadRuleMapFromFile((dir.path() / "nope.json").string());
  ASSERT_FALSE(missing);
  // The message must name the file that could not be read; the rest of its wording is not fixed.
  EXPECT_NE(missing.error().message.find("nope.json"), std::string::npos);
}

}  // namespace
}  // namespace quarn::engine
