// Address expansion (checked against prips) and the desired-state document's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "agent/hostagent/desired_state.h"
#include "ebpf/trace_manager.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

// Tests how address texts are expanded and how the desired-state JSON is decoded and applied to
// trace policies. IPv4 expansion is compared with the output of the external prips tool, while
// forms outside that comparison have their results written out. Decoding is checked for the
// difference between a missing, null and empty list, and for wrong shapes that must fail the
// document. The last two tests pass whole bundles to a trace manager with a null firewall and
// compare its policies or configuration before and after.
std::vector<std::string> prips(const std::string& args) {
  auto r = quarn::testing::RunCommand("prips " + args);
  std::vector<std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ExpandIPStr, AgreesWithPrips) {
  // Checked before the table because the expected lists come from running prips.
  QUARN_REQUIRE_PEER(quarn::testing::RunCommand("command -v prips >/dev/null").status == 0, "prips (Debian prips)");
  struct Case {
    std::string text, pripsArgs;
  } cases[] = {
      {"10.0.0.0/30", "10.0.0.0/30"},
      {" 192.0.2.0/24 ", "192.0.2.0/24"},
      {"10.0.0.5 - 10.0.0.7", "10.0.0.5 10.0.0.7"},
      {"10.0.0.5-10.0.0.5", "10.0.0.5 10.0.0.5"},
      {"10.0.0.0/8", "10.0.0.0/16"},            // a larger block gives its first 65,536
      {"10.1.2.3/16", "10.1.0.0/16"},           // from the network address
      {"10.0.0.0-10.1.0.255", "10.0.0.0 10.0.255.255"},
      {"255.255.255.254-255.255.255.255", "255.255.255.254 255.255.255.255"},
      {"198.51.100.7/32", "198.51.100.7/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandIPStr(c.text), prips(c.pripsArgs));
  }
}

// A default route stays one entry instead of being expanded. Text that is neither block nor range
// comes back trimmed but unvalidated, whereas a bad prefix, a reversed range or a range with an
// IPv6 end gives an empty list.
TEST(ExpandIPStr, SpecialForms) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {" ::/0 ", {"::/0"}},
      {"10.0.0.7-10.0.0.5", {}},
      {"10.0.0.1-2001:db8::1", {}},
      {"2001:db8::1-2001:db8::2", {}},
      {"10.0.0.0/33", {}},
      {"not-an/address", {}},
      {" 198.51.100.7 ", {"198.51.100.7"}},
      {"not an address", {"not an address"}},
      {"2001:db8::/127", {"2001:db8::", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandIPStr(c.text), c.want);
  }
  // A /120 leaves 8 host bits, so 256 addresses, from :: to ::ff.
  auto v6 = expandIPStr("2001:db8::/120");
  ASSERT_EQ(v6.size(), 256u);
  EXPECT_EQ(v6.front(), "2001:db8::");
  EXPECT_EQ(v6.back(), "2001:db8::ff");
  auto big6 = expandIPStr("2001:db8::/64");
  // Stops the test on a wrong size, because back() on an empty vector is undefined.
  ASSERT_EQ(big6.size(), maxExpandedAddresses);
  // The cut keeps the lowest addresses: counting from ::0, the 65,536th is ::ffff.
  EXPECT_EQ(big6.back(), "2001:db8::ffff");
}

TEST(DesiredStateDocument, AbsentNullAndEmptyLists) {
  auto s = DecodeDesiredState(R"({"blocklist": [], "allowlist": null,
      "egress_blocklist": [{"ip": "198.51.100.1", "expires_at": "2030-01-02T03:04:05Z"}, {"ip": "198.51.100.2"}],
      "geo_blocked": [{"code": "RU", "blocked": true}, {"code": "CN", "blocked": false}],
      "port_policies": [{"port": 22, "proto": "tcp", "direction": "ingress", "action": "drop"}],
      "port_policy_config": {"enabled": true, "default_ingress": "deny", "default_egress": "allow"},
      "config": {"global": {"enabled": true, "enable_geoblock": true}},
      "trace_config": {"enabled": true, "min_severity": "high"}, "other": 1})");
  ASSERT_TRUE(s) << s.error().message;
  // An empty list decodes to a set optional holding no items, while null leaves the optional
  // unset. Reconciling depends on this: the first clears, the second keeps.
  ASSERT_TRUE(s->Blocklist);
  EXPECT_TRUE(s->Blocklist->empty());
  EXPECT_FALSE(s->Allowlist);
  ASSERT_TRUE(s->EgressBlocklist);
  ASSERT_EQ(s->EgressBlocklist->size(), 2u);
  // 2030-01-02 00:00:00 UTC is 1893542400, and 03:04:05 adds 11045 seconds.
  EXPECT_EQ((*s->EgressBlocklist)[0].ExpiresAt, TimePoint(std::chrono::seconds(1893553445)));
  EXPECT_FALSE((*s->EgressBlocklist)[1].ExpiresAt);
  ASSERT_TRUE(s->GeoBlocked);
  // Both countries survive decoding, including the one with blocked false; the flag is not used as
  // a filter here.
  EXPECT_EQ(s->GeoBlocked->size(), 2u);
  ASSERT_TRUE(s->PortPolicies);
  EXPECT_EQ((*s->PortPolicies)[0].Port, 22);
  EXPECT_TRUE(s->PortPolicyConfig && s->PortPolicyConfig->Enabled);
  EXPECT_TRUE(s->Config && s->Config->Global.EnableGeoblock);
  EXPECT_TRUE(s->TraceConfig && s->TraceConfig->Enabled);
}

