/*
 * Tests the enricher that combines a city database and an ASN database into one answer for an IP.
 * Either path may be blank, which leaves that half of the answer empty. Enrich reports no errors:
 * bad addresses, unknown addresses and an IPv6 address in an IPv4 file give empty fields. Opening
 * and reloading do report failure, and a reload takes effect for both databases or for neither.
 */
#include <gtest/gtest.h>

#include "geo/enricher.h"
#include "geo/geo_test_support.h"

namespace quarn::geo {
namespace {

using testing::DB;

struct EnrichCase {
  const char* name;
  const char* city;
  const char* asn;
  const char* ip;
  Enrichment want;
};

class EnrichTest : public ::testing::TestWithParam<EnrichCase> {};

TEST_P(EnrichTest, Answers) {
  const auto& c = GetParam();
  // An empty name must stay an empty path; DB("") would name a file called ".mmdb" and opening
  // would fail instead of skipping that database.
  auto e = NewMaxMindEnricher(c.city[0] ? DB(c.city) : "", c.asn[0] ? DB(c.asn) : "");
  ASSERT_TRUE(e.has_value()) << e.error().message;
  auto got = (*e)->Enrich(c.ip);
  EXPECT_EQ(got.City, c.want.City);
  EXPECT_EQ(got.Country, c.want.Country);
  EXPECT_DOUBLE_EQ(got.Latitude, c.want.Latitude);
  EXPECT_DOUBLE_EQ(got.Longitude, c.want.Longitude);
  EXPECT_EQ(got.ISP, c.want.ISP);
}

// The expected City shows the fallback order: the English name, then another language as in
// "München", then the subdivision as in "Bavaria". An English name that is present but empty also
// falls through to the subdivision. Country keeps its stored case, hence "de" here, whereas
// MaxMindLookup answers in upper case.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnrichTest,
    ::testing::Values(
        EnrichCase{"Full", "city-v6", "asn-v6", "81.2.69.1", {"Berlin", "DE", 52.5244, 13.4105, "Example Telekom AG"}},
        EnrichCase{"FullV4Files", "city-v4", "asn-v4", "81.2.69.1", {"Berlin", "DE", 52.5244, 13.4105, "Example Telekom AG"}},
        EnrichCase{"NoEnglishName", "city-v6", "", "81.2.70.9", {"München", "de", 48.1374, 11.5755, ""}},
        EnrichCase{"SubdivisionOnly", "city-v6", "asn-v6", "81.2.71.1", {"Bavaria", "DE", 49.0, 11.0, ""}},
        EnrichCase{"EmptyEnglishCityFallsToSubdivision", "city-v6", "", "81.2.72.1", {"Île-de-France", "FR", 0, 0, ""}},
        EnrichCase{"OnlyASN", "", "asn-v6", "81.2.69.200", {"", "", 0, 0, "Example Telekom AG"}},
        EnrichCase{"IPv6", "city-v6", "asn-v6", "2001:db8:3::1", {"London", "GB", 51.5142, -0.0931, "Example Net Ltd"}},
        EnrichCase{"IPv6InV4FileIsSwallowed", "city-v4", "asn-v4", "2001:db8:3::1", {"", "", 0, 0, ""}},
        EnrichCase{"Unknown", "city-v6", "asn-v6", "9.9.9.9", {"", "", 0, 0, ""}},
        EnrichCase{"NotAnAddress", "city-v6", "asn-v6", " 81.2.69.1", {"", "", 0, 0, ""}},
        EnrichCase{"NoDatabases", "", "", "81.2.69.1", {"", "", 0, 0, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnricherOpen, FailuresAreReturned) {
  EXPECT_FALSE(NewMaxMindEnricher("/nonexistent/city.mmdb", "").has_value());
  EXPECT_FALSE(NewMaxMindEnricher(DB("city-v6"), "/nonexistent/asn.mmdb").has_value());
  EXPECT_TRUE(NewMaxMindEnricher("  ", " ").has_value());
}

TEST(EnricherReload, FailedReloadKeepsOldReaders) {
  auto e = NewMaxMindEnricher(DB("city-v6"), DB("asn-v6"));
  ASSERT_TRUE(e.has_value());
  auto m = std::dynamic_pointer_cast<MaxMindEnricher>(*e);
  ASSERT_NE(m, nullptr);
  // The city file here is good and the ASN file is not. Both must open before either is swapped
  // in; otherwise the IPv4 city file would take over and the London lookup below would come back
  // empty. The next call fails the other way round.
  EXPECT_FALSE(m->Reload(DB("city-v4"), "/nonexistent/asn.mmdb").has_value());
  EXPECT_FALSE(m->Reload("/nonexistent/city.mmdb", DB("asn-v4")).has_value());
  // Still the IPv6 files: an IPv6 address resolves.
  EXPECT_EQ(m->Enrich("2001:db8:3::1").City, "London");
  // A blank ASN path drops the old ASN reader rather than keeping it, so ISP turns empty while the
  // city still resolves.
  ASSERT_TRUE(m->Reload(DB("city-v4"), "").has_value());
  EXPECT_EQ(m->Enrich("2001:db8:3::1").City, "");
  auto v4 = m->Enrich("81.2.69.1");
  EXPECT_EQ(v4.City, "Berlin");
  EXPECT_EQ(v4.ISP, "");
  // Closing leaves a usable object: Enrich answers with empty fields until a later Reload brings
  // the data back.
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_EQ(m->Enrich("81.2.69.1").City, "");
  ASSERT_TRUE(m->Reload(DB("city-v6"), DB("asn-v6")).has_value());
  EXPECT_EQ(m->Enrich("81.2.69.1").ISP, "Example Telekom AG");
}

TEST(NoopEnricherTest, YieldsNothing) {
  NoopEnricher n;
  auto got = n.Enrich("81.2.69.1");
  EXPECT_EQ(got.City, "");
  EXPECT_EQ(got.ISP, "");
  EXPECT_EQ(got.Latitude, 0);
}

}  // namespace
}  // namespace quarn::geo
