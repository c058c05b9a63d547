// GeoIP enrichment of the kernel maps. Without the kernel: which addresses are looked up, once,
// and what is remembered. With it: traffic from documentation ranges in the peer namespace fills
// quarn_geoip from a test database (checked against mmdblookup), a full map is not retried, and
// bulk loads leave exactly the database's prefixes of the countries in both tries.
#include "ebpf/geoip_enricher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ebpf/firewall_fixture.h"
#include "geo/maxmind_lookup.h"

namespace quarn::ebpf::testing {
namespace {

using quarn::testing::RunCommand;

const std::string kDatabase = std::string(QUARN_HOST_AGENT_DB_DIR) + "/country-v6.mmdb";

// Counts the look-ups per address; answers from a table, or from a real database.
class CountingLookup : public domain::GeoLookup {
 public:
  explicit CountingLookup(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
  explicit CountingLookup(std::shared_ptr<domain::GeoLookup> inner) : inner_(std::move(inner)) {}
  Result<std::string> Country(std::string_view ip) override {
    {
      std::lock_guard lock(mu_);
      ++calls_[std::string(ip)];
    }
    if (inner_) return inner_->Country(ip);
    auto it = answers_.find(std::string(ip));
    if (it == answers_.end()) return std::string();
    if (it->second == "!") return Fail("reader error");
    return it->second;
  }
  int Calls(const std::string& ip) {
    std::lock_guard lock(mu_);
    return calls_[ip];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [ip, c] : calls_) n += c;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> answers_;
  std::shared_ptr<domain::GeoLookup> inner_;
};

TEST(GeoIPEnrichment, PrivateAndBogonAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},       {"172.20.0.1", true},     {"192.168.1.1", true},  {"100.100.0.1", true},
      {"127.0.0.1", true},      {"169.254.1.1", true},    {"224.0.0.1", true},    {"239.1.1.1", true},
      {"0.0.0.0", true},        {"::1", true},            {"fe80::1", true},      {"ff02::1", true},
      {"ff0e::1", true},        {"::", true},             {"::ffff:10.0.0.1", true},
      {"172.32.0.1", false},    {"100.128.0.1", false},   {"172.15.255.255", false}, {"198.51.100.7", false},
      {"fc00::1", false},       {"fd12::1", false},       {"2001:db8::1", false}, {"::ffff:198.51.100.7", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = common::ParseIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(isPrivateOrBogon(&*ip), want) << text;
  }
  EXPECT_TRUE(isPrivateOrBogon(nullptr));
}

// A manager that never started: every kernel write fails the way a missing map does.
class EnrichWithoutKernel : public ::testing::Test {
 protected:
  static ManagerConfig loopback() {
    ManagerConfig c;
    c.Interface = "lo";
    return c;
  }
  std::unique_ptr<Manager> mgr = NewManager(loopback(), [](std::string_view) {});
  std::vector<std::string> logs;
  GeoIPEnricherOptions Options(size_t seenLimit = 65536) {
    return {.Interval = std::chrono::seconds(10), .SeenLimit = seenLimit,
            .Log = [this](std::string_view l) { logs.emplace_back(l); }};
  }
};

TEST_F(EnrichWithoutKernel, WhoIsLookedUpAndWhatIsRemembered) {
  CountingLookup lookup(std::map<std::string, std::string>{
      {"198.51.100.7", "US"}, {"203.0.113.5", ""}, {"203.0.113.6", "USA"}, {"203.0.113.7", "!"}});
  GeoIPEnricher e(mgr.get(), &lookup, Options());
  for (const char* bogon : {"10.1.2.3", "172.20.0.1", "192.168.1.1", "100.100.0.1", "127.0.0.1", "169.254.1.1",
                            "224.0.0.1", "not an address", ""}) {
    e.EnrichIP(bogon);
    EXPECT_EQ(lookup.Calls(bogon), 0) << bogon;
  }
  EXPECT_EQ(e.Seen("10.1.2.3"), "");  // marked, never looked up
  EXPECT_EQ(e.Seen(""), std::nullopt);
  for (const char* ip : {"172.32.0.1", "100.128.0.1"}) {
    e.EnrichIP(ip);
    EXPECT_EQ(lookup.Calls(ip), 1) << ip;
  }
  // no usable country (none, not two letters, a reader error): marked and never looked up again
  for (const char* ip : {"203.0.113.5", "203.0.113.6", "203.0.113.7"}) {
    e.EnrichIP(ip);
    e.EnrichIP(ip);
    EXPECT_EQ(lookup.Calls(ip), 1) << ip;
    EXPECT_EQ(e.Seen(ip), "") << ip;
  }
  // a failing kernel write forgets the address: a later pass tries it again
  e.EnrichIP("198.51.100.7");
  EXPECT_EQ(e.Seen("198.51.100.7"), std::nullopt);
  e.EnrichIP("198.51.100.7");
  EXPECT_EQ(lookup.Calls("198.51.100.7"), 2);
  EXPECT_EQ(e.Refusals(), 0u);
}

TEST_F(EnrichWithoutKernel, RemembersAtMostTheLimitForgettingTheOldest) {
  CountingLookup lookup(std::map<std::string, std::string>{});
  GeoIPEnricher e(mgr.get(), &lookup, Options(3));
  for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}) e.EnrichIP(ip);
  EXPECT_EQ(e.Seen("198.51.100.1"), std::nullopt);
  for (const char* ip : {"198.51.100.2", "198.51.100.3", "198.51.100.4"}) EXPECT_EQ(e.Seen(ip), "") << ip;
  e.EnrichIP("198.51.100.4");
  EXPECT_EQ(lookup.Calls("198.51.100.4"), 1);
  e.EnrichIP("198.51.100.1");  // forgotten, so looked up again; now 198.51.100.2 is the oldest
  EXPECT_EQ(lookup.Calls("198.51.100.1"), 2);
  EXPECT_EQ(e.Seen("198.51.100.2"), std::nullopt);
}

