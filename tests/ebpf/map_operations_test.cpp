// The map operations against the kernel: what they write is read back with bpftool, byte for
// byte, and what they list matches it.
#include <arpa/inet.h>

#include <cstring>

#include "ebpf/documents_json.h"
#include "ebpf/firewall_fixture.h"

namespace quarn::ebpf::testing {
namespace {

using namespace std::chrono_literals;

// Copies the record's object representation, so comparisons built on it cover the order and width
// of the fields and any padding as well as the values. T has to be trivially copyable for memcpy
// to be valid here.
template <class T>
std::vector<uint8_t> bytesOf(const T& record) {
  std::vector<uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// The reverse of bytesOf. A size mismatch is reported but does not stop the test, so the copy is
// bounded by the shorter side: a short value leaves the tail of the record zero, and a long one
// cannot write past it.
template <class T>
T recordOf(const std::vector<uint8_t>& bytes) {
  T out{};
  EXPECT_EQ(bytes.size(), sizeof out);
  std::memcpy(&out, bytes.data(), std::min(bytes.size(), sizeof out));
  return out;
}

// Dereferences the parse result unchecked, so it is only for literals known to parse.
IPKey keyOf(const char* ip) { return IPKeyFromIP(*common::ParseIP(ip)); }

// SetUp runs before each test, so each body begins with a manager already started on cfg and can
// go straight to its map calls.
class MapOperations : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns only from that function, so it has
    // to be checked here before a manager is started on an environment that is not there.
    if (IsSkipped() || HasFailure()) return;
    cfg = Config();
    ASSERT_TRUE(Start(cfg));
  }
  // Builds the map argument bpftool expects, "pinned" and a path, so the dump reads the map
  // through its pin and does not depend on the manager's own read code.
  std::string Pinned(const char* map) const { return "pinned " + cfg.PinPath + "/" + map; }

