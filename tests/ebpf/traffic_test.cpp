// Real traffic from the peer namespace (ping, hping3) through our XDP and TC programs: what
// the maps say is dropped is dropped (or only logged in monitor mode), with the events, hit
// counts and counters to match.
#include <thread>

#include "ebpf/documents_json.h"
#include "ebpf/firewall_fixture.h"

namespace quarn::ebpf::testing {
namespace {

using namespace std::chrono_literals;

bool havePeerTools() {
  return quarn::testing::RunCommand("command -v hping3 >/dev/null && command -v ping >/dev/null").status == 0;
}

// ping from the peer: true when any reply came back
bool peerPing(const char* to = KernelEnv::LocalV4, int count = 3, const char* extra = "") {
  return KernelEnv::InPeer(std::string("ping -q -c ") + std::to_string(count) + " -i 0.2 -W 0.5 " + extra + " " + to)
             .status == 0;
}

// Returns the printed text, not the exit status, because the callers look for "flags=RA" in it.
// With neither -S nor -2 among the arguments hping3 sends TCP packets without flags, which the
// anomaly test relies on.
std::string peerHping(const std::string& args) { return KernelEnv::InPeer("hping3 " + args + " 192.0.2.1").output; }

class Traffic : public FirewallTest {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
  // for here before the manager is used. The closing ping is a baseline: it must get through
  // before a test installs its rules, so that later silence can be put down to a rule.
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PEER(havePeerTools(), "ping and hping3 (Debian iputils-ping, hping3)");
    ASSERT_TRUE(Start(Config()));
    ASSERT_TRUE(peerPing()) << "the veth does not carry traffic";
  }

  // Builds the predicate handed to WaitForEvents and EventsWhere. Both strings are copied into the
  // closure, so it does not depend on the caller's pointers.
  static auto from(const char* src, const char* reason) {
    return [src = std::string(src), reason = std::string(reason)](const Event& e) {
      return e.SrcIP == src && e.Reason == reason;
    };
  }

  // Retries until ReadMetrics yields a value and returns that copy. The outcome of the wait is not
  // reported, so the expectations on the returned counters have to do the checking. Tests wrap
  // this in another Eventually where a counter may still be catching up.
  Metrics MetricsNow() {
    Metrics m;
    Eventually([&] {
      auto r = mgr->ReadMetrics();
      if (r) m = *r;
      return r.has_value();
    });
    return m;
  }
};

TEST_F(Traffic, BlocklistDropsOrLogs) {
  Enforce({.EnableConntrack = true});
  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV4, {}));
  EXPECT_FALSE(peerPing());
  ASSERT_TRUE(WaitForEvents(3, from(KernelEnv::PeerV4, "blocklist")));
  for (const auto& e : EventsWhere(from(KernelEnv::PeerV4, "blocklist"))) {
    EXPECT_EQ(e.DstIP, KernelEnv::LocalV4);
    EXPECT_EQ(e.Proto, "ICMP");
    EXPECT_EQ(e.Action, "drop");
    // 14 bytes of Ethernet header + 20 of IPv4 + 8 of ICMP + ping's default 56 of payload = 98, so
    // the length reported is that of the whole frame.
    EXPECT_EQ(e.PktLen, 98u);  // a default ping frame
    EXPECT_FALSE(ToJSON(e).contains("tcp_flags"));
  }
  EXPECT_EQ(mgr->ListBlocklist(0).Items.at(0).HitCount, 3u);
  // BlocklistDrops is exact, as just the three pings can raise it; the totals also take in other
  // traffic on the link, hence the lower bounds.
  EXPECT_TRUE(Eventually([&] {
    auto m = MetricsNow();
    return m.BlocklistDrops == 3 && m.DroppedPackets >= 3 && m.RxPackets >= 3;
  }));

  // monitor mode: the same packets pass and are logged
  ASSERT_TRUE(mgr->UpdateGlobalConfig({.Enabled = true, .MonitorOnly = true, .LogBlocked = true}));
  EXPECT_TRUE(peerPing());
  // Action has to be part of the predicate: the three drops above carry the same reason and would
  // satisfy it without that.
  ASSERT_TRUE(WaitForEvents(3, [](const Event& e) { return e.Reason == "blocklist" && e.Action == "log"; }));
  // Three hits while dropping plus three while logging. The entry's hit count rises in both modes,
  // whereas BlocklistDrops on the next line stays at 3.
  EXPECT_EQ(mgr->ListBlocklist(0).Items.at(0).HitCount, 6u);
  EXPECT_EQ(MetricsNow().BlocklistDrops, 3u);

  // IPv6 too
  Enforce();
  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV6, {}));
  EXPECT_FALSE(peerPing(KernelEnv::LocalV6));
  // One event is enough, and no count is fixed: neighbour discovery is ICMPv6 too, so the peer's
  // solicitations may be dropped before an echo request is ever sent.
  ASSERT_TRUE(WaitForEvents(1, [](const Event& e) { return e.SrcIP == KernelEnv::PeerV6 && e.Proto == "ICMPv6"; }));
}

