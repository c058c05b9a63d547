// Desired state reconciled into a real firewall on the test veth; the kernel maps are read back
// with bpftool. The stream case sends the bundle from a stand-in server and reads the ack.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/hostagent/control_stream.h"
#include "agent/hostagent/desired_state.h"
#include "agent/hostagent/stand_in_server.h"
#include "common/ip.h"
#include "common/time_format.h"
#include "ebpf/firewall_fixture.h"

namespace quarn::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::ebpf::testing::DumpMap;
using quarn::ebpf::testing::FirewallTest;

std::string rfc3339(TimePoint t) { return common::FormatRFC3339(t, common::TimeZone::UTC); }

ebpf::IPListVal valueOf(const std::vector<uint8_t>& bytes) {
  ebpf::IPListVal v{};
  std::memcpy(&v, bytes.data(), std::min(bytes.size(), sizeof v));
  return v;
}

std::vector<uint8_t> keyBytes(const char* ip) {
  auto k = ebpf::IPKeyFromIP(*common::ParseIP(ip));
  std::vector<uint8_t> out(sizeof k);
  std::memcpy(out.data(), &k, sizeof k);
  return out;
}

class Reconcile : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    cfg = Config();
    ASSERT_TRUE(Start(cfg));
  }
  std::string Pinned(const char* map) const { return "pinned " + cfg.PinPath + "/" + map; }
  // n addresses 10.20.x.y, added one by one as the firewall API would
  void Fill(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto ip = common::IPAddress::FromV4(0x0a140000u + uint32_t(i)).ToString();
      ASSERT_TRUE(mgr->AddToBlocklist(ip, {}));
      ASSERT_TRUE(mgr->AddToAllowlist(ip, {}));
      ASSERT_TRUE(mgr->AddToEgressBlocklist(ip, {}));
    }
  }
  ebpf::ManagerConfig cfg;
};

// Every current entry goes, beyond any listing limit; expired entries are skipped, a future
// expiry becomes the time to live, and a block over the expansion limit is cut and reported.
TEST_F(Reconcile, AddressListsAreReplacedWhole) {
  Fill(1500);
  ASSERT_TRUE(mgr->AddToBlocklist("0.0.0.0/0", {}));
  auto now = std::chrono::system_clock::now();
  json entries = json::array({
      {{"ip", "198.51.100.1"}},
      {{"ip", "198.51.100.2"}, {"expires_at", rfc3339(now - 10s)}},
      {{"ip", "198.51.100.3"}, {"expires_at", rfc3339(now + 90s)}},
      {{"ip", "203.0.113.0/30"}},
  });
  json withBlock = entries;
  withBlock.push_back({{"ip", "10.0.0.0/8"}});
  auto report = applyEBPFBundle({mgr.get(), nullptr, nullptr},
                                json{{"ebpf_state", {{"blocklist", withBlock}, {"allowlist", entries},
                                                     {"egress_blocklist", entries}}}}
                                    .dump());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Cut.size(), 1u);
  EXPECT_EQ(report->Cut[0], "blocklist 10.0.0.0/8: cut to its first 65536 addresses");

  struct Case {
    const char* map;
    size_t want;
  } maps[] = {{"quarn_blocklist", 2 + 4 + 65536}, {"quarn_allowlist", 6}, {"quarn_egress_blocklist", 6}};
  auto wk = ebpf::WildcardIPKey();
  std::vector<uint8_t> wildcard(sizeof wk);
  std::memcpy(wildcard.data(), &wk, sizeof wk);
  for (const auto& m : maps) {
    SCOPED_TRACE(m.map);
    auto dump = DumpMap(Pinned(m.map));
    EXPECT_EQ(dump.size(), m.want);
    std::set<std::vector<uint8_t>> keys;
    for (const auto& e : dump) keys.insert(e.key);
    EXPECT_FALSE(keys.count(wildcard));                  // the wildcard too
    EXPECT_FALSE(keys.count(keyBytes("10.20.0.0")));     // old entries gone,
    EXPECT_FALSE(keys.count(keyBytes("10.20.5.219")));   // also past the first 1,000
    EXPECT_FALSE(keys.count(keyBytes("198.51.100.2")));  // expired: skipped
    EXPECT_TRUE(keys.count(keyBytes("203.0.113.3")));
    for (const auto& e : dump) {
      auto v = valueOf(e.value);
      if (e.key == keyBytes("198.51.100.3")) {
        ASSERT_NE(v.ExpiresNs, 0u);
        double ttl = double(v.ExpiresNs - v.AddedNs) / 1e9;
        EXPECT_NEAR(ttl, 90, 5);
      } else if (e.key == keyBytes("198.51.100.1")) {
        EXPECT_EQ(v.ExpiresNs, 0u);
      }
    }
  }
  std::set<std::vector<uint8_t>> blocked;
  for (const auto& e : DumpMap(Pinned("quarn_blocklist"))) blocked.insert(e.key);
  EXPECT_TRUE(blocked.count(keyBytes("10.0.255.255")));
  EXPECT_FALSE(blocked.count(keyBytes("10.1.0.0")));

  // an empty list empties; an absent or null one leaves the list alone
  ASSERT_TRUE(applyEBPFBundle({mgr.get(), nullptr, nullptr},
                              R"({"ebpf_state": {"blocklist": [], "allowlist": null}})"));
  EXPECT_TRUE(DumpMap(Pinned("quarn_blocklist")).empty());
  EXPECT_EQ(DumpMap(Pinned("quarn_allowlist")).size(), 6u);
  EXPECT_EQ(DumpMap(Pinned("quarn_egress_blocklist")).size(), 6u);
}