  // Kept after SetUp because Pinned needs the pin directory of the running manager.
  ManagerConfig cfg;
};

TEST_F(MapOperations, AddressListsAsBpftoolSeesThem) {
  struct Case {
    const char* map;
    // A member pointer lets one loop body cover the three lists, which differ only in map name and
    // expected rule type.
    VoidResult (Manager::*add)(std::string_view, Duration);
    uint32_t ruleType;
  } lists[] = {
      {"quarn_blocklist", &Manager::AddToBlocklist, 1},
      {"quarn_allowlist", &Manager::AddToAllowlist, 2},
      {"quarn_egress_blocklist", &Manager::AddToEgressBlocklist, 1},
  };
  for (const auto& l : lists) {
    // The add stamps its entry with a time the test cannot predict, so two readings of the
    // manager's clock around both adds bound it from below and above.
    uint64_t before = mgr->ktimeNow();
    ASSERT_TRUE((mgr.get()->*l.add)("198.51.100.7", 90s)) << l.map;
    // An empty duration means no expiry, stored as ExpiresNs 0.
    ASSERT_TRUE((mgr.get()->*l.add)("2001:db8::7", {})) << l.map;
    uint64_t after = mgr->ktimeNow();
    auto dump = DumpMap(Pinned(l.map));
    ASSERT_EQ(dump.size(), 2u) << l.map;
    // Dump order is not relied on: entries are told apart by key. With exactly two entries and
    // unique keys, passing both branches means both addresses were seen.
    for (const auto& e : dump) {
      auto v = recordOf<IPListVal>(e.value);
      EXPECT_GE(v.AddedNs, before) << l.map;
      EXPECT_LE(v.AddedNs, after) << l.map;
      EXPECT_EQ(v.RuleType, l.ruleType) << l.map;
      EXPECT_EQ(v.HitCount, 0u) << l.map;
      if (e.key == bytesOf(keyOf("198.51.100.7"))) {
        // 90s is 90,000,000,000 ns, added to the entry's own AddedNs, so the expiry must come from
        // the same clock reading as the add time.
        EXPECT_EQ(v.ExpiresNs, v.AddedNs + 90'000'000'000ull) << l.map;
      } else {
        EXPECT_EQ(e.key, bytesOf(keyOf("2001:db8::7"))) << l.map;
        EXPECT_EQ(v.ExpiresNs, 0u) << l.map;
      }
      // the whole value as our code wrote it
      IPListVal want{v.AddedNs, v.ExpiresNs, l.ruleType, 0};
      // The two times come from the value itself and were checked above; what this adds is that
      // the bytes match as a whole, including the length and the order of the fields.
      EXPECT_EQ(e.value, bytesOf(want)) << l.map;
    }
  }
  // the listing agrees with the kernel's record
  auto list = mgr->ListBlocklist(0);
  ASSERT_FALSE(list.Err);
  ASSERT_EQ(list.Items.size(), 2u);
  // Only the blocklist is listed. The 90s difference has to be exact, so turning kernel times into
  // listed times must shift both by the same amount.
  for (const auto& e : list.Items) {
    auto j = ToJSON(e);
    if (e.IP == "198.51.100.7") {
      ASSERT_TRUE(e.ExpiresAt);
      EXPECT_EQ(*e.ExpiresAt - e.AddedAt, 90s);
      EXPECT_TRUE(j.contains("expires_at"));
    } else {
      EXPECT_EQ(e.IP, "2001:db8::7");
      EXPECT_FALSE(j.contains("expires_at"));
    }
  }
}

TEST_F(MapOperations, KeyIdentityAndWildcard) {
  // the two wildcard texts and the two forms of an IPv4 address each name one entry
  ASSERT_TRUE(mgr->AddToBlocklist("0.0.0.0/0", {}));
  ASSERT_TRUE(mgr->AddToBlocklist("::/0", {}));
  ASSERT_TRUE(mgr->AddToBlocklist("192.0.2.9", {}));
  ASSERT_TRUE(mgr->AddToBlocklist("::ffff:192.0.2.9", {}));
  auto dump = DumpMap(Pinned("quarn_blocklist"));
  // Four adds leave two entries, because the second spelling of each pair overwrites the first
  // instead of adding a key.
  ASSERT_EQ(dump.size(), 2u);
  std::set<std::vector<uint8_t>> keys;
  for (const auto& e : dump) keys.insert(e.key);
  EXPECT_TRUE(keys.count(bytesOf(WildcardIPKey())));
  EXPECT_TRUE(keys.count(bytesOf(keyOf("192.0.2.9"))));
  std::set<std::string> listed;
  for (const auto& e : mgr->ListBlocklist(0).Items) listed.insert(e.IP);
  EXPECT_EQ(listed, (std::set<std::string>{"0.0.0.0/0", "192.0.2.9"}));

  // Either spelling removes the shared entry, so one removal for each pair empties the map.
  ASSERT_TRUE(mgr->RemoveFromBlocklist("::/0"));
  ASSERT_TRUE(mgr->RemoveFromBlocklist("::ffff:192.0.2.9"));
  EXPECT_TRUE(DumpMap(Pinned("quarn_blocklist")).empty());

  // The entry went with its mapped spelling above, so removing the plain one now reports a missing
  // key instead of quietly succeeding.
  auto missing = mgr->RemoveFromBlocklist("192.0.2.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "delete quarn_blocklist: key does not exist");

  for (const char* bad : {"192.0.2.0/24", "10.0.0.1/32", "fe80::1%qfw0", "", "host.example", "0.0.0.0/00"}) {
    auto ok = mgr->AddToAllowlist(bad, {});
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error().message, std::string("invalid IP: ") + bad);
    EXPECT_FALSE(mgr->RemoveFromEgressBlocklist(bad)) << bad;
  }
  EXPECT_TRUE(DumpMap(Pinned("quarn_allowlist")).empty());
}

TEST_F(MapOperations, ListLimits) {
  for (int i = 0; i < 1100; ++i) {
    std::string ip = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_TRUE(mgr->AddToBlocklist(ip, {}));
  }
  EXPECT_EQ(DumpMap(Pinned("quarn_blocklist")).size(), 1100u);
  EXPECT_EQ(mgr->ListBlocklist(0).Items.size(), 1000u);
  EXPECT_EQ(mgr->ListBlocklist(-3).Items.size(), 1000u);
  EXPECT_EQ(mgr->ListBlocklist(5).Items.size(), 5u);
  EXPECT_EQ(mgr->ListBlocklist(2000).Items.size(), 1100u);
}

// A /16 expanded address by address and 1,500 more fit in each address list.
TEST_F(MapOperations, AddressListsHoldASlash16AndMore) {
  constexpr int kEntries = 65536 + 1500;
  for (auto add : {&Manager::AddToBlocklist, &Manager::AddToEgressBlocklist}) {
    for (int i = 0; i < kEntries; ++i) {
      std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
                       std::to_string(i & 0xff);
      auto ok = (mgr.get()->*add)(ip, {});
      ASSERT_TRUE(ok) << ip << ": " << ok.error().message;
    }
  }
  // The limit is one above the expected count, so a surplus entry would show up; a limit of
  // exactly kEntries would hide it.
  EXPECT_EQ(mgr->ListBlocklist(kEntries + 1).Items.size(), size_t(kEntries));
  EXPECT_EQ(mgr->ListEgressBlocklist(kEntries + 1).Items.size(), size_t(kEntries));
}

// Adding an address again must replace its times without losing the count the kernel has built up,
// so the hits have to be carried over from the old value.
TEST_F(MapOperations, ReAddResetsTimesButKeepsHits) {
  Enforce();
  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV4, 90s));
  // Three echo requests from the blocked peer give three hits, the count the second add has to
  // preserve.
  KernelEnv::InPeer("ping -c 3 -i 0.2 -W 1 192.0.2.1");
  auto first = mgr->ListBlocklist(0);
  ASSERT_EQ(first.Items.size(), 1u);
  EXPECT_EQ(first.Items[0].HitCount, 3u);
  ASSERT_TRUE(first.Items[0].ExpiresAt);