TEST_F(EnrichWithoutKernel, NothingWithoutAManagerOrALookup) {
  CountingLookup lookup(std::map<std::string, std::string>{{"198.51.100.7", "US"}});
  GeoIPEnricher noManager(nullptr, &lookup, Options());
  noManager.EnrichIP("198.51.100.7");
  noManager.BulkLoadForCountries({"US"});
  noManager.WaitForBulkLoads();
  std::stop_source running;
  noManager.Run(running.get_token());  // returns at once though the context goes on
  GeoIPEnricher noLookup(mgr.get(), nullptr, Options());
  noLookup.EnrichIP("198.51.100.7");
  noLookup.Run(running.get_token());
  EXPECT_EQ(lookup.Total(), 0);
  // a lookup without the range walk leaves the tries alone
  GeoIPEnricher noWalk(mgr.get(), &lookup, Options());
  noWalk.BulkLoadForCountries({"US"});
  noWalk.WaitForBulkLoads();
  EXPECT_TRUE(logs.empty());
  // a manager that is not running makes a pass do nothing
  std::stop_source stopped;
  stopped.request_stop();
  noWalk.Run(stopped.get_token());
  EXPECT_EQ(lookup.Total(), 0);
}

// ---- with the kernel ----

bool haveTools() {
  return RunCommand("command -v mmdblookup >/dev/null && command -v hping3 >/dev/null && command -v ping >/dev/null")
             .status == 0;
}

// mmdblookup's country for an address; empty when it has none.
std::string mmdbCountry(const std::string& ip) {
  auto r = RunCommand("mmdblookup --file " + kDatabase + " --ip " + ip + " country iso_code 2>/dev/null");
  auto q = r.output.find('"');
  if (r.status != 0 || q == std::string::npos) return "";
  return r.output.substr(q + 1, r.output.find('"', q + 1) - q - 1);
}

std::string countryOf(const GeoVal& v) { return CountryLetters(v.CountryCode); }

