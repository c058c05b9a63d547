// The desired-state document: its encoded form (key order, null versus empty lists), reading
// stored text back, pruning expired entries and the IP entry check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hostagent/desired_state.h"
#include "api/desired_state.h"

namespace quarn::api {
namespace {

using namespace std::chrono;

// The tests pin down the text in which the server stores a host's desired state, and check that
// the server's own decoder and the host agent's both read it back. Much of the care goes into
// absence: a list that was never written is null, an emptied one is [], and an unset object has no
// key. The remaining tests cover damaged text, the pruning of expired entries and the check on IP
// entries typed as text. Times are built by `at` from nanoseconds since the Unix epoch, so that
// fractions and boundaries can be stated exactly.
TimePoint at(int64_t unixNanos) { return TimePoint(duration_cast<TimePoint::duration>(nanoseconds(unixNanos))); }

TEST(DesiredStateDocument, NeverWrittenListsAreNullAndObjectsLeftOut) {
  EXPECT_EQ(EncodeDesiredState({}),
            R"({"blocklist":null,"allowlist":null,"geo_blocked":null,"port_policies":null,"egress_blocklist":null})");
  // emplace() makes a list that is present but empty, which has to stay distinct from one never
  // set.
  ebpfDesiredState emptied;
  emptied.Blocklist.emplace();
  emptied.EgressBlocklist.emplace();
  EXPECT_EQ(EncodeDesiredState(emptied),
            R"({"blocklist":[],"allowlist":null,"geo_blocked":null,"port_policies":null,"egress_blocklist":[]})");
}

TEST(DesiredStateDocument, EveryKeyInItsOrderAndBackAgain) {
  ebpfDesiredState s;
  s.Config.emplace();
  s.Config->Global.EnableGeoblock = true;
  s.Config->Rate.WindowMs = 1000;
  // The added time keeps its nine fractional digits, while the expiry, a whole second, is written
  // without a fraction.
  s.Blocklist = {{"10.0.0.1", at(1'700'000'000'123'456'789), at(1'700'000'060'000'000'000), 3}};
  // An entry without an expiry has no expires_at key at all, rather than a null one.
  s.Allowlist = {{"192.168.0.0/16", at(1'700'000'000'000'000'000), std::nullopt, 0}};
  s.GeoBlocked = {{"cn", true}, {"RU", false}};
  // The zero and the two empty strings at the end are left out of the encoded policy.
  s.PortPolicies = {{22, "tcp", "ingress", "drop", 5000, 0, "", ""}};
  s.PortPolicyConfig = ebpf::PortPolicyConfigAPI{true, "deny", "allow"};
  // Encoding does not check addresses, so any text passes through.
  s.EgressBlocklist = {{"anything goes", at(0), std::nullopt, 0}};
  s.TraceConfig.emplace();
  s.TraceConfig->Config.Enabled = true;
  s.TraceConfig->Config.MinSeverity = "high";
  s.TraceConfig->Config.EventTypes = {"exec"};
  // The flag marks the list as written. The filtered PIDs have no such flag here and therefore
  // encode as null, not [].
  s.TraceConfig->EventTypesSet = true;

  std::string text = EncodeDesiredState(s);
  // ordered_json keeps the keys in document order; the plain json type sorts them and would hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "blocklist", "allowlist", "geo_blocked", "port_policies",
                                            "port_policy_config", "egress_blocklist", "trace_config"}));
  EXPECT_EQ(j["blocklist"][0].dump(),
            R"({"ip":"10.0.0.1","added_at":"2023-11-14T22:13:20.123456789Z","expires_at":"2023-11-14T22:14:20Z","hit_count":3})");
  EXPECT_EQ(j["allowlist"][0].dump(), R"({"ip":"192.168.0.0/16","added_at":"2023-11-14T22:13:20Z","hit_count":0})");
  EXPECT_EQ(j["port_policies"][0].dump(), R"({"port":22,"proto":"tcp","direction":"ingress","action":"drop","ttl_ms":5000})");
  EXPECT_EQ(j["trace_config"].dump(),
            R"({"enabled":true,"event_types":["exec"],"min_severity":"high","filter_self":false,"filtered_pids":null})");

  // what is read back encodes to the same bytes, nanoseconds included
  EXPECT_EQ(EncodeDesiredState(DecodeDesiredState(text)), text);
}

