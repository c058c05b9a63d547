/*
 * Fixes what normalizeXSSForSemantic returns for one payload: the text after percent-decoding,
 * reference replacement, Unicode folding and trimming, the number of decoding passes, and three
 * flags for evasion traits. One table drives a single parameterized test that compares all five
 * values.
 */
#include <gtest/gtest.h>

#include "analyzers/xss/xss_analyzer.h"

namespace quarn::analyzers {
namespace {

struct NormCase {
  const char* name;
  std::string payload;
  // A std::string rather than a C string, because a decoded payload can hold a NUL byte; that case
  // gives its length explicitly.
  std::string text;
  int passes;
  // Filled by position in the table: EntitySeen, NullByteSeen, SplitSchemeSeen.
  bool entity, nul, split;
};

class NormalizeXSS : public ::testing::TestWithParam<NormCase> {};

TEST_P(NormalizeXSS, TextPassesAndFlags) {
  const auto& c = GetParam();
  auto n = normalizeXSSForSemantic(c.payload);
  EXPECT_EQ(n.Text, c.text);
  EXPECT_EQ(n.Passes, c.passes);
  EXPECT_EQ(n.EntitySeen, c.entity);
  EXPECT_EQ(n.NullByteSeen, c.nul);
  EXPECT_EQ(n.SplitSchemeSeen, c.split);
}

// Percent-decoding runs at most three times: "%25252541" goes to "%252541", "%2541" and "%41",
// then stops. A pass that meets a malformed escape is dropped whole and not counted, so "%2525zz"
// ends as "%zz" after two. References are replaced in two rounds, which resolves "&amp;#x6a;" to
// "j" but leaves "&amp;amp;#x6a;" at "&#x6a;". The flags look at the text before that replacement,
// so a tab that arrives as "&#x09;" does not set the split flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeXSS,
    ::testing::Values(
        NormCase{"empty", "", "", 0, false, false, false},
        NormCase{"one_pass", "%3Cb%3E+x", "<b> x", 1, false, false, false},
        NormCase{"two_passes", "%253Cb%253E", "<b>", 2, false, false, false},
        NormCase{"three_passes_max", "%25252541", "%41", 3, false, false, false},
        NormCase{"failed_pass_keeps_previous", "%2541%zz", "%2541%zz", 0, false, false, false},
        NormCase{"failure_after_two_passes", "%2525zz", "%zz", 2, false, false, false},
        NormCase{"hundred_percent", "100%<script>", "100%<script>", 0, false, false, false},
        NormCase{"entity_table", "java&#x73;cript&#58;", "javascript:", 0, true, false, false},
        NormCase{"upper_code_to_lower_letter", "&#x53;&#x6A;&#x4f;", "sjo", 0, true, false, false},
        // only the forms the table lists are replaced
        NormCase{"unlisted_form_kept", "&#x4F;&#X6a;", "&#x4F;&#X6a;", 0, true, false, false},
        NormCase{"double_amp", "&amp;#x6a;", "j", 0, true, false, false},
        NormCase{"triple_amp_stays", "&amp;amp;#x6a;", "&#x6a;", 0, true, false, false},
        NormCase{"unknown_reference_kept", "&#x6b;&nbsp;", "&#x6b;&nbsp;", 0, true, false, false},
        // '&' that cannot begin a listed reference, beside ones that do
        NormCase{"query_separators_kept", "a=1&b=2&lt&gt;&", "a=1&b=2<>&", 0, true, false, false},
        NormCase{"amp_before_reference", "&&#x6a;&&lt;&z", "&j&<&z", 0, true, false, false},
        NormCase{"nul_decoded", "a%00b", std::string("a\0b", 3), 1, false, true, false},
        NormCase{"nul_escape_left_undecoded", "a%00b%zz", "a%00b%zz", 0, false, true, false},
        NormCase{"split_scheme", "java\tscript:x", "java\tscript:x", 0, false, false, true},
        NormCase{"split_data", "d a t a:x", "d a t a:x", 0, false, false, true},
        NormCase{"scheme_inside_a_word", "numdata\t: number", "numdata\t: number", 0, false, false, false},
        NormCase{"scheme_after_punctuation", "x=\"java script:y", "x=\"java script:y", 0, false, false, true},
        NormCase{"compact_scheme_no_flag", "javascript:x", "javascript:x", 0, false, false, false},
        // only the leftmost match counts
        NormCase{"leftmost_only", "data:x java script:y", "data:x java script:y", 0, false, false, false},
        NormCase{"flags_before_references", "java&#x09;script:", "java\tscript:", 0, true, false, false},
        NormCase{"nfkc_and_trim", "  \xef\xbc\x9c" "script\xef\xbc\x9e  ", "<script>", 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::analyzers
