#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "geo/geo_test_support.h"
#include "geo/maxmind_lookup.h"

namespace quarn::geo {
namespace {

using testing::DB;

std::set<std::string> walk(const std::string& db, const std::vector<std::string>& codes) {
  auto l = NewMaxMindLookup(DB(db));
  EXPECT_TRUE(l.has_value());
  auto m = std::dynamic_pointer_cast<MaxMindLookup>(*l);
  std::set<std::string> out;
  size_t calls = 0;
  auto st = m->ForEachCountryCIDR(codes, [&](const common::IPNetwork& n) {
    ++calls;
    out.insert(n.ToString());
  });
  EXPECT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(calls, out.size()) << "a network was reported twice";
  return out;
}

struct WalkCase {
  const char* name;
  const char* db;
  std::vector<std::string> codes;
  std::set<std::string> want;
};

class ForEachCountryCIDRTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ForEachCountryCIDRTest, ReportsEachNetworkOnce) {
  const auto& c = GetParam();
  EXPECT_EQ(walk(c.db, c.codes), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForEachCountryCIDRTest,
    ::testing::Values(
        WalkCase{"V6MixedCase",
                 "country-v6",
                 {"de", "FR"},
                 {"81.0.0.0/16", "2.16.0.0/13", "5.5.5.0/24", "2001:db8:1::/48", "2001:db8:2::/48"}},
        WalkCase{"V4MixedCase", "country-v4", {"de", "FR"}, {"81.0.0.0/16", "2.16.0.0/13", "5.5.5.0/24"}},
        WalkCase{"V6OnlyNetworks", "country-v6", {"GB"}, {"2001:db8:3::/48"}},
        WalkCase{"V4Host25", "country-v6", {"jp", "US"}, {"192.0.2.128/25", "198.51.100.0/24"}},
        WalkCase{"EmptyList", "country-v6", {}, {}},
        // Codes are upper-cased but not trimmed.
        WalkCase{"NotTrimmed", "country-v6", {" de"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForEachCountryCIDRTest, AllNetworksOfIPv6TreeAppearOnceWithoutAliases) {
  // Every country of the file: the aliases (::ffff:0:0/96, 2002::/16) would double the IPv4 ones.
  auto all = walk("country-v6", {"DE", "FR", "US", "JP", "GB"});
  EXPECT_EQ(all.size(), 8u);
  for (const auto& n : all) {
    EXPECT_EQ(n.find("ffff"), std::string::npos) << n;
    EXPECT_NE(n.rfind("2002:", 0), 0u) << n;
  }
}

TEST(ForEachCountryCIDRTest, WalkRunsWhileLookupIsClosed) {
  auto l = NewMaxMindLookup(DB("country-v6"));
  ASSERT_TRUE(l.has_value());
  auto m = std::dynamic_pointer_cast<MaxMindLookup>(*l);
  int calls = 0;
  // Closing from inside the callback must not disturb the walk's own reader.
  ASSERT_TRUE(m->ForEachCountryCIDR({"DE"}, [&](const common::IPNetwork&) {
                 ++calls;
                 (void)m->Close();
               }).has_value());
  EXPECT_EQ(calls, 3);
  calls = 0;
  ASSERT_TRUE(m->ForEachCountryCIDR({"DE"}, [&](const common::IPNetwork&) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

// A corrupt file whose tree links one node from two parents must end the walk with an error
// instead of walking shared subtrees again (which, repeated, would never end).
TEST(ForEachCountryCIDRTest, CorruptTreeEndsWithError) {
  std::ifstream in(DB("country-v6"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 6u);
  // 24-bit records: node 0 is bytes 0..5; copy its left record over its right one.
  std::copy(bytes.begin(), bytes.begin() + 3, bytes.begin() + 3);
  auto path = std::filesystem::temp_directory_path() / "quarn-geo-corrupt.mmdb";
  std::ofstream(path, std::ios::binary) << bytes;
  auto l = NewMaxMindLookup(path.string());
  ASSERT_TRUE(l.has_value()) << l.error().message;
  auto m = std::dynamic_pointer_cast<MaxMindLookup>(*l);
  auto st = m->ForEachCountryCIDR({"DE"}, [](const common::IPNetwork&) {});
  EXPECT_FALSE(st.has_value());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quarn::geo