// Server and agent each have their own decoder, so a change of the format on one side has to show
// up here.
TEST(DesiredStateDocument, TheHostAgentReadsWhatTheServerStores) {
  ebpfDesiredState s;
  s.Config.emplace();
  s.Config->Global.EnableGeoblock = true;
  // The expiry lies one nanosecond past a whole second, so any rounding on the way breaks the
  // comparison below.
  s.Blocklist = {{"10.0.0.1", at(1'700'000'000'123'456'789), at(1'700'000'060'000'000'001), 3},
                 {"10.0.1.0/24", at(1'700'000'000'000'000'000), std::nullopt, 0}};
  s.Allowlist.emplace();
  s.GeoBlocked = {{"CN", true}, {"RU", false}};
  // The 7 stands where the previous test had a zero that was left out; here it must reach the
  // agent.
  s.PortPolicies = {{22, "tcp", "ingress", "drop", 5000, 7, "", ""}};
  s.PortPolicyConfig = ebpf::PortPolicyConfigAPI{true, "deny", "allow"};
  s.TraceConfig.emplace();
  s.TraceConfig->Config.MinSeverity = "high";
  s.TraceConfig->Config.FilteredPIDs = {1, 2};
  s.TraceConfig->FilteredPIDsSet = true;

  auto read = agent::DecodeDesiredState(EncodeDesiredState(s));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Config, s.Config);
  ASSERT_TRUE(read->Blocklist);
  ASSERT_EQ(read->Blocklist->size(), 2u);
  EXPECT_EQ(read->Blocklist->at(0).IP, "10.0.0.1");
  EXPECT_EQ(read->Blocklist->at(0).ExpiresAt, s.Blocklist->at(0).ExpiresAt);
  EXPECT_FALSE(read->Blocklist->at(1).ExpiresAt);
  ASSERT_TRUE(read->Allowlist);  // an empty list clears the agent's
  EXPECT_TRUE(read->Allowlist->empty());
  EXPECT_FALSE(read->EgressBlocklist);  // a null one leaves them
  ASSERT_TRUE(read->GeoBlocked);
  EXPECT_EQ(read->GeoBlocked->size(), 2u);
  EXPECT_EQ(read->PortPolicies, s.PortPolicies);
  EXPECT_EQ(read->PortPolicyConfig, s.PortPolicyConfig);
  ASSERT_TRUE(read->TraceConfig);
  EXPECT_EQ(read->TraceConfig->MinSeverity, "high");
  EXPECT_EQ(read->TraceConfig->FilteredPIDs, (std::vector<uint32_t>{1, 2}));

  // A state with nothing set has null lists and no objects, which the agent must read as every
  // section unset.
  auto empty = agent::DecodeDesiredState(EncodeDesiredState({}));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(empty->Config || empty->Blocklist || empty->Allowlist || empty->GeoBlocked || empty->PortPolicies ||
               empty->PortPolicyConfig || empty->EgressBlocklist || empty->TraceConfig);
}

// One bad part discards the whole document. In the case with "enabled":"yes" the valid empty
// blocklist is lost too and encodes as null again, and port 70000 fails because it exceeds 65535.
TEST(DesiredStateDocument, TextThatIsNotTheDocumentReadsAsEmpty) {
  const std::string empty = EncodeDesiredState({});
  for (std::string bad : {"", "{}", "[]", "null", "{not json", R"({"blocklist":{}})",
                          R"({"blocklist":[{"ip":"1.2.3.4","added_at":"yesterday"}]})",
                          R"({"blocklist":[{"ip":"1.2.3.4","hit_count":-1}]})", R"({"config":[]})",
                          R"({"config":{"global":{"enabled":"yes"}},"blocklist":[]})",
                          R"({"port_policies":[{"port":70000}]})", R"({"trace_config":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(EncodeDesiredState(DecodeDesiredState(bad)), empty);
  }
  // keys the server does not know are dropped, known ones kept
  auto s = DecodeDesiredState(R"({"future":1,"allowlist":[{"ip":"::1","added_at":"2024-01-01T01:00:00+01:00"}]})");
  ASSERT_TRUE(s.Allowlist);
  // One o'clock at +01:00 is midnight UTC on 1 January 2024, so the offset has to be applied.
  EXPECT_EQ(s.Allowlist->at(0).AddedAt, at(1'704'067'200'000'000'000));
}

TEST(DesiredStateDocument, PruningKeepsOnlyWhatExpiresStrictlyLater) {
  TimePoint now = at(1'000'000'000'000'000'000);
  std::vector<ebpf::BlocklistEntry> list = {
      {"a", now, std::nullopt, 1},
      {"b", now, now, 2},
      {"c", now, now + nanoseconds(1), 3},
      {"d", now, now - seconds(1), 4},
  };
  // "a" never expires and "c" has one nanosecond left, so both stay. "b" expires exactly now and
  // is dropped along with "d".
  auto kept = prunedBlocklist(list, now);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].IP, "a");
  EXPECT_EQ(kept[1].IP, "c");
  EXPECT_EQ(kept[1].HitCount, 3u);
  // A list that was never written prunes to an empty one.
  EXPECT_TRUE(prunedAllowlist(std::nullopt, now).empty());
  // Seen from five seconds earlier, even "d" has four seconds to live, so all four entries stay.
  EXPECT_EQ(prunedEgressBlocklist(list, now - seconds(5)).size(), 4u);
}

TEST(ValidateIPEntry, AddressesBlocksAndRanges) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", ""},
      {"  10.0.0.1\t", ""},
      {"2001:db8::1", ""},
      {"10.0.0.1/8", ""},  // host bits may be set
      {"10.0.0.0/32", ""},
      {"2001:db8::/128", ""},
      {"10.0.0.9 - 10.0.0.1", ""},  // falling order is accepted
      {"10.0.0.1-2001:db8::1", ""},  // so are mixed families
      {"10.0.0.1-", "invalid IP range: 10.0.0.1-"},
      {"-10.0.0.1", "invalid IP range: -10.0.0.1"},
      {"10.0.0.1-10.0.0.2-10.0.0.3", "invalid IP range: 10.0.0.1-10.0.0.2-10.0.0.3"},
      {"10.0.0.0/33", "invalid CIDR: 10.0.0.0/33"},
      {"2001:db8::/129", "invalid CIDR: 2001:db8::/129"},
      {"10.0.0.0/", "invalid CIDR: 10.0.0.0/"},
      {"10.0.0.0/x", "invalid CIDR: 10.0.0.0/x"},
      {"host/24", "invalid CIDR: host/24"},
      {" 300.1.1.1 ", "invalid IP address: 300.1.1.1"},
      {"010.0.0.1", "invalid IP address: 010.0.0.1"},
      {"example.com", "invalid IP address: example.com"},
      {"", "invalid IP address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = validateIPEntry(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      // An ASSERT ends the whole test here, since an accepted entry has no error to read.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace quarn::api