  // The second add has no duration, so the 90s expiry must disappear instead of being inherited.
  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV4, {}));
  auto second = mgr->ListBlocklist(0);
  ASSERT_EQ(second.Items.size(), 1u);
  EXPECT_EQ(second.Items[0].HitCount, 3u);
  EXPECT_FALSE(second.Items[0].ExpiresAt);
  EXPECT_FALSE(ToJSON(second.Items[0]).contains("expires_at"));
  // Not strictly greater: the two adds may get the same time at the resolution of the listing.
  EXPECT_GE(second.Items[0].AddedAt, first.Items[0].AddedAt);
}

// Each record is checked both as raw bytes in its map and through its getter where the two forms
// differ, since a matching pair of conversion errors would cancel out in a round trip alone.
TEST_F(MapOperations, ConfigurationRecords) {
  GlobalConfigAPI g{.Enabled = true, .MonitorOnly = false, .LogAllowed = true, .LogBlocked = false,
                    .EnableConntrack = true, .EnableSynflood = false, .EnableRatelimit = true,
                    .EnableGeoblock = true, .MaxPayloadBytes = 1400};
  ASSERT_TRUE(mgr->UpdateGlobalConfig(g));
  // Flags mix ones and zeros so that most swapped fields would show in the byte comparison.
  GlobalConfig gk{1, 0, 1, 0, 1, 0, 1, 1, 1400};
  auto dump = DumpMap(Pinned("quarn_config"));
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0].key, bytesOf(uint32_t{0}));
  EXPECT_EQ(dump[0].value, bytesOf(gk));
  EXPECT_EQ(*mgr->GetGlobalConfig(), g);

  // The window is given in milliseconds and stored in nanoseconds: 1500 becomes 1,500,000,000 in
  // the map and reads back as 1500.
  ASSERT_TRUE(mgr->UpdateRateConfig({1500, 100, 200, 30, 40, 5, true}));
  RateConfig rk{1'500'000'000, 100, 200, 30, 40, 5, 1};
  EXPECT_EQ(DumpMap(Pinned("quarn_rate_config"))[0].value, bytesOf(rk));
  EXPECT_EQ(mgr->GetRateConfig()->WindowMs, 1500u);

  ASSERT_TRUE(mgr->UpdatePortScanConfig({true, 2000, 0, true}));
  EXPECT_FALSE(mgr->GetPortScanConfig()->Enabled);  // no port limit: disabled
  // Disabling clears the whole 16-byte record, so the window of 2000 and the limit of 15 are not
  // kept and the getter returns the defaults.
  ASSERT_TRUE(mgr->UpdatePortScanConfig({false, 2000, 15, true}));
  EXPECT_EQ(DumpMap(Pinned("quarn_portscan_config"))[0].value, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(*mgr->GetPortScanConfig(), PortScanConfigAPI{});

  ASSERT_TRUE(mgr->UpdateAnomalyConfig({true, false, true, true}));
  EXPECT_EQ(*mgr->GetAnomalyConfig(), (AnomalyConfigAPI{true, false, true, true}));

  // Neither "DENY" nor "block" is taken as deny in the first action field: both store 0 and read
  // back as "allow", while the exact word "deny" in the other field stores 1.
  for (const char* word : {"DENY", "block"}) {
    ASSERT_TRUE(mgr->UpdatePortPolicyConfig({true, word, "deny"}));
    PortPolicyConfig pk{1, 0, 1, 0};
    EXPECT_EQ(DumpMap(Pinned("quarn_port_policy_config"))[0].value, bytesOf(pk)) << word;
    EXPECT_EQ(*mgr->GetPortPolicyConfig(), (PortPolicyConfigAPI{true, "allow", "deny"}));
  }

  // The rate, anomaly and port-scan parts differ from what the maps hold by now, so a part left
  // unwritten would read back with its old values. The global part repeats g.
  FullConfigAPI full{g, {1000, 1, 2, 3, 4, 5, false}, {false, true, false, false}, {true, 500, 9, false}};
  ASSERT_TRUE(mgr->UpdateFullConfig(full));
  EXPECT_EQ(*mgr->GetFullConfig(), full);
}

TEST_F(MapOperations, Countries) {
  for (const char* code : {"us", "US", "DE"}) ASSERT_TRUE(mgr->BlockCountry(code)) << code;
  auto dump = DumpMap(Pinned("quarn_geo_blocked"));
  // The code is stored as given, without folding case, so "us" and "US" are two entries beside
  // "DE".
  ASSERT_EQ(dump.size(), 3u);
  std::set<std::vector<uint8_t>> keys;
  for (const auto& e : dump) {
    keys.insert(e.key);
    EXPECT_EQ(e.value, std::vector<uint8_t>({1, 0, 0, 0}));
  }
  EXPECT_TRUE(keys.count({0x53, 0x55}));  // "US" is 0x5553, stored in host order
  EXPECT_TRUE(keys.count({0x73, 0x75}));
  auto listed = mgr->ListBlockedCountries();
  // A multiset, so a code listed twice would not be hidden.
  std::multiset<std::string> codes(listed.Items.begin(), listed.Items.end());
  EXPECT_EQ(codes, (std::multiset<std::string>{"DE", "US", "us"}));

  // Removes only the lower-case entry; "US" and "DE" stay.
  ASSERT_TRUE(mgr->UnblockCountry("us"));
  EXPECT_EQ(mgr->ListBlockedCountries().Items.size(), 2u);

  auto three = mgr->BlockCountry("USA");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, "invalid country code: USA (must be 2 chars)");
  auto unblock = mgr->UnblockCountry("USA");
  ASSERT_FALSE(unblock);
  EXPECT_EQ(unblock.error().message, "invalid country code: USA");
  auto geo = mgr->LoadGeoIPEntry(*common::ParseIP("192.0.2.2"), "U");
  ASSERT_FALSE(geo);
  EXPECT_EQ(geo.error().message, "invalid country code: U");
}