class GeoIPKernel : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PEER(haveTools(), "mmdblookup, hping3 and ping (Debian mmdb-bin, hping3, iputils-ping)");
    cfg = Config();
    ASSERT_TRUE(Start(cfg));
    auto db = geo::NewMaxMindLookup(kDatabase);
    ASSERT_TRUE(db) << db.error().message;
    database = *db;
  }
  void TearDown() override {
    for (const auto& a : added) KernelEnv::InPeer("ip addr del " + a + " dev qfw1");
    FirewallTest::TearDown();
  }
  // Gives the peer another source address.
  void PeerAddress(const std::string& cidr) {
    auto r = KernelEnv::InPeer("ip addr add " + cidr + " dev qfw1 nodad");
    ASSERT_EQ(r.status, 0) << r.output;
    added.push_back(cidr);
  }
  GeoIPEnricherOptions Options() {
    return {.Interval = std::chrono::seconds(10), .SeenLimit = 65536, .Log = logs.Sink()};
  }
  // one pass of the loop
  static void Pass(GeoIPEnricher& e) {
    std::stop_source done;
    done.request_stop();
    e.Run(done.get_token());
  }
  std::map<std::string, std::string> GeoIPMap() {
    std::map<std::string, std::string> out;
    for (const auto& e : DumpMap("pinned " + cfg.PinPath + "/quarn_geoip")) {
      IPKey k{};
      GeoVal v{};
      EXPECT_EQ(e.key.size(), sizeof k);
      EXPECT_EQ(e.value.size(), sizeof v);
      std::memcpy(&k, e.key.data(), std::min(e.key.size(), sizeof k));
      std::memcpy(&v, e.value.data(), std::min(e.value.size(), sizeof v));
      EXPECT_EQ(v.Action, 1);
      out[ToIP(k).ToString()] = countryOf(v);
    }
    return out;
  }

  ManagerConfig cfg;
  std::shared_ptr<domain::GeoLookup> database;
  std::vector<std::string> added;
};

TEST_F(GeoIPKernel, TrafficFillsTheCountryMapOncePerAddress) {
  for (const char* a : {"198.51.100.7/32", "198.51.100.200/32", "203.0.113.9/32", "100.64.1.1/32", "2001:db8:1::7/128"}) {
    PeerAddress(a);
  }
  // several connections from one address; replies have no way back, which is fine: XDP saw them
  // three SYNs to three ports are three connections of one address
  KernelEnv::InPeer("ping -c 1 -W 0.3 192.0.2.1 & ping -c 1 -W 0.3 -I 198.51.100.200 192.0.2.1 &"
                    "ping -c 1 -W 0.3 -I 203.0.113.9 192.0.2.1 & ping -c 1 -W 0.3 -I 100.64.1.1 192.0.2.1 &"
                    "ping -c 1 -W 0.3 -I 2001:db8:1::7 2001:db8::1 & ping -c 1 -W 0.3 2001:db8::1 &"
                    "timeout -s INT 0.5 hping3 -S -c 3 -i u20000 -p ++80 -a 198.51.100.7 192.0.2.1; wait");
  // a count alone is not enough: neighbour discovery packets are entries too, and a ping sent before the
  // peer's IPv6 neighbour was resolved never left, so wait for every source and ping again the missing
  const std::map<std::string, std::string> pings = {
      {"192.0.2.2", "ping -c 1 -W 0.3 192.0.2.1"},
      {"198.51.100.200", "ping -c 1 -W 0.3 -I 198.51.100.200 192.0.2.1"},
      {"203.0.113.9", "ping -c 1 -W 0.3 -I 203.0.113.9 192.0.2.1"},
      {"100.64.1.1", "ping -c 1 -W 0.3 -I 100.64.1.1 192.0.2.1"},
      {"2001:db8:1::7", "ping -c 1 -W 0.3 -I 2001:db8:1::7 2001:db8::1"},
      {"2001:db8::2", "ping -c 1 -W 0.3 2001:db8::1"},
      {"198.51.100.7", "timeout -s INT 0.5 hping3 -S -c 3 -i u20000 -p ++80 -a 198.51.100.7 192.0.2.1"}};
  auto missing = [&] {
    std::map<std::string, int> seen;
    for (const auto& c : mgr->ListConnections(0).Items) {
      auto ip = common::ParseIP(c.SrcIP);
      ++seen[ip ? ip->ToString() : c.SrcIP];
    }
    std::vector<std::string> out;
    for (const auto& [ip, cmd] : pings)
      if (seen[ip] < (ip == "198.51.100.7" ? 3 : 1)) out.push_back(ip);
    return out;
  };
  for (int round = 0; round < 3 && !Eventually([&] { return missing().empty(); }, std::chrono::seconds(2)); ++round) {
    for (const auto& ip : missing()) KernelEnv::InPeer(pings.at(ip));
  }
  ASSERT_EQ(missing(), std::vector<std::string>{}) << ::testing::PrintToString(mgr->ListConnections(0).Items.size());

  CountingLookup lookup(database);
  GeoIPEnricher e(mgr.get(), &lookup, Options());
  Pass(e);

  // every public source address with a country in the database, as mmdblookup reads it
  std::map<std::string, std::string> want;
  std::set<std::string> sources;
  for (const auto& c : mgr->ListConnections(2000).Items) sources.insert(c.SrcIP);
  for (const auto& ip : sources) {
    auto parsed = common::ParseIP(ip);
    if (isPrivateOrBogon(&*parsed)) {
      EXPECT_EQ(lookup.Calls(ip), 0) << ip;
      continue;
    }
    EXPECT_EQ(lookup.Calls(ip), 1) << ip;  // 198.51.100.7 holds three connections
    if (auto code = mmdbCountry(ip); !code.empty()) want[parsed->ToString()] = code;
  }
  EXPECT_EQ(GeoIPMap(), want);
  for (const auto& [ip, code] : std::map<std::string, std::string>{
           {"198.51.100.7", "US"}, {"198.51.100.200", "CA"}, {"192.0.2.2", "NL"}, {"2001:db8:1::7", "US"}, {"2001:db8::2", "NL"}}) {
    EXPECT_EQ(want[ip], code) << ip;
  }
  EXPECT_FALSE(want.contains("203.0.113.9"));  // in the database, without a country
  EXPECT_FALSE(want.contains("100.64.1.1"));
  EXPECT_TRUE(logs.Has("geoip enricher: pushed " + std::to_string(want.size()) + " new IP\u2192country entries to eBPF map"))
      << ::testing::PrintToString(logs.Lines());

  // a second pass finds nothing new: no look-up, no line
  int before = lookup.Total();
  auto lines = logs.Lines().size();
  Pass(e);
  EXPECT_EQ(lookup.Total(), before);
  EXPECT_EQ(logs.Lines().size(), lines);
}