TEST_F(Traffic, AllowlistBeforeWildcardBlocklist) {
  Enforce();
  ASSERT_TRUE(mgr->AddToBlocklist("0.0.0.0/0", {}));
  EXPECT_FALSE(peerPing());
  EXPECT_FALSE(peerPing(KernelEnv::LocalV6));  // the wildcard holds for IPv6 as well

  ASSERT_TRUE(mgr->AddToAllowlist(KernelEnv::PeerV4, {}));
  EXPECT_TRUE(peerPing());
  auto allowed = mgr->ListAllowlist(0);
  ASSERT_EQ(allowed.Items.size(), 1u);
  EXPECT_GE(allowed.Items[0].HitCount, 3u);
  EXPECT_TRUE(Eventually([&] { return MetricsNow().AllowlistPasses >= 3; }));

  ASSERT_TRUE(mgr->RemoveFromBlocklist("::/0"));
  EXPECT_TRUE(peerPing(KernelEnv::LocalV6));
}

TEST_F(Traffic, ExpiredEntriesNoLongerMatch) {
  Enforce();
  // A single ping waits at most about half a second, so it ends well inside the 1500 ms lifetime.
  // The sleep of 1600 ms is longer than the whole lifetime, so the entry has expired however
  // quickly that ping returned.
  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV4, 1500ms));
  EXPECT_FALSE(peerPing(KernelEnv::LocalV4, 1));
  std::this_thread::sleep_for(1600ms);
  EXPECT_TRUE(peerPing(KernelEnv::LocalV4, 1));
  EXPECT_EQ(mgr->ListBlocklist(0).Items.size(), 1u);  // expired entries are not removed
}

TEST_F(Traffic, EgressBlocklistDropsReplies) {
  QUARN_REQUIRE_TCX();
  Enforce();
  ASSERT_TRUE(mgr->AddToEgressBlocklist(KernelEnv::PeerV4, {}));
  EXPECT_FALSE(peerPing());
  // The echo requests get in and our kernel answers them; it is the answers that are dropped. The
  // event therefore has the local address as source and the peer as destination, the reverse of
  // the ingress tests.
  ASSERT_TRUE(WaitForEvents(3, from(KernelEnv::LocalV4, "egress_ip")));
  for (const auto& e : EventsWhere(from(KernelEnv::LocalV4, "egress_ip"))) {
    EXPECT_EQ(e.DstIP, KernelEnv::PeerV4);
    EXPECT_EQ(e.Action, "drop");
  }
  EXPECT_EQ(mgr->ListEgressBlocklist(0).Items.at(0).HitCount, 3u);
  EXPECT_TRUE(Eventually([&] { return MetricsNow().EgressIPDrops == 3 && MetricsNow().TxPackets > 0; }));
}