TEST_F(MapOperations, GeoIPEntriesAndPrefixes) {
  ASSERT_TRUE(mgr->LoadGeoIPEntry(*common::ParseIP("::ffff:192.0.2.2"), "NL"));
  auto geoip = DumpMap(Pinned("quarn_geoip"));
  ASSERT_EQ(geoip.size(), 1u);
  // The mapped address is stored under the plain IPv4 key, so a lookup finds it whichever form was
  // loaded.
  EXPECT_EQ(geoip[0].key, bytesOf(keyOf("192.0.2.2")));
  EXPECT_EQ(geoip[0].value, std::vector<uint8_t>({'L', 'N', 1, 0}));
  // Gives quarn_geo_blocked an entry, so that the last check can show that clearing the prefixes
  // leaves it alone.
  ASSERT_TRUE(mgr->BlockCountry("NL"));

  ASSERT_TRUE(mgr->LoadGeoCIDR(*common::ParseCIDR("198.51.100.0/24")));
  ASSERT_TRUE(mgr->LoadGeoCIDR(*common::ParseCIDR("2001:db8::/32")));
  auto v4 = DumpMap(Pinned("quarn_geo_cidr4"));
  ASSERT_EQ(v4.size(), 1u);
  // A longest-prefix-match key starts with the prefix length as a 32-bit integer in host order,
  // followed by the address in network order: 24, then 198.51.100.0. The IPv6 key has the same
  // shape with 16 address bytes, 20 in all.
  EXPECT_EQ(v4[0].key, std::vector<uint8_t>({24, 0, 0, 0, 198, 51, 100, 0}));
  EXPECT_EQ(v4[0].value, std::vector<uint8_t>({1}));
  auto v6 = DumpMap(Pinned("quarn_geo_cidr6"));
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].key, std::vector<uint8_t>({32, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Brings the IPv4 trie to 51 prefixes, so the clear has to walk many entries and not just delete
  // the first.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mgr->LoadGeoCIDR(*common::ParseCIDR("10." + std::to_string(i) + ".0.0/16")));
  mgr->ClearGeoCIDRs();
  EXPECT_TRUE(DumpMap(Pinned("quarn_geo_cidr4")).empty());
  EXPECT_TRUE(DumpMap(Pinned("quarn_geo_cidr6")).empty());
  EXPECT_EQ(DumpMap(Pinned("quarn_geoip")).size(), 1u);
  EXPECT_EQ(DumpMap(Pinned("quarn_geo_blocked")).size(), 1u);
}

// The inputs mix spellings to pin down how they are normalised: upper-case "TCP" is not recognised
// and becomes any (0), "inbound" becomes ingress (0), and "deny" becomes drop (1).
TEST_F(MapOperations, PortPolicies) {
  struct Case {
    PortPolicyAPI in;
    PortPolicyKey key;
    uint32_t action;
    const char* proto;
    const char* direction;
    const char* actionText;
  } cases[] = {
      {{.Port = 443, .Proto = "TCP", .Direction = "egress", .Action = "deny"}, {443, 0, 1}, 1, "any", "egress", "drop"},
      {{.Port = 53, .Proto = "udp", .Direction = "inbound", .Action = "log"}, {53, 17, 0}, 2, "udp", "ingress", "log"},
      {{.Port = 22, .Proto = "tcp", .Direction = "both", .Action = "allow", .TTLMs = 60000}, {22, 6, 2}, 0, "tcp",
       "both", "allow"},
  };
  for (const auto& c : cases) ASSERT_TRUE(mgr->AddPortPolicy(c.in)) << c.in.Port;
  auto dump = DumpMap(Pinned("quarn_port_policy"));
  ASSERT_EQ(dump.size(), std::size(cases));
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& e : dump) {
      if (e.key != bytesOf(c.key)) continue;
      found = true;
      auto v = recordOf<PortPolicyVal>(e.value);
      // AddedNs is taken from the stored value because it cannot be predicted. The one case with a
      // TTL uses 60000 ms, which is the 60,000,000,000 ns added here; without a TTL the expiry is
      // 0.
      PortPolicyVal want{c.action, 0, 0, v.AddedNs, c.in.TTLMs ? v.AddedNs + 60'000'000'000ull : 0};
      EXPECT_EQ(e.value, bytesOf(want)) << c.in.Port;
      // Port 443 is 0x01bb, so the bytes are 0xbb then 0x01, and low byte first gives 443 again.
      EXPECT_EQ(e.key[0] | e.key[1] << 8, c.in.Port);  // host order, unlike the connection key
    }
    EXPECT_TRUE(found) << c.in.Port;
  }
  auto listed = mgr->ListPortPolicies(0);
  ASSERT_FALSE(listed.Err);
  ASSERT_EQ(listed.Items.size(), std::size(cases));
  for (const auto& p : listed.Items) {
    auto j = ToJSON(p);
    // The listing shows a lifetime as expires_at, not as the TTL it was added with, so only port
    // 22 has one. A zero hit count is left out.
    EXPECT_FALSE(j.contains("ttl_ms"));
    EXPECT_FALSE(j.contains("hit_count"));
    EXPECT_TRUE(j.contains("added_at"));
    EXPECT_EQ(j.contains("expires_at"), p.Port == 22);
    for (const auto& c : cases) {
      if (c.in.Port != p.Port) continue;
      EXPECT_EQ(p.Proto, c.proto);
      EXPECT_EQ(p.Direction, c.direction);
      EXPECT_EQ(p.Action, c.actionText);
    }
  }
  ASSERT_TRUE(mgr->RemovePortPolicy(443, "bogus", "egress"));  // "bogus" is protocol any, as when added
  // "tcp" resolves to protocol 6, a different key from the any-protocol entry, and no policy was
  // added under it.
  auto missing = mgr->RemovePortPolicy(443, "tcp", "egress");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "delete quarn_port_policy: key does not exist");
}

