// Records, documents and their conversions, without the kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ebpf/documents.h"
#include "ebpf/documents_json.h"
#include "ebpf/manager.h"
#include "ebpf/records.h"

namespace quarn::ebpf {
namespace {

// Copies the record's raw bytes, padding included, so a comparison covers the whole layout and not
// just the named members.
std::vector<uint8_t> bytesOf(const auto& record) {
  std::vector<uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

TEST(IPKey, FromAddressesAndBack) {
  struct Case {
    const char* ip;
    uint8_t family;
    std::vector<uint8_t> addr;  // leading bytes of Addr; the rest zero
    const char* text;
  } cases[] = {
      {"192.0.2.7", 2, {192, 0, 2, 7}, "192.0.2.7"},
      {"::ffff:192.0.2.7", 2, {192, 0, 2, 7}, "192.0.2.7"},  // mapped: the same key as the plain text
      {"2001:db8::1", 10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"::", 10, {}, "::"},
  };
  // want starts zeroed, so the comparison also proves that the bytes behind a short IPv4 address
  // are cleared. Going back, the mapped form reads as plain IPv4.
  for (const auto& c : cases) {
    IPKey key = IPKeyFromIP(*common::ParseIP(c.ip));
    IPKey want{};
    want.Family = c.family;
    std::memcpy(want.Addr, c.addr.data(), c.addr.size());
    EXPECT_EQ(bytesOf(key), bytesOf(want)) << c.ip;
    EXPECT_FALSE(IsWildcard(key)) << c.ip;
    EXPECT_EQ(ToIP(key).ToString(), c.text) << c.ip;
  }
  // The wildcard is told by family 255 and not by a zero address: "::" above is all zero too, but
  // has family 10 and is an ordinary key.
  IPKey any = WildcardIPKey();
  EXPECT_TRUE(IsWildcard(any));
  EXPECT_EQ(bytesOf(any), std::vector<uint8_t>({255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The first letter is the high byte: 'U' is 0x55 and 'S' is 0x53, giving 0x5553. Case is not
// folded, so "us" is a different number.
TEST(CountryNumber, LettersUnchanged) {
  EXPECT_EQ(CountryNumber("US"), 0x5553);
  EXPECT_EQ(CountryNumber("us"), 0x7573);
  EXPECT_EQ(CountryLetters(0x5553), "US");
  EXPECT_EQ(CountryLetters(0x7573), "us");
  GeoVal v{};
  v.CountryCode = CountryNumber("US");
  EXPECT_EQ(bytesOf(v)[0], 0x53);  // host (little-endian) order in the record
  EXPECT_EQ(bytesOf(v)[1], 0x55);
}

// The values are picked at the edges: reasons 1 and 12 have names, 0 and 13 just outside do not.
// An unknown code keeps its number in the text, so nothing is lost in a log.
TEST(CodeTexts, KnownAndUnknownValues) {
  EXPECT_EQ(ActionText(0), "allow");
  EXPECT_EQ(ActionText(3), "ratelimit");
  EXPECT_EQ(ActionText(7), "unknown_7");
  EXPECT_EQ(ReasonText(1), "blocklist");
  EXPECT_EQ(ReasonText(12), "egress_ip");
  EXPECT_EQ(ReasonText(0), "unknown_0");
  EXPECT_EQ(ReasonText(13), "unknown_13");
  EXPECT_EQ(ProtoText(58), "ICMPv6");
  EXPECT_EQ(ProtoText(47), "proto_47");
  // 0x12 is 0x02 (SYN) plus 0x10 (ACK), written from the lowest bit up. 0xc0 holds just the two
  // bits above URG, which have no name here, so the text is empty.
  EXPECT_EQ(TCPFlagsText(0x12), "SYN|ACK");
  EXPECT_EQ(TCPFlagsText(0x3f), "FIN|SYN|RST|PSH|ACK|URG");
  EXPECT_EQ(TCPFlagsText(0xc0), "");
  EXPECT_EQ(TCPStateText(1), "established");
  EXPECT_EQ(TCPStateText(9), "state_9");
  EXPECT_EQ(String(XDPModeSKB), "skb");
  EXPECT_EQ(String(static_cast<XDPAttachMode>(9)), "auto");
  // The numbers are the kernel's XDP attach flags, one bit per mode. A value outside the enum asks
  // for no particular mode, which is flag 0, in line with its text "auto".
  EXPECT_EQ(XDPAttachFlags(XDPModeSKB), 2u);
  EXPECT_EQ(XDPAttachFlags(XDPModeDriver), 4u);
  EXPECT_EQ(XDPAttachFlags(XDPModeHW), 8u);
  EXPECT_EQ(XDPAttachFlags(static_cast<XDPAttachMode>(-1)), 0u);
}

PerfEventData sampleRecord() {
  PerfEventData r{};
  r.TimestampNs = 42;
  r.Src = IPKeyFromIP(*common::ParseIP("198.51.100.9"));
  r.Dst = IPKeyFromIP(*common::ParseIP("2001:db8::2"));
  // The ports are copied as bytes, since assigning 54321 would store it in host order. 0xd431 is
  // 54321 and 0x01bb is 443.
  const uint8_t sport[2] = {0xd4, 0x31}, dport[2] = {0x01, 0xbb};  // 54321 and 443 in network order
  std::memcpy(&r.SrcPort, sport, 2);
  std::memcpy(&r.DstPort, dport, 2);
  r.Proto = 6;
  r.Action = 1;
  r.Reason = 11;
  r.TCPFlags = 0x12;
  r.PktLen = 74;
  r.RuleID = 443;
  return r;
}

// One 72-byte buffer serves all cases, each seeing a prefix of it. 63 is one byte short of the
// record, 64 is exact, and 72 must give the same record as 64.
TEST(PerfEvent, SampleLengths) {
  PerfEventData r = sampleRecord();
  std::vector<uint8_t> sample = bytesOf(r);
  sample.resize(72, 0xee);  // perf pads samples; the tail is not part of the record
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {63, false}, {64, true}, {72, true}};
  for (const auto& c : cases) {
    auto parsed = ParsePerfEvent(std::span(sample.data(), c.size));
    ASSERT_EQ(parsed.has_value(), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(bytesOf(*parsed), bytesOf(r)) << c.size;
    } else {
      EXPECT_EQ(parsed.error().message, "perf event too short: " + std::to_string(c.size) + " < 64");
    }
  }
}

// Codes become words here: action 1 is "drop", reason 11 "port_policy" and protocol 6 "TCP". Both
// ports come out in host order.
TEST(PerfEvent, ToEventFields) {
  Event e = ToEvent(sampleRecord());
  EXPECT_EQ(e.SrcIP, "198.51.100.9");
  EXPECT_EQ(e.DstIP, "2001:db8::2");
  EXPECT_EQ(e.SrcPort, 54321);
  EXPECT_EQ(e.DstPort, 443);
  EXPECT_EQ(e.Proto, "TCP");
  EXPECT_EQ(e.Action, "drop");
  EXPECT_EQ(e.Reason, "port_policy");
  EXPECT_EQ(e.TCPFlags, "SYN|ACK");
  EXPECT_EQ(e.PktLen, 74u);
  EXPECT_EQ(e.RuleID, 443u);

  // tcp_flags and rule_id are left out of the JSON when they say nothing. Rule 0 counts as no
  // rule, and an empty flag text drops its key.
  struct Case {
    uint8_t proto, flags;
    uint32_t rule;
    bool hasFlags, hasRule;
  } cases[] = {
      {6, 0x12, 1, true, true},
      {6, 0xc0, 0, false, false},  // no known bit set: no key
      {17, 0x12, 0, false, false},  // flags only for TCP
  };
  for (const auto& c : cases) {
    PerfEventData r = sampleRecord();
    r.Proto = c.proto;
    r.TCPFlags = c.flags;
    r.RuleID = c.rule;
    auto j = ToJSON(ToEvent(r));
    EXPECT_EQ(j.contains("tcp_flags"), c.hasFlags) << j.dump();
    EXPECT_EQ(j.contains("rule_id"), c.hasRule) << j.dump();
  }
}

TEST(ConfigConversion, RoundTripsAndRules) {
  RateConfigAPI rate{.WindowMs = 1500, .MaxPPS = 1, .MaxBPS = 2, .MaxSynPPS = 3, .BurstPPS = 4, .BurstSyn = 5,
                     .DropOnLimit = true};
  // 1500 ms becomes 1,500,000,000 ns. DropOnLimit is stored as an action: 1 for true, and 2 for
  // false, as the default-built one shows below.
  RateConfig rk = FromAPI(rate);
  EXPECT_EQ(rk.WindowNs, 1'500'000'000u);
  EXPECT_EQ(rk.Action, 1u);
  EXPECT_EQ(ToAPI(rk), rate);
  // 1,999,999 ns is just under 2 ms and the division drops the rest, so a window not written in
  // whole milliseconds does not survive a round trip.
  rk.WindowNs = 1'999'999;  // read back rounded down
  EXPECT_EQ(ToAPI(rk).WindowMs, 1u);
  rk.Action = 7;  // only 1 reads as drop
  EXPECT_FALSE(ToAPI(rk).DropOnLimit);
  EXPECT_EQ(FromAPI(RateConfigAPI{}).Action, 2u);

  GlobalConfig g{};
  g.Enabled = 5;  // any non-zero reads true
  g.Mode = 1;
  g.MaxPayloadBytes = 1400;
  GlobalConfigAPI ga = ToAPI(g);
  EXPECT_TRUE(ga.Enabled);
  EXPECT_TRUE(ga.MonitorOnly);
  EXPECT_EQ(ga.MaxPayloadBytes, 1400u);
  // Writing back normalises: the 5 that was read as true is stored as 1.
  EXPECT_EQ(FromAPI(ga).Enabled, 1u);

  // port scan: disabled writes all zero; enabled reads from MaxUniquePorts alone
  PortScanConfig zero{};
  EXPECT_EQ(bytesOf(FromAPI(PortScanConfigAPI{.Enabled = false, .WindowMs = 5, .MaxUniquePorts = 9,
                                                .DropOnDetect = true})),
            bytesOf(zero));
  // The record has no enabled flag of its own. With 0 ports it reads back as disabled even though
  // true was written, while the window of 2000 ms is kept.
  auto scan = ToAPI(FromAPI(PortScanConfigAPI{.Enabled = true, .WindowMs = 2000, .MaxUniquePorts = 0}));
  EXPECT_FALSE(scan.Enabled);
  EXPECT_EQ(scan.WindowMs, 2000u);
  EXPECT_EQ(ToAPI(zero).WindowMs, 0u);

  AnomalyConfigAPI an{.DetectXmas = true, .DetectNull = false, .DetectFinOnly = true, .DropOnDetect = false};
  EXPECT_EQ(FromAPI(an).Action, 2u);
  EXPECT_EQ(ToAPI(FromAPI(an)), an);
}

// Each word goes through all three converters, so a row also shows what the other two make of a
// word they don't know: protocol 0, direction 0 (ingress) and action 1 (drop).
TEST(PortPolicyWords, ExactLowerCaseWordsOnly) {
  struct Case {
    const char* word;
    uint8_t proto, direction;
    uint32_t action;
  } cases[] = {
      {"tcp", 6, 0, 1},     {"udp", 17, 0, 1},  {"TCP", 0, 0, 1},  {"egress", 0, 1, 1}, {"both", 0, 2, 1},
      {"inbound", 0, 0, 1}, {"allow", 0, 0, 0}, {"log", 0, 0, 2},  {"deny", 0, 0, 1},   {"Allow", 0, 0, 1},
  };
  // "Allow" with a capital is not recognised and so ends as 1, drop, whereas "allow" gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(PortProtoCode(c.word), c.proto) << c.word;
    EXPECT_EQ(PortDirectionCode(c.word), c.direction) << c.word;
    EXPECT_EQ(PortActionCode(c.word), c.action) << c.word;
  }
  EXPECT_EQ(PortProtoText(6), "tcp");
  EXPECT_EQ(PortProtoText(1), "any");
  EXPECT_EQ(PortDirectionText(2), "both");
  EXPECT_EQ(PortDirectionText(9), "ingress");
  EXPECT_EQ(PortActionText(2), "log");
  EXPECT_EQ(PortActionText(9), "drop");

  // The default policy falls the other way from a single port's action: a word other than exact
  // "deny" gives 0, allow. "DENY" and "block" therefore do not deny.
  for (const char* word : {"DENY", "block", "allow", ""}) {
    PortPolicyConfig k = FromAPI(PortPolicyConfigAPI{true, word, word});
    EXPECT_EQ(k.DefaultIngress, 0u) << word;
    EXPECT_EQ(k.DefaultEgress, 0u) << word;
  }
  PortPolicyConfig deny = FromAPI(PortPolicyConfigAPI{true, "deny", "allow"});
  EXPECT_EQ(deny.DefaultIngress, 1u);
  PortPolicyConfig odd{};
  odd.Enabled = 3;
  odd.DefaultEgress = 2;  // only 1 reads as deny
  EXPECT_EQ(ToAPI(odd), (PortPolicyConfigAPI{true, "allow", "allow"}));
}

// The documents are compared as text, so the order of the members is checked as well. A status
// that never started prints the zero time rather than leaving started_at out.
TEST(Documents, JSONMembers) {
  ebpf::Status stopped;
  stopped.XDPMode = "skb";
  stopped.PinPath = "/sys/fs/bpf/quarn";
  EXPECT_EQ(ToJSON(stopped).dump(),
            R"({"running":false,"xdp_attached":false,"tc_ingress_attached":false,"tc_egress_attached":false,)"
            R"("xdp_mode":"skb","started_at":"0001-01-01T00:00:00Z","pin_path":"/sys/fs/bpf/quarn"})");

  PortPolicyAPI p{.Port = 22, .Proto = "tcp", .Direction = "ingress", .Action = "drop"};
  EXPECT_EQ(ToJSON(p).dump(), R"({"port":22,"proto":"tcp","direction":"ingress","action":"drop"})");
  // hit_count and added_at were missing above because they were 0 and empty. Once set, they appear
  // at the end.
  p.HitCount = 3;
  p.AddedAt = "2026-12-17T01:02:03Z";
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"port":22,"proto":"tcp","direction":"ingress","action":"drop","hit_count":3,)"
            R"("added_at":"2026-12-17T01:02:03Z"})");

  PortPoliciesSnapshot empty;
  // An empty list must be [] and not null, so a reader can loop over it without a check.
  EXPECT_EQ(ToJSON(empty)["policies"].dump(), "[]");

  BandwidthEntry b{.IP = "192.0.2.2", .IngressBytes = 1};
  // Unlike the hit count, the rates are written even when they are zero.
  auto bj = ToJSON(b);
  EXPECT_EQ(bj["ingress_bps"], 0.0);
  EXPECT_EQ(bj["egress_bps"], 0.0);

  FullConfigAPI full;
  auto fj = ToJSON(full);
  std::vector<std::string> keys;
  for (auto it = fj.begin(); it != fj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"global", "rate", "anomaly", "port_scan"}));
}

TEST(Metrics, RatesBetweenPolls) {
  TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  MetricsVal first{};
  first.RxPackets = 600;
  first.TxPackets = 400;
  first.DroppedPackets = 50;
  first.RxBytes = 60'000;
  // A null previous sample means that there is nothing to compare with. The drop rate needs no
  // earlier poll: 50 dropped of 600 + 400 packets is 5 percent.
  Metrics m0 = PolledMetrics(first, t0, nullptr, {});
  EXPECT_EQ(m0.PPS, 0);  // first poll: no rate yet
  EXPECT_EQ(m0.BPS, 0);
  EXPECT_DOUBLE_EQ(m0.DropRatePct, 5);

  MetricsVal second = first;
  second.RxPackets += 1000;
  second.RxBytes += 150'000;
  // Half a second passed, so the differences double: 1000 packets give 2000 per second, and
  // 150,000 bytes give 300,000, so BPS counts bytes.
  Metrics m1 = PolledMetrics(second, t0 + std::chrono::milliseconds(500), &first, t0);
  EXPECT_DOUBLE_EQ(m1.PPS, 2000);
  EXPECT_DOUBLE_EQ(m1.BPS, 300'000);

  // Both guards against dividing by zero are tested here: equal times give no rate, and no packets
  // at all give a drop rate of 0.
  Metrics same = PolledMetrics(second, t0, &first, t0);  // no time elapsed: no rate
  EXPECT_EQ(same.PPS, 0);
  EXPECT_EQ(PolledMetrics(MetricsVal{}, t0, nullptr, {}).DropRatePct, 0);

  MetricsVal a{}, b{};
  a.EgressIPDrops = 2;
  b.EgressIPDrops = 3;
  b.RxPackets = 1;
  // The two samples have different members set, so 5 and 1 show that each counter is added to its
  // own counterpart.
  MetricsVal sum = AddCounters(a, b);
  EXPECT_EQ(sum.EgressIPDrops, 5u);
  EXPECT_EQ(sum.RxPackets, 1u);
}

// The release is the third word of the line. Two words are one too few and give an error. The last
// check reads the running system's own /proc/version.
TEST(KernelVersion, ThirdField) {
  EXPECT_EQ(*kernelVersionFrom("Linux version 6.8.0-31-generic (buildd@lcy02) (gcc 13) #31 SMP\n"),
            "6.8.0-31-generic");
  auto bad = kernelVersionFrom("Linux version");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unexpected /proc/version format");
  EXPECT_TRUE(kernelVersion());
}

}  // namespace
}  // namespace quarn::ebpf