TEST_F(Traffic, PortPoliciesBothWays) {
  Enforce({.EnableConntrack = true});
  ASSERT_TRUE(mgr->UpdatePortPolicyConfig({true, "allow", "allow"}));
  ASSERT_TRUE(mgr->AddPortPolicy({.Port = 80, .Proto = "tcp", .Direction = "ingress", .Action = "drop"}));
  auto out = peerHping("-S -p 80 -c 3 -i u100000");
  // A closed port answers a SYN with RST and ACK, which hping3 prints as "flags=RA". Nothing
  // listens on port 80 here, so the missing answer shows that the SYN never reached the TCP stack.
  EXPECT_EQ(out.find("flags=RA"), std::string::npos) << out;  // no answer from our closed port
  ASSERT_TRUE(WaitForEvents(3, from(KernelEnv::PeerV4, "port_policy")));
  auto e = EventsWhere(from(KernelEnv::PeerV4, "port_policy")).at(0);
  EXPECT_EQ(e.DstPort, 80);
  EXPECT_EQ(e.Proto, "TCP");
  EXPECT_EQ(e.TCPFlags, "SYN");
  EXPECT_EQ(e.RuleID, 80u);
  EXPECT_EQ(ToJSON(mgr->ListPortPolicies(0).Items.at(0))["hit_count"], 3);

  // default egress deny: our own connection attempts go nowhere, answers to the peer still do
  QUARN_REQUIRE_TCX();
  // The second string is the default for ingress and the third for egress, so from here on
  // outgoing packets without a matching policy are refused.
  ASSERT_TRUE(mgr->UpdatePortPolicyConfig({true, "allow", "deny"}));
  auto ours = quarn::testing::RunCommand("hping3 -S -p 9 -c 2 -i u100000 192.0.2.2 2>&1").output;
  EXPECT_EQ(ours.find("flags="), std::string::npos) << ours;
  ASSERT_TRUE(WaitForEvents(2, [](const Event& e) {
    return e.SrcIP == KernelEnv::LocalV4 && e.DstPort == 9 && e.Reason == "port_policy";
  }));
  // Port 81 has no policy and is let in by the ingress default. Its RST leaves while egress is
  // denied by default, so seeing "flags=RA" proves that an answer to an incoming packet is not
  // judged as a new outgoing connection.
  auto answered = peerHping("-S -p 81 -c 2 -i u100000");
  EXPECT_NE(answered.find("flags=RA"), std::string::npos) << answered;
  // Three SYNs to port 80 on the way in and two of our own to port 9 on the way out make 5.
  EXPECT_TRUE(Eventually([&] { return MetricsNow().PortPolicyDrops >= 5; }));
}

TEST_F(Traffic, AnomalousFlagSetsOnTCIngress) {
  QUARN_REQUIRE_TCX();
  struct Case {
    const char* flags;
    uint32_t rule;
    const char* text;
  } cases[] = {{"-F -P -U", 1, "FIN|PSH|URG"}, {"", 2, ""}, {"-F", 3, "FIN"}};
  // The last anomaly setting switches between logging and dropping. Both passes send the same
  // packets and hit the same rule ids, so the predicate below compares the action as well;
  // otherwise events from the first pass could satisfy the second.
  for (bool drop : {false, true}) {
    Enforce();
    ASSERT_TRUE(mgr->UpdateAnomalyConfig({true, true, true, drop}));
    for (const auto& c : cases) {
      peerHping(std::string(c.flags) + " -p 7000 -c 2 -i u100000");
      auto match = [&](const Event& e) {
        return e.SrcIP == KernelEnv::PeerV4 && e.Reason == "port_scan" && e.RuleID == c.rule &&
               e.Action == (drop ? "drop" : "log");
      };
      ASSERT_TRUE(WaitForEvents(2, match)) << c.rule << " drop=" << drop;
      EXPECT_EQ(EventsWhere(match).at(0).TCPFlags, c.text);
    }
  }
  // Three flag sets of two packets each in the dropping pass give 6; the logging pass adds nothing
  // to this counter.
  EXPECT_TRUE(Eventually([&] { return MetricsNow().PortScanDrops == 6; }));
}