// 600 policies exceed the cap of 500 that both the status and a listing with limit 0 apply. Count
// is the number shown, not the number in the map, and an explicit limit of 600 returns them all.
TEST_F(MapOperations, StatusListsAtMost500Policies) {
  for (uint16_t port = 1000; port < 1600; ++port) {
    ASSERT_TRUE(mgr->AddPortPolicy({.Port = port, .Proto = "tcp", .Direction = "ingress", .Action = "drop"}));
  }
  auto st = mgr->Status();
  ASSERT_TRUE(st.PortPolicies);
  EXPECT_EQ(st.PortPolicies->Count, 500);
  EXPECT_EQ(st.PortPolicies->Policies.size(), 500u);
  EXPECT_TRUE(st.PortPolicies->Policies[0].AddedAt.empty());  // no times in the status
  EXPECT_EQ(mgr->ListPortPolicies(0).Items.size(), 500u);
  EXPECT_EQ(mgr->ListPortPolicies(600).Items.size(), 600u);
}

// Needs no fixture: the manager is constructed but not started, so it has no maps. Each operation
// must return an error naming its own map.
TEST(StoppedManager, EveryOperationNamesItsMissingMap) {
  Manager m(ManagerConfig{}, [](std::string_view) {});
  struct Case {
    std::string got, want;
  } cases[] = {
      {m.GetGlobalConfig().error().message, "config map not loaded"},
      {m.UpdateRateConfig({}).error().message, "rate config map not loaded"},
      {m.GetPortScanConfig().error().message, "portscan config map not loaded"},
      {m.UpdateAnomalyConfig({}).error().message, "anomaly config map not loaded"},
      {m.GetPortPolicyConfig().error().message, "port policy config map not loaded"},
      {m.AddToBlocklist("1.2.3.4", {}).error().message, "blocklist map not loaded"},
      {m.RemoveFromAllowlist("nonsense").error().message, "allowlist map not loaded"},
      {m.ListEgressBlocklist(0).Err->message, "egress blocklist map not loaded"},
      {m.BlockCountry("USA").error().message, "geo_blocked map not loaded"},
      {m.ListConnections(0).Err->message, "conntrack map not loaded"},
      {m.ListBandwidth(0).Err->message, "bandwidth map not loaded"},
      {m.AddPortPolicy({}).error().message, "port policy map not loaded"},
      {m.LoadGeoIPEntry(*common::ParseIP("1.2.3.4"), "US").error().message, "geoip map not loaded"},
      {m.GetFullConfig().error().message, "config map not loaded"},
      {m.UpdateFullConfig({}).error().message, "global: config map not loaded"},
  };
  // "nonsense" and "USA" also get the missing-map error, so the map is checked before the
  // argument. The full read passes on the first section's error as it is, while the full update
  // puts the section name in front.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(m.LoadGeoCIDR(*common::ParseCIDR("10.0.0.0/8")));  // no trie: nothing written, no error
  // Returns nothing to check; the call only has to get through without a trie.
  m.ClearGeoCIDRs();
  EXPECT_TRUE(m.DrainRecentEvents(0).empty());
  EXPECT_FALSE(m.ReadMetrics());
  EXPECT_FALSE(m.IsRunning());
}

}  // namespace
}  // namespace quarn::ebpf::testing
