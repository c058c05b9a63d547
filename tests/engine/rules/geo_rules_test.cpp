/*
 * Checks the address and country lists of GeoConfig, from parsing the entries to answering allow
 * and block questions. The lookup tests run twice, once on the raw lists and once after
 * PrepareGeoConfig has filled the compiled members, and expect the same answers both ways.
 */
#include <gtest/gtest.h>

#include "engine/rules/geo_rules.h"

namespace quarn::engine {
namespace {

// A bad literal is reported without stopping the test, which goes on with a default address.
common::IPAddress ip(std::string_view text) {
  auto a = common::ParseIP(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(common::IPAddress{});
}

TEST(ParseIPNets, SkipsBlanksAndJunkAndMasksHostBits) {
  auto nets = parseIPNets({" 10.0.0.0/8 ", "1.2.3.4", "bad", "", "10.1.2.3/8", "::ffff:5.6.7.8", "2001:db8::1",
                           "2001:db8::ff/32", "1.2.3.4/33"});
  std::vector<std::string> got;
  for (const auto& n : nets) got.push_back(n.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "1.2.3.4/32", "10.0.0.0/8", "5.6.7.8/32", "2001:db8::1/128",
                                           "2001:db8::/32"}));
}

TEST(NormalizeCountrySet, TrimsAndUpperCases) {
  // Codes are not checked against real countries, so zz is kept, while blank entries vanish.
  auto set = normalizeCountrySet({" us", "De ", "", "  ", "zz"});
  EXPECT_EQ(set, (std::unordered_set<std::string>{"US", "DE", "ZZ"}));
}

// Every check is run on a prepared and on an unprepared record: both must judge alike.
class GeoChecks : public ::testing::TestWithParam<bool> {
 protected:
  // Fill the lists before calling this, since preparation compiles what they hold at that moment.
  GeoConfig make(GeoConfig g) {
    if (GetParam()) PrepareGeoConfig(&g);
    return g;
  }
};

TEST_P(GeoChecks, BlockIPs) {
  GeoConfig g;
  g.BlockIPs = {" 10.0.0.0/8 ", "1.2.3.4", "bad", ""};
  g = make(g);
  if (GetParam()) {
    // Only a prepared record may be dereferenced here. Two of the four entries parse.
    EXPECT_EQ(g.compiledBlockNets->size(), 2u);
  }
  EXPECT_TRUE(g.IPBlocked(ip("10.9.9.9")));
  EXPECT_TRUE(g.IPBlocked(ip("::ffff:1.2.3.4")));
  EXPECT_TRUE(g.IPBlocked(ip("1.2.3.4")));
  EXPECT_FALSE(g.IPBlocked(ip("1.2.3.5")));
  EXPECT_FALSE(g.IPBlocked(ip("2001:db8::1")));
  EXPECT_FALSE(g.IPAllowed(ip("10.9.9.9")));
}

TEST_P(GeoChecks, AllowIPsV6) {
  GeoConfig g;
  g.AllowIPs = {"2001:db8::/32", "::1"};
  g = make(g);
  EXPECT_TRUE(g.IPAllowed(ip("2001:db8:1::5")));
  EXPECT_TRUE(g.IPAllowed(ip("::1")));
  EXPECT_FALSE(g.IPAllowed(ip("2001:db9::5")));
  // The IPv6 loopback entry does not cover the IPv4 loopback address.
  EXPECT_FALSE(g.IPAllowed(ip("127.0.0.1")));
}

TEST_P(GeoChecks, EmptyListsMatchNothing) {
  // An empty allow list means that nothing is allow-listed, not that everything is.
  GeoConfig g = make(GeoConfig{});
  for (const char* a : {"1.2.3.4", "::1", "0.0.0.0"}) {
    EXPECT_FALSE(g.IPAllowed(ip(a)));
    EXPECT_FALSE(g.IPBlocked(ip(a)));
  }
  for (const char* c : {"US", "DE", ""}) {
    EXPECT_FALSE(g.CountryAllowListed(c));
    EXPECT_FALSE(g.CountryBlocked(c));
  }
}

TEST_P(GeoChecks, Countries) {
  GeoConfig g;
  g.BlockCountries = {" us", "De "};
  // The blank entry must not turn into an empty code, or the lookup of "" below would match.
  g.AllowCountries = {"fr", " "};
  g = make(g);
  EXPECT_TRUE(g.CountryBlocked("US"));
  EXPECT_TRUE(g.CountryBlocked("DE"));
  EXPECT_FALSE(g.CountryBlocked("us"));  // codes arrive upper-case; compared exactly
  EXPECT_FALSE(g.CountryBlocked("FR"));
  EXPECT_TRUE(g.CountryAllowListed("FR"));
  EXPECT_FALSE(g.CountryAllowListed("fr"));
  EXPECT_FALSE(g.CountryAllowListed("US"));
  EXPECT_FALSE(g.CountryAllowListed(""));
}

INSTANTIATE_TEST_SUITE_P(PreparedOrNot, GeoChecks, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Prepared") : std::string("Raw"); });

// Even empty lists leave all four members set, so has_value tells whether a record was prepared,
// not whether it holds entries.
TEST(PrepareGeoConfigTest, NullIsAcceptedAndPreparedHasAllFour) {
  PrepareGeoConfig(nullptr);
  GeoConfig g;
  EXPECT_FALSE(g.compiledAllowNets.has_value());
  PrepareGeoConfig(&g);
  EXPECT_TRUE(g.compiledAllowNets.has_value());
  EXPECT_TRUE(g.compiledBlockNets.has_value());
  EXPECT_TRUE(g.compiledAllowCountriesSet.has_value());
  EXPECT_TRUE(g.compiledBlockCountriesSet.has_value());
}

}  // namespace
}  // namespace quarn::engine
