// The strict typed decoder: member matching, null, integer strictness, wrong types.
#include <gtest/gtest.h>

#include "engine/document/document_records.h"
#include "engine/document/json_value.h"

namespace quarn::engine::json {
namespace {

// A row gives one JSON text and what decoding it must yield. The value fields are compared only
// when ok is true, so failing rows carry zeros there and are judged by error alone.
struct BlockPolicyCase {
  const char* name;
  const char* json;
  bool ok;
  bool enabled;
  int64_t afterN;
  std::vector<std::string> keyFields;
  const char* error;  // substring of the error when !ok
};

class BlockPolicyDecode : public ::testing::TestWithParam<BlockPolicyCase> {};

TEST_P(BlockPolicyDecode, DecodesAsSpecified) {
  const auto& c = GetParam();
  auto doc = Parse(c.json);
  // Every row must be well-formed JSON, because these cases are about the decoder. The fatal check
  // also protects the dereference of doc below.
  ASSERT_TRUE(doc) << doc.error().message;
  auto got = DecodeAs<BlockPolicyConfig>(*doc, "block_policy");
  // Stops here on a mismatch, since reading the value of a failed result, or the error of a good
  // one, would not be valid.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string("decoded") : got.error().message);
  if (!c.ok) {
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    return;
  }
  EXPECT_EQ(got->Enabled, c.enabled);
  EXPECT_EQ(got->BlockAfterNBlocks, c.afterN);
  EXPECT_EQ(got->KeyFields, c.keyFields);
}

// Members are applied in document order and names differing only in case reach the same field, so
// the later value stands: enabled true followed by ENABLED false ends as false. A null leaves an
// earlier number alone (4 stays 4) but empties a list. Integers are judged by their spelling, so
// 2.0 and 1e2 fail although they are whole, and 9223372036854775807 fits while one more is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPolicyDecode,
    ::testing::Values(
        BlockPolicyCase{"exact", R"({"enabled":true,"block_after_n_blocks":7})", true, true, 7, {}, ""},
        BlockPolicyCase{"upper_case_member", R"({"ENABLED":true,"Block_After_N_Blocks":3})", true, true, 3, {}, ""},
        BlockPolicyCase{"exact_beats_fold_in_order", R"({"Enabled":false,"enabled":true})", true, true, 0, {}, ""},
        BlockPolicyCase{"later_fold_overwrites", R"({"enabled":true,"ENABLED":false})", true, false, 0, {}, ""},
        BlockPolicyCase{"duplicate_last_wins", R"({"block_after_n_blocks":1,"block_after_n_blocks":9})", true, false,
                        9, {}, ""},
        BlockPolicyCase{"null_leaves_zero", R"({"enabled":null,"block_after_n_blocks":null})", true, false, 0, {}, ""},
        BlockPolicyCase{"null_keeps_earlier_value", R"({"block_after_n_blocks":4,"block_after_n_blocks":null})", true,
                        false, 4, {}, ""},
        BlockPolicyCase{"null_empties_list", R"({"key_fields":["host"],"key_fields":null})", true, false, 0, {}, ""},
        BlockPolicyCase{"unknown_members_ignored", R"({"whatever":[1,{"a":2}],"enabled":true})", true, true, 0, {},
                        ""},
        BlockPolicyCase{"list", R"({"key_fields":["remote_addr","header:X"]})", true, false, 0,
                        {"remote_addr", "header:X"}, ""},
        BlockPolicyCase{"fraction_for_integer", R"({"block_after_n_blocks":2.5})", false, false, 0, {},
                        "block_policy.block_after_n_blocks: cannot use number 2.5 as an integer"},
        BlockPolicyCase{"whole_fraction_for_integer", R"({"block_after_n_blocks":2.0})", false, false, 0, {},
                        "number 2.0"},
        BlockPolicyCase{"exponent_for_integer", R"({"block_after_n_blocks":1e2})", false, false, 0, {}, "1e2"},
        BlockPolicyCase{"beyond_int64", R"({"block_after_n_blocks":9223372036854775808})", false, false, 0, {},
                        "9223372036854775808"},
        BlockPolicyCase{"int64_max_fits", R"({"block_after_n_blocks":9223372036854775807})", true, false,
                        INT64_MAX, {}, ""},
        BlockPolicyCase{"string_for_integer", R"({"block_after_n_blocks":"5"})", false, false, 0, {},
                        "cannot use string as an integer"},
        BlockPolicyCase{"number_for_bool", R"({"enabled":1})", false, false, 0, {}, "as a boolean"},
        BlockPolicyCase{"number_in_string_list", R"({"key_fields":["a",3]})", false, false, 0, {},
                        "block_policy.key_fields[1]"},
        BlockPolicyCase{"array_for_record", R"([])", false, false, 0, {}, "cannot use array as an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Case folding covers member names but not map keys: Method_Threshold finds its field, while POST
// and post stay two entries. BLOCK sits inside a map value, where names are members again, so it
// folds too.
TEST(TypedDecoder, MapKeysAreExactAndFloatsTakeAnyNumber) {
  auto doc = Parse(R"({"method_risk":{"POST":2,"post":1.5},"Method_Threshold":{"GET":{"BLOCK":5}}})");
  ASSERT_TRUE(doc);
  auto p = DecodeAs<SemanticPolicyJSON>(*doc);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->MethodRisk.size(), 2u);
  // The text holds the integer 2, which a floating-point field accepts.
  EXPECT_EQ(p->MethodRisk.at("POST"), 2.0);
  EXPECT_EQ(p->MethodRisk.at("post"), 1.5);
  ASSERT_EQ(p->MethodThreshold.count("GET"), 1u);
  EXPECT_EQ(p->MethodThreshold.at("GET").Block, 5.0);
  EXPECT_EQ(p->MethodThreshold.at("GET").Soft, 0.0);
}

TEST(TypedDecoder, OptionalIntegerTellsAbsentFromZero) {
  auto doc = Parse(R"({"log_threshold":0})");
  ASSERT_TRUE(doc);
  auto o = DecodeAs<PathRuleOverride>(*doc);
  ASSERT_TRUE(o);
  // An absent member leaves the optional empty, so a rule that sets a threshold to 0 can be told
  // from one that says nothing.
  EXPECT_FALSE(o->BlockThreshold.has_value());
  ASSERT_TRUE(o->LogThreshold.has_value());
  EXPECT_EQ(*o->LogThreshold, 0);
}

// A failure neither rolls back nor ends the map. XSS fails as a whole and keeps a default entry,
// yet SQLi after it is still decoded, and its base_score of 10 survives the bad confidence.
TEST(TypedDecoder, MapMemberThatFailsStillGetsAnEntry) {
  auto doc = Parse(R"({"XSS":5,"SQLi":{"base_score":10,"confidence":"x"}})");
  ASSERT_TRUE(doc);
  DecodeContext ctx;
  CategoryConfig out;
  // Decode is called directly because the partly filled output has to be inspected after the
  // failure.
  Decode(*doc, out, ctx, "");
  EXPECT_TRUE(ctx.Failed());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("XSS").BaseScore, 0);
  EXPECT_EQ(out.at("SQLi").BaseScore, 10);
}

// Members are kept as a list, with repeats and spellings intact; the decoder's rule that the later
// value wins depends on this order.
TEST(JsonReader, KeepsDuplicatesInOrderAndRejectsBrokenText) {
  auto doc = Parse(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[2].key, "a");
  EXPECT_EQ(doc->members[2].value.integer, 3);
  // In turn: empty input, an unclosed object, a missing value, a trailing comma, text after a
  // complete value and a cut-off literal.
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "{} x", "nul"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::engine::json
