/*
 * Checks the conversion of semantic policies from their document form into the form the analyzers
 * use. The converters share one signature, so the same tests run over each of them through a
 * function pointer. A last test hands a converted policy to the shared threshold resolution to
 * show that the values take effect there.
 */
#include <gtest/gtest.h>

#include "engine/rules/policy_conversion.h"

namespace quarn::engine {
namespace {

using Converter = std::optional<analyzers::SemanticPolicy> (*)(const std::optional<SemanticPolicyJSON>&);

// The pointer type fixes the exact signature, so a converter with other parameters can't be added
// as a row.
struct ConverterCase {
  const char* name;
  Converter convert;
};

class PolicyConversion : public ::testing::TestWithParam<ConverterCase> {};

// A missing policy must stay missing and not become one whose thresholds are all zero.
TEST_P(PolicyConversion, NoneGivesNone) { EXPECT_FALSE(GetParam().convert(std::nullopt).has_value()); }

TEST_P(PolicyConversion, OnlyBlockThreshold) {
  SemanticPolicyJSON p;
  p.BlockThreshold = 4.0;
  auto out = GetParam().convert(p);
  ASSERT_TRUE(out.has_value());
  EXPECT_DOUBLE_EQ(out->BlockThreshold, 4.0);
  // The converter fills in no default: a soft threshold that was not set arrives as 0.
  EXPECT_DOUBLE_EQ(out->SoftThreshold, 0);
  EXPECT_TRUE(out->MethodThreshold.empty());
  EXPECT_TRUE(out->RouteThreshold.empty());
  EXPECT_TRUE(out->MethodRisk.empty());
}

TEST_P(PolicyConversion, MapsAreCarriedOver) {
  SemanticPolicyJSON p;
  p.BlockThreshold = 3.2;
  p.SoftThreshold = 1.6;
  // The soft value of 0 must arrive as 0 and not be replaced by the policy's own 1.6.
  p.MethodThreshold["POST"] = SemanticThresholdJSON{5, 0};
  p.MethodThreshold["get"] = SemanticThresholdJSON{2.5, 1.25};
  p.RouteThreshold["/api/"] = SemanticThresholdJSON{6, 3};
  p.MethodRisk["PUT"] = 1.5;
  auto out = GetParam().convert(p);
  ASSERT_TRUE(out.has_value());
  EXPECT_DOUBLE_EQ(out->SoftThreshold, 1.6);
  ASSERT_EQ(out->MethodThreshold.size(), 2u);
  EXPECT_DOUBLE_EQ(out->MethodThreshold.at("POST").Block, 5);
  EXPECT_DOUBLE_EQ(out->MethodThreshold.at("POST").Soft, 0);
  // Keys are taken as written; the analyzers decide how to compare them.
  EXPECT_DOUBLE_EQ(out->MethodThreshold.at("get").Soft, 1.25);
  ASSERT_EQ(out->RouteThreshold.size(), 1u);
  EXPECT_DOUBLE_EQ(out->RouteThreshold.at("/api/").Block, 6);
  EXPECT_DOUBLE_EQ(out->MethodRisk.at("PUT"), 1.5);
}

// A new converter is covered by these tests only once it has a row here.
INSTANTIATE_TEST_SUITE_P(All, PolicyConversion,
                         ::testing::Values(ConverterCase{"SQL", &ToSQLPolicy}, ConverterCase{"XSS", &ToXSSPolicy},
                                           ConverterCase{"CMD", &ToCMDPolicy}, ConverterCase{"LFI", &ToLFIPolicy},
                                           ConverterCase{"SSRF", &ToSSRFPolicy}, ConverterCase{"PHP", &ToPHPPolicy},
                                           ConverterCase{"Python", &ToPythonPolicy},
                                           ConverterCase{"Java", &ToJavaPolicy}),
                         [](const auto& info) { return std::string(info.param.name); });

// The converted policy drives the shared threshold resolution as the document meant it.
TEST(PolicyConversionResolution, MethodThresholdApplies) {
  SemanticPolicyJSON p;
  p.BlockThreshold = 4.0;
  p.SoftThreshold = 2.5;
  p.MethodThreshold["POST"] = SemanticThresholdJSON{5, 0};
  auto out = ToSQLPolicy(p);
  ASSERT_TRUE(out.has_value());
  // POST has its own entry, so its block value of 5 replaces the general 4.0. GET has none and
  // gets 4.0 and 2.5.
  auto r = analyzers::ResolveThresholds(*out, "POST", "/", analyzers::SchemeDefaults{4.0, 2.5});
  EXPECT_DOUBLE_EQ(r.Block, 5);
  auto g = analyzers::ResolveThresholds(*out, "GET", "/", analyzers::SchemeDefaults{4.0, 2.5});
  EXPECT_DOUBLE_EQ(g.Block, 4.0);
  EXPECT_DOUBLE_EQ(g.Soft, 2.5);
}

}  // namespace
}  // namespace quarn::engine