// One badly typed field fails the whole document, not just its entry. An offset is converted to
// UTC: 03:04:05+02:00 is 01:04:05Z, 7200 seconds below the Z case.
TEST(DesiredStateDocument, ExpiryTimesAndBadShapes) {
  struct Case {
    std::string doc;
    bool ok;
    std::optional<int64_t> unix;
  } cases[] = {
      {R"({"blocklist":[{"ip":"x","expires_at":"2030-01-02T03:04:05+02:00"}]})", true, 1893546245},
      {R"({"blocklist":[{"ip":"x","expires_at":"2030-01-02T03:04:05.5Z"}]})", true, 1893553445},
      {R"({"blocklist":[{"ip":"x","expires_at":"2030-01-02 03:04:05"}]})", false, std::nullopt},
      {R"({"blocklist":[{"ip":7}]})", false, std::nullopt},
      {R"({"blocklist":{"ip":"x"}})", false, std::nullopt},
      {R"({"config":{"global":{"enabled":"yes"}}})", false, std::nullopt},
      {R"({"port_policies":[{"port":"ssh"}]})", false, std::nullopt},
      {R"([1,2])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto s = DecodeDesiredState(c.doc);
    ASSERT_EQ(s.has_value(), c.ok);
    // Failing cases carry no time, so the result is dereferenced only after a successful decode.
    if (c.unix) {
      auto t = (*s->Blocklist)[0].ExpiresAt;
      ASSERT_TRUE(t);
      // Compared in whole seconds, so the .5Z case matches 1893553445 and its fraction is not
      // checked.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.unix);
    }
  }
}

// The list replaces the policies with new local ids; an explicit empty list clears them (the
// server sends one after the last deletion); a missing, null or undecodable list keeps them.
TEST(TracePolicies, ListReplacesAndEmptyListClears) {
  ebpf::TraceManager trace{ebpf::TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {}};
  ebpf::EnforcementPolicy old;
  old.Name = "old";
  old.Action = "alert";
  ASSERT_TRUE(trace.AddPolicy(old));
  reconcileTargets t{nullptr, &trace, nullptr};
  // Sorted so that the comparisons don't depend on the order in which ListPolicies returns
  // entries.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : trace.ListPolicies()) out.push_back(p.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  applyEBPFBundle(t, R"({"trace_policies": [{"id": 41, "name": "shells", "action": "alert", "enabled": true},
                                            {"id": 42, "name": "miners", "action": "kill", "enabled": true}]})");
  EXPECT_EQ(names(), (std::vector<std::string>{"miners", "shells"}));
  // The id 41 sent in the bundle must not be taken over as the local id.
  for (const auto& p : trace.ListPolicies()) EXPECT_NE(p.ID, 41u);

  struct Case {
    std::string bundle;
    std::vector<std::string> want;
  } keep[] = {
      {R"({"apps": [], "rules_json": "{}"})", {"miners", "shells"}},
      {R"({"trace_policies": null})", {"miners", "shells"}},
      {R"({"trace_policies": [{"name": 7}]})", {"miners", "shells"}},
      {R"(not json)", {"miners", "shells"}},
      {R"({"trace_policies": []})", {}},
  };
  // The cases share one trace manager and run in order. The clearing case has to stay last, since
  // those before it expect both policies to be still present.
  for (const auto& c : keep) {
    SCOPED_TRACE(c.bundle);
    EXPECT_FALSE(applyEBPFBundle(t, c.bundle));  // nothing to report without an ebpf_state
    EXPECT_EQ(names(), c.want);
  }
}

// Without a firewall the desired state is ignored whole, its trace configuration included.
TEST(DesiredState, NothingWithoutAFirewall) {
  ebpf::TraceManager trace{ebpf::TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {}};
  auto before = trace.GetConfig();
  auto report = applyEBPFBundle({nullptr, &trace, nullptr},
                                R"({"ebpf_state": {"trace_config": {"enabled": true, "min_severity": "critical"}}})");
  // A report is still returned for an ebpf_state without a firewall, with nothing listed as cut.
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Cut.empty());
  auto after = trace.GetConfig();
  // The configuration is optional, so presence is compared first and the values only when both
  // exist.
  ASSERT_EQ(before.has_value(), after.has_value());
  if (before) {
    EXPECT_EQ(*before, *after);
  }
}

}  // namespace
}  // namespace quarn::agent