TEST_F(Traffic, CountriesByEntryAndByPrefix) {
  Enforce({.EnableGeoblock = true});
  ASSERT_TRUE(mgr->LoadGeoIPEntry(*common::ParseIP(KernelEnv::PeerV4), "ZZ"));
  EXPECT_TRUE(peerPing(KernelEnv::LocalV4, 1));  // its country is not blocked yet
  ASSERT_TRUE(mgr->BlockCountry("ZZ"));
  EXPECT_FALSE(peerPing(KernelEnv::LocalV4, 1));
  ASSERT_TRUE(WaitForEvents(1, from(KernelEnv::PeerV4, "geoblock")));
  ASSERT_TRUE(mgr->UnblockCountry("ZZ"));
  EXPECT_TRUE(peerPing(KernelEnv::LocalV4, 1));

  ASSERT_TRUE(mgr->LoadGeoCIDR(*common::ParseCIDR("192.0.2.0/24")));
  EXPECT_FALSE(peerPing(KernelEnv::LocalV4, 1));
  mgr->ClearGeoCIDRs();
  EXPECT_TRUE(peerPing(KernelEnv::LocalV4, 1));
  // One ping lost to the country and one to the prefix; the other three passed.
  EXPECT_TRUE(Eventually([&] { return MetricsNow().GeoblockDrops == 2; }));
}