// Batch removal passes over absent keys and texts that are no address, and goes on after them.
TEST_F(Reconcile, BatchRemovalPassesOverAbsentEntries) {
  for (const char* ip : {"198.51.100.1", "198.51.100.3", "2001:db8::5"}) ASSERT_TRUE(mgr->AddToBlocklist(ip, {}));
  std::vector<std::string> gone = {"198.51.100.1", "198.51.100.2", "not an address", "198.51.100.3", "2001:db8::5"};
  EXPECT_EQ(mgr->RemoveManyFromBlocklist(gone), 3u);
  EXPECT_TRUE(DumpMap(Pinned("quarn_blocklist")).empty());
}

TEST_F(Reconcile, PortPoliciesCountriesAndConfig) {
  for (uint16_t p = 1000; p < 1600; ++p) {
    ebpf::PortPolicyAPI pp;
    pp.Port = p;
    pp.Proto = "tcp";
    pp.Direction = "ingress";
    pp.Action = "drop";
    ASSERT_TRUE(mgr->AddPortPolicy(pp));
  }
  ASSERT_TRUE(mgr->BlockCountry("RU"));
  ASSERT_TRUE(mgr->BlockCountry("KP"));
  auto report = applyEBPFBundle({mgr.get(), nullptr, nullptr}, R"({"ebpf_state": {
      "config": {"global": {"enabled": true, "enable_geoblock": true, "max_payload_bytes": 1400}},
      "geo_blocked": [{"code": "RU", "blocked": true}, {"code": "CN", "blocked": true}, {"code": "KP", "blocked": false}],
      "port_policy_config": {"enabled": true, "default_ingress": "deny", "default_egress": "allow"},
      "port_policies": [{"port": 22, "proto": "tcp", "direction": "ingress", "action": "allow"},
                        {"port": 53, "proto": "udp", "direction": "both", "action": "drop"}]}})");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Cut.empty());
  EXPECT_EQ(DumpMap(Pinned("quarn_port_policy")).size(), 2u);  // all 600 went
  auto countries = mgr->ListBlockedCountries().Items;
  EXPECT_EQ(std::set<std::string>(countries.begin(), countries.end()), (std::set<std::string>{"RU", "CN"}));
  EXPECT_EQ(mgr->GetGlobalConfig()->MaxPayloadBytes, 1400u);
  EXPECT_TRUE(mgr->GetPortPolicyConfig()->Enabled);

  // geo blocking off: every country is unblocked, whatever the list says
  ASSERT_TRUE(applyEBPFBundle({mgr.get(), nullptr, nullptr}, R"({"ebpf_state": {
      "config": {"global": {"enabled": true, "enable_geoblock": false}},
      "geo_blocked": [{"code": "RU", "blocked": true}]}})"));
  EXPECT_TRUE(mgr->ListBlockedCountries().Items.empty());
}

// Over the stream: the bundle is applied on the receive task and only a cut is acknowledged,
// with the bundle's command id.
TEST_F(Reconcile, BundleOverTheStreamAcksACutBlock) {
  quarn::testing::Certs certs;
  ASSERT_TRUE(certs.ok());
  testing::StandInServer server(certs);
  ControlStream cs;
  cs.SetEBPFManagers(mgr.get(), nullptr);
  std::stop_source stop;
  ASSERT_TRUE(cs.EnableEBPFGRPCStream(server.Addr(), "127.0.0.1", certs.path("cli.pem"), certs.path("cli.key"),
                                      certs.path("ca.pem"), "edge-1", ""));
  cs.StartEBPFGRPCStreamIfConfigured(stop.get_token());
  ASSERT_TRUE(server.WaitFor([](const auto& g) { return !g.empty(); }));
  auto bundle = [&](const std::string& id, const json& blocklist) {
    v1::ServerMessage m;
    m.mutable_bundle()->set_command_id(id);
    m.mutable_bundle()->set_bundle_json(json{{"ebpf_state", {{"blocklist", blocklist}}}}.dump());
    ASSERT_TRUE(server.Send(m));
  };
  bundle("b-1", json::array({{{"ip", "198.51.100.9"}}}));
  bundle("b-2", json::array({{{"ip", "172.16.0.0/12"}}, {{"ip", "198.51.100.9"}}}));
  v1::ServerMessage ping;
  ping.mutable_ping()->set_nonce(1);
  ASSERT_TRUE(server.Send(ping));  // answered after both bundles were applied
  ASSERT_TRUE(server.WaitFor([](const auto& g) {
    return testing::CountIf(g, [](const v1::AgentMessage& m) {
             return m.has_heartbeat() && m.heartbeat().host_info_json().empty();
           }) == 1;
  }));
  std::vector<v1::CommandAck> acks;
  for (const auto& r : server.Got()) {
    if (r.msg.has_ack() && r.msg.ack().command_id().starts_with("b-")) acks.push_back(r.msg.ack());
  }
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].command_id(), "b-2");
  EXPECT_FALSE(acks[0].ok());
  EXPECT_EQ(acks[0].error(), "blocklist 172.16.0.0/12: cut to its first 65536 addresses");
  EXPECT_EQ(DumpMap(Pinned("quarn_blocklist")).size(), 65537u);
  stop.request_stop();
  cs.Stop();
}

}  // namespace
}  // namespace quarn::agent
