/*
 * Pins the default rules document and the built-in block and challenge pages, so that an
 * unintended change to either shows up as a failed test. The document and the short block bodies
 * are compared with golden files from the source tree, while the HTML pages are only searched for
 * required texts and placeholders. Category settings parsed out of the document are also fed to
 * BuildRuleMap, which checks that the document and the rule family table agree on category names.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/rules/builtin_pages.h"
#include "engine/rules/default_tables.h"
#include "engine/rules/rules_document.h"

namespace quarn::engine {
namespace {

// Binary mode keeps line endings untouched, which the byte comparisons need. A file that can't be
// opened is reported by name but doesn't end the test; the caller then compares against an empty
// string.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/rules/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DefaultRulesDocument, MatchesGoldenFileByteForByte) {
  std::string doc = DefaultRulesJSON();
  // The length is pinned apart from the fixture, so a deliberate change to the document must
  // update this number, the golden file and the same length in CopiesAreIndependent.
  EXPECT_EQ(doc.size(), 2438u);
  EXPECT_EQ(doc, readFixture("default_rules.json"));
}

TEST(DefaultRulesDocument, IsCompactJSONWithKeysInOrder) {
  std::string doc = DefaultRulesJSON();
  // The ordered variant keeps keys as they stand in the text. The plain json type sorts them, and
  // the order check below would then say nothing about the document.
  auto j = nlohmann::ordered_json::parse(doc);
  ASSERT_TRUE(j.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"geo",       "siem",       "ssrf",         "bot_protection",
                                         "l7_flood",  "challenge",  "semantic_policies", "categories",
                                         "thresholds", "block_policy", "request_body_limit"};
  EXPECT_EQ(keys, want);
  // Compact: no white space outside strings, and the document holds no string with a blank.
  EXPECT_EQ(doc.find_first_of(" \t\r\n"), std::string::npos);
  // Checked on the raw text because parsing would lose the spelling: 4.0 and 4 compare equal as
  // numbers.
  EXPECT_NE(doc.find(R"("sql":{"block_threshold":4.0,"soft_threshold":2.5})"), std::string::npos);
  EXPECT_EQ(j["request_body_limit"], "5M");
  EXPECT_EQ(j["thresholds"]["block"], 150);
  EXPECT_EQ(j["thresholds"]["log"], 80);
  EXPECT_EQ(j["l7_flood"]["max_requests"], 500);
  EXPECT_EQ(j["block_policy"]["block_after_n_blocks"], 100);
  EXPECT_EQ(j["challenge"]["ip_rep_block_level1"], true);
  EXPECT_EQ(j["challenge"]["good_bot_allowlist"].size(), 17u);
  EXPECT_EQ(j["semantic_policies"].size(), 9u);
}

// Sixteen categories go in and fifteen rule families come out, since Generic belongs to no family.
TEST(DefaultRulesDocument, CategoriesAndRuleMap) {
  auto j = nlohmann::ordered_json::parse(DefaultRulesJSON());
  const auto& cats = j["categories"];
  // Must be fatal: the first and last keys are read next, and stepping back from the end of an
  // empty object is not valid.
  ASSERT_EQ(cats.size(), 16u);
  EXPECT_EQ(cats.begin().key(), "LFI");
  EXPECT_EQ((--cats.end()).key(), "SessionFixation");
  CategoryConfig config;
  for (auto& [name, c] : cats.items()) {
    std::vector<std::string> order;
    for (auto& [k, v] : c.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"base_score", "confidence", "sensitivity"})) << name;
    // CategoryMeta takes sensitivity before confidence, while the document lists confidence first.
    // The fields are therefore fetched by name, not by position.
    config[name] = CategoryMeta{c["base_score"].get<int64_t>(), c["sensitivity"].get<int64_t>(),
                                c["confidence"].get<double>()};
  }
  auto rules = BuildRuleMap(config);
  EXPECT_EQ(rules.size(), 15u);
  for (const auto& [family, meta] : rules) EXPECT_NE(meta.Category, "Generic");
  // Family 942 takes its numbers from the SQLi record, so a base score of 180 here shows that the
  // values travelled from the document through the config into the map.
  EXPECT_EQ(rules.at(942).Category, "SQLi");
  EXPECT_EQ(rules.at(942).BaseScore, 180);
  EXPECT_DOUBLE_EQ(rules.at(942).Confidence, 0.9);
  EXPECT_EQ(rules.at(913).Sensitivity, 2);
}

// Overwriting and shortening one result must leave the next call's document whole, with its full
// length and both ends in place.
TEST(DefaultRulesDocument, CopiesAreIndependent) {
  std::string a = DefaultRulesJSON();
  a[0] = 'X';
  a.resize(3);
  std::string b = DefaultRulesJSON();
  EXPECT_EQ(b.size(), 2438u);
  EXPECT_EQ(b.substr(0, 7), R"({"geo":)");
  // The closing text is 26 characters long, counting the quotes and the final brace.
  EXPECT_EQ(b.substr(b.size() - 26), R"("request_body_limit":"5M"})");
}

TEST(RuleFamilyMap, FifteenFamiliesEachOnce) {
  ASSERT_EQ(ruleFamilyCategories.size(), 15u);
  // Sets drop repeats, so reaching 15 in both, the same as the row count, proves that no family
  // and no category occurs twice.
  std::set<int64_t> families;
  std::set<std::string_view> categories;
  for (const auto& row : ruleFamilyCategories) {
    families.insert(row.Family);
    categories.insert(row.Category);
  }
  EXPECT_EQ(families.size(), 15u);
  EXPECT_EQ(categories.size(), 15u);
  // std::set iterates in ascending order, so the first and last elements are the lowest and
  // highest family numbers.
  EXPECT_EQ(*families.begin(), 911);
  EXPECT_EQ(*families.rbegin(), 944);
}

TEST(RuleFamilyMap, CategoryNamesAreCaseSensitiveAndUnknownOnesIgnored) {
  // Only XSS yields a rule: sqli differs in case from the table's SQLi, and Generic has no row.
  // Neither causes an error.
  CategoryConfig config{{"sqli", {180, 1, 0.9}}, {"Generic", {160, 2, 0.8}}, {"XSS", {150, 1, 0.85}}};
  auto rules = BuildRuleMap(config);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.begin()->first, 941);
  EXPECT_EQ(rules.begin()->second.Category, "XSS");
  EXPECT_TRUE(BuildRuleMap({}).empty());
}

// Two rows may name the same golden file, which is how the policy and geo bodies are held to
// identical bytes.
struct BodyCase {
  const char* name;
  std::string_view body;
  const char* golden;
  size_t bytes;
};

class BuiltinBlockBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BuiltinBlockBody, MatchesGoldenFile) {
  const auto& c = GetParam();
  EXPECT_EQ(c.body.size(), c.bytes);
  EXPECT_EQ(std::string(c.body), readFixture(c.golden));
  EXPECT_NE(c.body.back(), '\n');
  // The first character tells the JSON bodies from the XML ones, which skip the syntax check.
  if (c.body.front() == '{') {
    // The score placeholder stands as a bare value; once filled the body is JSON.
    std::string filled(c.body);
    // The placeholder is 15 characters long, braces included. Unfilled it is not a valid JSON
    // value, so a number takes its place before parsing; bodies without it are checked as they
    // stand.
    if (auto at = filled.find("{{QUARN_SCORE}}"); at != std::string::npos) filled.replace(at, 15, "42");
    EXPECT_TRUE(nlohmann::json::accept(filled)) << filled;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BuiltinBlockBody,
    ::testing::Values(BodyCase{"WAFJSON", defaultWAFBlockJSON, "waf_block.json", 237},
                      BodyCase{"PolicyJSON", defaultPolicyBlockJSON, "policy_block.json", 72},
                      BodyCase{"GeoJSON", defaultGeoBlockJSON, "policy_block.json", 72},
                      BodyCase{"IPRepJSON", defaultIPRepBlockJSON, "ip_rep_block.json", 167},
                      BodyCase{"WAFXML", defaultWAFBlockXML, "waf_block.xml", 337},
                      BodyCase{"PolicyXML", defaultPolicyBlockXML, "policy_block.xml", 143},
                      BodyCase{"GeoXML", defaultGeoBlockXML, "policy_block.xml", 143},
                      BodyCase{"IPRepXML", defaultIPRepBlockXML, "ip_rep_block.xml", 238}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts must all occur in the page, but neither their order nor their number of occurrences is
// checked.
struct PageCase {
  const char* name;
  std::string_view page;
  std::vector<std::string_view> texts;
};

class BuiltinPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(BuiltinPage, HoldsItsTextsAndPlaceholders) {
  const auto& c = GetParam();
  EXPECT_EQ(c.page.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_NE(c.page.find("Protected by"), std::string_view::npos);
  EXPECT_NE(c.page.find("Web Application Firewall"), std::string_view::npos);
  for (auto t : c.texts) EXPECT_NE(c.page.find(t), std::string_view::npos) << t;
  // The agent injects at the first placeholder; a second one would be left in the page.
  auto inject = c.page.find("{{QUARN_INJECT}}");
  // Block pages carry no injection point, so its absence is accepted here. Pages that need one
  // list it among their texts.
  if (inject != std::string_view::npos) {
    // Starting one character past the first hit keeps the search from finding that same
    // placeholder again.
    EXPECT_EQ(c.page.find("{{QUARN_INJECT}}", inject + 1), std::string_view::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, BuiltinPage,
    ::testing::Values(
        PageCase{"JSChallenge",
                 defaultJSChallengeHTML,
                 {"<title>Security Check | Quarn</title>", "Checking Your Browser", "Running security checks...",
                  "{{QUARN_INJECT}}"}},
        PageCase{"ClickPuzzle",
                 defaultClickPuzzleHTML,
                 {"<title>Security Check | Quarn</title>", "Verification Required",
                  "Complete the puzzle below to confirm you're human.", "{{QUARN_INJECT}}"}},
        PageCase{"IPRep", defaultIPRepBlockHTML, {"<title>Access Blocked | Quarn</title>", "Access Blocked", "{{QUARN_IP}}"}},
        PageCase{"WAF",
                 defaultBlockHTML,
                 {"<title>Request Blocked — Quarn</title>", "Potential Threat Detected", "Threat Score", "Categories",
                  "Detection Method", "Match Detail", "CWE", "Message", "{{QUARN_SCORE}}", "{{QUARN_CATEGORIES}}",
                  "{{QUARN_METHOD}}", "{{QUARN_DETAIL}}", "{{QUARN_CWE}}", "{{QUARN_MESSAGE}}"}},
        PageCase{"Policy",
                 defaultPolicyBlockHTML,
                 {"<title>Access Temporarily Suspended — Quarn</title>", "Access Temporarily Suspended", "Reason",
                  "{{QUARN_MESSAGE}}"}},
        PageCase{"Geo",
                 defaultGeoBlockHTML,
                 {"<title>Region Access Restricted — Quarn</title>", "Region Access Restricted", "Reason",
                  "{{QUARN_MESSAGE}}"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::engine
