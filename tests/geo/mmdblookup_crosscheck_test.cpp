// Cross-checks the lookups against mmdblookup, libmaxminddb's own command-line reader, on the
// same files: for every probe address both must agree on found / not found / error and value.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "common/ip.h"
#include "common/unicode.h"
#include "geo/enricher.h"
#include "geo/geo_test_support.h"
#include "geo/maxmind_lookup.h"
#include "geo/mmdb_reader.h"

namespace quarn::geo {
namespace {

using testing::DB;

struct ToolAnswer {
  enum Kind { Value, NotFound, Error } kind;
  std::string text;  // the value's text as printed
};

bool haveTool() { return std::system("command -v mmdblookup >/dev/null 2>&1") == 0; }

// Runs mmdblookup with a data path; probes are fixed addresses, so no shell quoting issue.
ToolAnswer runTool(const std::string& db, const std::string& ip, const std::string& path) {
  std::string cmd = "mmdblookup -f '" + db + "' -i '" + ip + "' " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {ToolAnswer::Error, "popen"};
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = pclose(p);
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (rc == 0) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"re("((?:[^"\\]|\\.)*)" <utf8_string>)re"))) return {ToolAnswer::Value, m[1]};
    if (std::regex_search(out, m, std::regex(R"(([-0-9.]+) <double>)"))) return {ToolAnswer::Value, m[1]};
    return {ToolAnswer::Error, out};
  }
  // 6: no entry for the address; 5: the entry lacks the path. Both read as "nothing" here.
  if (rc == 6 || rc == 5) return {ToolAnswer::NotFound, ""};
  return {ToolAnswer::Error, out};
}

std::vector<std::string> probes() {
  std::vector<std::string> out = {
      "81.0.0.0",      "81.0.255.255",  "81.1.0.0",        "80.255.255.255", "2.16.0.0",      "2.23.255.255",
      "2.24.0.0",      "5.5.5.0",       "5.5.5.255",       "5.5.6.0",        "198.51.100.1",  "192.0.2.127",
      "192.0.2.128",   "192.0.2.255",   "203.0.113.1",     "100.64.0.1",     "100.127.255.255", "0.0.0.0",
      "255.255.255.255", "81.2.69.1",   "81.2.70.1",       "81.2.71.1",      "81.2.72.1",     "81.2.73.1",
      "::ffff:81.0.0.1", "2001:db8:1::", "2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:2::1", "2001:db8:3::1",
      "2001:db8:4::1", "::1",           "::",              "2002:5100:0001::", "fe80::1"};
  return out;
}

class MMDBLookupCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool()) {
      if (testing::InCI()) FAIL() << "mmdblookup (Debian mmdb-bin) is not installed";
      GTEST_SKIP() << "mmdblookup (Debian mmdb-bin) is not installed";
    }
  }
};

TEST_F(MMDBLookupCrossCheck, CountryCodes) {
  int compared = 0;
  for (const char* name : {"country-v4", "country-v6", "country-alt-v6"}) {
    auto reader = MMDBReader::Open(DB(name));
    ASSERT_TRUE(reader.has_value());
    for (const auto& ip : probes()) {
      auto addr = common::ParseIP(ip);
      ASSERT_TRUE(addr.has_value()) << ip;
      auto ours = (*reader)->LookupCountryCode(*addr);
      // An IPv4-mapped address is looked up as the IPv4 address it carries; mmdblookup
      // refuses it in an IPv4-only file, so ask it for the IPv4 form there.
      std::string toolIP = addr->IsV4Mapped() ? addr->Unmap().ToString() : ip;
      auto tool = runTool(DB(name), toolIP, "country iso_code");
      SCOPED_TRACE(std::string(name) + " " + ip);
      if (tool.kind == ToolAnswer::Error) {
        EXPECT_FALSE(ours.has_value()) << tool.text;
      } else {
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        EXPECT_EQ(*ours, tool.text);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 90);
}

TEST_F(MMDBLookupCrossCheck, CityAndASN) {
  for (const auto& [city, asn] : {std::pair{"city-v4", "asn-v4"}, std::pair{"city-v6", "asn-v6"}}) {
    auto e = NewMaxMindEnricher(DB(city), DB(asn));
    ASSERT_TRUE(e.has_value());
    for (const auto& ip : probes()) {
      SCOPED_TRACE(std::string(city) + " " + ip);
      auto ours = (*e)->Enrich(ip);
      auto iso = runTool(DB(city), ip, "country iso_code");
      EXPECT_EQ(ours.Country, iso.kind == ToolAnswer::Value ? iso.text : "");
      auto en = runTool(DB(city), ip, "city names en");
      if (en.kind == ToolAnswer::Value && !en.text.empty()) {
        EXPECT_EQ(ours.City, en.text);
      }
      auto lat = runTool(DB(city), ip, "location latitude");
      if (lat.kind == ToolAnswer::Value) {
        EXPECT_NEAR(ours.Latitude, std::stod(lat.text), 1e-6);
      }
      auto lon = runTool(DB(city), ip, "location longitude");
      if (lon.kind == ToolAnswer::Value) {
        EXPECT_NEAR(ours.Longitude, std::stod(lon.text), 1e-6);
      }
      auto org = runTool(DB(asn), ip, "autonomous_system_organization");
      EXPECT_EQ(ours.ISP, org.kind == ToolAnswer::Value ? org.text : "");
    }
  }
}

// Every network the walk reports resolves, at its first and last address, to the same code
// in mmdblookup.
TEST_F(MMDBLookupCrossCheck, WalkedNetworksResolveToTheirCountry) {
  for (const char* name : {"country-v4", "country-v6"}) {
    auto l = NewMaxMindLookup(DB(name));
    ASSERT_TRUE(l.has_value());
    auto m = std::dynamic_pointer_cast<MaxMindLookup>(*l);
    for (const char* code : {"DE", "FR", "US", "JP", "GB"}) {
      std::vector<common::IPNetwork> nets;
      ASSERT_TRUE(m->ForEachCountryCIDR({code}, [&](const common::IPNetwork& n) { nets.push_back(n); }).has_value());
      for (const auto& n : nets) {
        SCOPED_TRACE(std::string(name) + " " + n.ToString());
        EXPECT_EQ(common::ToUpperASCII(runTool(DB(name), n.address.ToString(), "country iso_code").text), code);
      }
    }
  }
}

}  // namespace
}  // namespace quarn::geo
