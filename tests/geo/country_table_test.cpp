/*
 * Pins down the country table: its size, order and uniqueness, the independence of the copies it
 * hands out, and how codes are validated and turned into names. The code list and the code-to-name
 * map are checked against each other. Validation ignores case but the name lookup does not, so a
 * code can be valid and still get an empty name until it is upper-cased.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "geo/country_table.h"
#include "geo/country_table_data.h"

namespace quarn::geo {
namespace {

TEST(CountryTable, HasAllRowsSortedAndParallel) {
  auto codes = AllCountryCodes();
  // A fatal check, so the indexed reads below don't run on a list of the wrong length.
  ASSERT_EQ(codes.size(), 195u);
  EXPECT_EQ(codes[0], "AD");
  EXPECT_EQ(codes[1], "AE");
  EXPECT_EQ(codes[2], "AF");
  EXPECT_EQ(codes.back(), "ZW");
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  // In a sorted list equal codes would be neighbours, so finding no equal pair proves there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
  auto table = CountryCodesWithNames();
  EXPECT_EQ(table.size(), 195u);
  for (const auto& c : codes) {
    EXPECT_EQ(c.size(), 2u);
    // at() throws for an absent code. With 195 distinct codes and a map of 195 entries, finding
    // every code means both hold the same set.
    EXPECT_FALSE(table.at(c).empty()) << c;
  }
  EXPECT_EQ(table.at("ST"), "São Tomé and Príncipe");
  EXPECT_EQ(table.at("GW"), "Guinea-Bissau");
}

TEST(CountryTable, CopiesAreIndependent) {
  auto a = CountryCodesWithNames();
  a["DE"] = "changed";
  a.erase("FR");
  auto b = CountryCodesWithNames();
  EXPECT_EQ(b.at("DE"), "Germany");
  EXPECT_EQ(b.at("FR"), "France");
  auto codes = AllCountryCodes();
  codes.clear();
  EXPECT_EQ(AllCountryCodes().size(), 195u);
}

struct ValidCase {
  const char* code;
  bool valid;
};

class ValidCountryCodeTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidCountryCodeTest, Judges) { EXPECT_EQ(ValidCountryCode(GetParam().code), GetParam().valid) << GetParam().code; }

// Length and blanks are strict: "d " has two characters but fails. "XK" and "EU" are well-formed
// and still fail, because the table has no such rows.
INSTANTIATE_TEST_SUITE_P(Cases, ValidCountryCodeTest,
                         ::testing::Values(ValidCase{"us", true}, ValidCase{"US", true}, ValidCase{"de", true},
                                           ValidCase{"Zw", true}, ValidCase{"USA", false}, ValidCase{" us", false},
                                           ValidCase{"XK", false}, ValidCase{"", false}, ValidCase{"u", false},
                                           ValidCase{"EU", false}, ValidCase{"d ", false}));

struct NameCase {
  const char* code;
  const char* name;
};

class CountryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CountryNameTest, Names) { EXPECT_EQ(CountryName(GetParam().code), GetParam().name) << GetParam().code; }

// Unknown or malformed input gives an empty name, not an error, and that includes the non-ASCII
// dash.
INSTANTIATE_TEST_SUITE_P(Cases, CountryNameTest,
                         ::testing::Values(NameCase{"DE", "Germany"}, NameCase{"de", ""}, NameCase{"\u2014", ""},
                                           NameCase{"", ""}, NameCase{" DE", ""}, NameCase{"CI", "Ivory Coast"},
                                           NameCase{"XK", ""}, NameCase{"VA", "Vatican City"}));

}  // namespace
}  // namespace quarn::geo