TEST_F(GeoIPKernel, AFullMapIsNotTriedOnEveryPass) {
  // fill the map with addresses no traffic will come from
  std::vector<IPKey> keys;
  for (uint32_t i = 0; i < QUARN_MAX_GEOIP; ++i) keys.push_back(IPKeyFromIP(common::IPAddress::FromV4(0x0b000000 + i)));
  for (const auto& k : keys) ASSERT_TRUE(mgr->LoadGeoIPEntry(ToIP(k), "ZZ"));
  ASSERT_FALSE(mgr->LoadGeoIPEntry(*common::ParseIP("198.51.100.99"), "US"));

  PeerAddress("198.51.100.7/32");
  KernelEnv::InPeer("ping -c 1 -W 0.2 -I 198.51.100.7 192.0.2.1");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : mgr->ListConnections(0).Items)
      if (c.SrcIP == "198.51.100.7") return true;
    return false;
  }));
  CountingLookup lookup(database);
  GeoIPEnricher e(mgr.get(), &lookup, Options());
  Pass(e);
  EXPECT_EQ(lookup.Calls("198.51.100.7"), 1);
  EXPECT_GE(e.Refusals(), 1u);
  EXPECT_TRUE(logs.Has("geoip enricher: eBPF IP\u2192country map is full: ")) << ::testing::PrintToString(logs.Lines());
  auto refused = e.Refusals();
  auto lines = logs.Lines().size();
  Pass(e);
  EXPECT_EQ(lookup.Calls("198.51.100.7"), 1);
  EXPECT_EQ(e.Refusals(), refused);
  EXPECT_EQ(logs.Lines().size(), lines);
}

// The prefixes of the countries as the fixture database holds them.
std::set<std::string> fixturePrefixes(const std::set<std::string>& countries) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/ebpf/geoip-networks.json");
  auto desc = nlohmann::json::parse(in);
  std::set<std::string> out;
  for (const auto& net : desc["databases"][0]["networks"]) {
    auto country = net[1].find("country");
    auto code = country == net[1].end() ? std::string() : country->value("iso_code", std::string());
    if (countries.contains(code)) out.insert(net[0].get<std::string>());
  }
  return out;
}