TEST_F(Traffic, PayloadRateSynFloodAndPortScanLimits) {
  Enforce({.EnableSynflood = true, .EnableRatelimit = true, .MaxPayloadBytes = 100});
  // With a limit of 100 bytes, the 500-byte datagrams to port 5000 are caught and the 50-byte ones
  // to port 5001 pass, so each payload_size event must name port 5000.
  peerHping("-2 -p 5000 -d 500 -c 2 -i u100000");
  peerHping("-2 -p 5001 -d 50 -c 2 -i u100000");
  ASSERT_TRUE(WaitForEvents(2, from(KernelEnv::PeerV4, "payload_size")));
  for (const auto& e : EventsWhere(from(KernelEnv::PeerV4, "payload_size"))) EXPECT_EQ(e.DstPort, 5000);

  // The 20 SYNs below go out 10 ms apart, about 0.2 s in all, which is short against the 10 s
  // window and far above one SYN per second. At least 5 must be reported, with the action
  // "ratelimit" rather than "drop".
  ASSERT_TRUE(mgr->UpdateRateConfig({.WindowMs = 10'000, .MaxPPS = 0, .MaxBPS = 0, .MaxSynPPS = 1, .BurstPPS = 0,
                                     .BurstSyn = 0, .DropOnLimit = true}));
  peerHping("-S -p 8080 -c 20 -i u10000");
  ASSERT_TRUE(WaitForEvents(5, from(KernelEnv::PeerV4, "synflood")));
  EXPECT_EQ(EventsWhere(from(KernelEnv::PeerV4, "synflood")).at(0).Action, "ratelimit");

  ASSERT_TRUE(mgr->UpdateRateConfig({.WindowMs = 10'000, .MaxPPS = 1, .DropOnLimit = true}));
  KernelEnv::InPeer("ping -q -c 30 -i 0.01 -W 1 192.0.2.1");
  ASSERT_TRUE(WaitForEvents(5, from(KernelEnv::PeerV4, "ratelimit_pps")));

  // Raises the packet and byte limits far above what the scan sends, so that the rate limiter does
  // not take the packets before the port scan check can count them.
  ASSERT_TRUE(mgr->UpdateRateConfig({.WindowMs = 1000, .MaxPPS = 100000, .MaxBPS = 100000000, .DropOnLimit = true}));
  ASSERT_TRUE(mgr->UpdatePortScanConfig({true, 10'000, 10, true}));
  // "++3000" makes hping3 raise the destination port with every packet sent, so the 30 SYNs go to
  // ports 3000 to 3029.
  peerHping("-S -p ++3000 -c 30 -i u10000");
  ASSERT_TRUE(WaitForEvents(10, from(KernelEnv::PeerV4, "port_scan")));
  EXPECT_TRUE(Eventually([&] {
    auto m = MetricsNow();
    return m.SynfloodDrops > 0 && m.RatelimitedPackets > 0 && m.PortScanDrops > 0;
  }));
}

TEST_F(Traffic, ConnectionsAndBandwidth) {
  ASSERT_TRUE(peerPing());
  peerHping("-S -p 22 -c 1");
  bool icmp = false, tcp = false;
  // Both flags live outside the lambda and are only ever set, so the two connections may turn up
  // in different polls.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : mgr->ListConnections(0).Items) {
      if (c.SrcIP != KernelEnv::PeerV4 || c.DstIP != KernelEnv::LocalV4) continue;
      icmp = icmp || (c.Proto == "ICMP" && c.Packets >= 3);
      tcp = tcp || (c.Proto == "TCP" && c.DstPort == 22 && c.State == "new");
    }
    return icmp && tcp;
  }));
  // At least the ICMP and the TCP connection are known by now, so a single item shows that the
  // argument caps the list; 0 is used above to list without that cap.
  auto conns = mgr->ListConnections(1);
  EXPECT_EQ(conns.Items.size(), 1u);

  QUARN_REQUIRE_TCX();
  bool seen = false;
  for (const auto& b : mgr->ListBandwidth(0).Items) {
    if (b.IP != KernelEnv::PeerV4) continue;
    seen = true;
    EXPECT_GE(b.IngressPackets, 3u);  // counted by source on the way in
    EXPECT_GE(b.EgressPackets, 3u);   // and by destination on the way out
    EXPECT_EQ(ToJSON(b)["ingress_bps"], 0.0);
  }
  EXPECT_TRUE(seen);
}

// Uses the live queue as the reference for the ring: each event is collected in arrival order, and
// slices of that record, reversed, are compared with what DrainRecentEvents returns. A lost or
// stray event would shift the indices, hence the exact size checks.
TEST_F(Traffic, RecentEventsRing) {
  // the live queue sees every event in arrival order, the order the ring keeps them in
  std::vector<Event> arrived;
  auto collect = [&](size_t n) {
    return Eventually([&] {
      while (auto e = mgr->NextEvent(0ms)) arrived.push_back(std::move(*e));
      return arrived.size() >= n;
    });
  };
  // Takes a half-open range of arrival indices and returns it newest first. With 250 events,
  // newestFirst(247, 250) runs from rbegin() + 0 to rbegin() + 3 and yields events 249, 248 and
  // 247.
  auto newestFirst = [&](size_t from, size_t to) { return std::vector<Event>(arrived.rbegin() + (arrived.size() - to),
                                                                             arrived.rbegin() + (arrived.size() - from)); };

  ASSERT_TRUE(mgr->AddToBlocklist(KernelEnv::PeerV4, {}));  // monitor mode: logged, not dropped
  KernelEnv::InPeer("ping -q -f -c 250 -W 1 192.0.2.1");
  ASSERT_TRUE(collect(250));
  ASSERT_EQ(arrived.size(), 250u);
  auto newest = mgr->DrainRecentEvents(0);
  // Asking for 0 gives the newest 100 events, indices 150 to 249, not all 250.
  EXPECT_EQ(newest, newestFirst(150, 250));
  EXPECT_EQ(mgr->DrainRecentEvents(0), newest);  // reading does not empty the ring
  EXPECT_EQ(mgr->DrainRecentEvents(3), newestFirst(247, 250));

  KernelEnv::InPeer("ping -q -f -c 900 -W 1 192.0.2.1");
  ASSERT_TRUE(collect(1150));
  // 250 + 900 = 1150 events against a ring of 1,000, so indices 0 to 149 must be gone when 5000
  // are requested below.
  EXPECT_EQ(arrived.size(), 1150u);
  EXPECT_EQ(mgr->ListBlocklist(0).Items.at(0).HitCount, 1150u);
  // the 1,001st and later events pushed the oldest out
  EXPECT_EQ(mgr->DrainRecentEvents(5000), newestFirst(150, 1150));
  EXPECT_FALSE(logs.Has("perf lost"));
}

}  // namespace
}  // namespace quarn::ebpf::testing