class GeoIPBulkLoad : public GeoIPKernel {
 protected:
  // Both tries as prefixes, from bpftool; each also checked against mmdblookup.
  std::set<std::string> Tries() {
    std::set<std::string> out;
    for (const char* map : {"quarn_geo_cidr4", "quarn_geo_cidr6"}) {
      for (const auto& e : DumpMap("pinned " + cfg.PinPath + "/" + map)) {
        uint32_t prefix = 0;
        std::memcpy(&prefix, e.key.data(), 4);
        common::IPAddress a;
        if (e.key.size() == 8) {
          a = common::IPAddress::FromV4(uint32_t(e.key[4]) << 24 | uint32_t(e.key[5]) << 16 | uint32_t(e.key[6]) << 8 |
                                        e.key[7]);
        } else {
          std::memcpy(a.bytes.data(), e.key.data() + 4, 16);
        }
        EXPECT_EQ(e.value, std::vector<uint8_t>{1});
        out.insert(a.ToString() + "/" + std::to_string(prefix));
      }
    }
    return out;
  }
};

TEST_F(GeoIPBulkLoad, TriesHoldExactlyTheCountriesOfTheLastLoad) {
  GeoIPEnricher e(mgr.get(), database.get(), Options());
  e.BulkLoadForCountries({"US"});
  e.WaitForBulkLoads();
  auto us = Tries();
  EXPECT_EQ(us, fixturePrefixes({"US"}));
  for (const auto& p : us) {
    EXPECT_EQ(mmdbCountry(p.substr(0, p.find('/'))), "US") << p;
  }
  EXPECT_TRUE(logs.Has("geoip enricher: pre-loaded 6 CIDRs for geo-blocked countries [US]"))
      << ::testing::PrintToString(logs.Lines());

  // lower-case codes select the same countries; the old ones go
  e.BulkLoadForCountries({"ca", "nl"});
  e.WaitForBulkLoads();
  EXPECT_EQ(Tries(), fixturePrefixes({"CA", "NL"}));

  // overlapping loads, from two threads and back to back: the last call wins
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) e.BulkLoadForCountries({i % 2 ? "US" : "NL"});
  });
  for (int i = 0; i < 20; ++i) e.BulkLoadForCountries({"BE"});
  other.join();
  e.BulkLoadForCountries({"US", "BE"});
  e.BulkLoadForCountries({"CA"});
  e.WaitForBulkLoads();
  EXPECT_EQ(Tries(), fixturePrefixes({"CA"}));

  // an empty list clears both tries and says nothing
  auto lines = logs.Lines().size();
  e.BulkLoadForCountries({});
  e.WaitForBulkLoads();
  EXPECT_TRUE(Tries().empty());
  EXPECT_EQ(logs.Lines().size(), lines);
}

TEST_F(GeoIPBulkLoad, LoadedRangesBlockTraffic) {
  Enforce({.EnableGeoblock = true});
  GeoIPEnricher e(mgr.get(), database.get(), Options());
  e.BulkLoadForCountries({"NL"});
  e.WaitForBulkLoads();
  EXPECT_NE(KernelEnv::InPeer("ping -q -c 1 -W 0.3 192.0.2.1").status, 0);
  EXPECT_NE(KernelEnv::InPeer("ping -q -c 1 -W 0.3 2001:db8::1").status, 0);
  ASSERT_TRUE(WaitForEvents(1, [](const Event& ev) { return ev.Reason == "geoblock" && ev.SrcIP == KernelEnv::PeerV4; }));
  e.BulkLoadForCountries({"BE"});
  e.WaitForBulkLoads();
  EXPECT_EQ(KernelEnv::InPeer("ping -q -c 1 -W 1 192.0.2.1").status, 0);
}

TEST_F(GeoIPBulkLoad, ADatabaseThatCannotBeOpenedLeavesTheTriesEmpty) {
  quarn::testing::TempDir dir("geoip-gone");
  auto copy = dir.path() / "country.mmdb";
  std::filesystem::copy_file(kDatabase, copy);
  auto lookup = geo::NewMaxMindLookup(copy.string());
  ASSERT_TRUE(lookup);
  GeoIPEnricher e(mgr.get(), lookup->get(), Options());
  e.BulkLoadForCountries({"US"});
  e.WaitForBulkLoads();
  ASSERT_FALSE(Tries().empty());
  std::filesystem::remove(copy);  // each load opens the database anew
  e.BulkLoadForCountries({"US"});
  e.WaitForBulkLoads();
  EXPECT_TRUE(Tries().empty());
  EXPECT_TRUE(logs.Has("geoip enricher: CIDR bulk-load error: ")) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace quarn::ebpf::testing
