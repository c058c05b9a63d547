// Normalisation before the text signals: URL decoding passes, NFKC and lower case, comment
// removal, operator rewriting and white-space folding.
#include <gtest/gtest.h>

#include "analyzers/sql/sql_analyzer.h"

namespace quarn::analyzers {
namespace {

struct NormalizeCase {
  const char* in;
  const char* out;
  int passes;
  bool comments;
};

const NormalizeCase kNormalize[] = {
    {"", "", 0, false},
    {"SELECT  *\tFROM\n t", "select * from t", 0, false},
    {"select+1", "select 1", 1, false},
    {"a%2527", "a'", 2, false},
    {"a%25252527", "a'", 3, false},          // three passes leave "%27", rewritten to '
    {"a%2525252527", "a%2527", 3, false},   // a fourth pass is never made
    {"100% 1=1 %27", "100% 1=1 '", 0, false},  // a malformed escape stops decoding before the first pass
    {"%41%zz", "%41%zz", 0, false},
    {"a || b && c", "a or b and c", 0, false},
    {"a%2bb", "a b", 2, false},              // %2b is "+" after one pass, then a space after the second
    {"x /* c */ y", "x y", 0, true},
    {"select 1 /* open", "select 1", 0, true},
    {"select 1--abc\nfrom t", "select 1 from t", 0, true},
    {"select 1 #x\r\n2", "select 1 2", 0, true},
    {"un/**/ion", "union", 0, true},
    {"ＳＥＬＥＣＴ １", "select 1", 0, false},  // full-width forms fold under NFKC
    {"  \t ", "", 0, false},
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, Text) {
  NormalizedSQL n = normalizeSQLForSemantic(GetParam().in);
  EXPECT_EQ(n.text, GetParam().out);
  EXPECT_EQ(n.passes, GetParam().passes);
  EXPECT_EQ(n.commentsRemoved, GetParam().comments);
}

INSTANTIATE_TEST_SUITE_P(Cases, Normalize, ::testing::ValuesIn(kNormalize));

TEST(StripComments, JoinsAcrossAndFlags) {
  struct Case {
    const char* in;
    const char* out;
    bool flag;
  } cases[] = {
      {"abc", "abc", false},
      {"a/**/b", "ab", true},
      {"a/*", "a", true},
      {"a--b\nc", "a\nc", true},
      {"a#b\rc", "a\rc", true},
      {"a-b", "a-b", false},
      {"*/", "*/", false},
      {"/", "/", false},
      {"x/*a*/y/*b*/z", "xyz", true},
      {"a#b", "a", true},
      {"--", "", true},
      {"a-", "a-", false},
      {"1 -- x\n2 # y\n3", "1 \n2 \n3", true},
  };
  for (const auto& c : cases) {
    StrippedSQL s = stripSQLComments(c.in);
    EXPECT_EQ(s.text, c.out) << c.in;
    EXPECT_EQ(s.hadComment, c.flag) << c.in;
  }
}

TEST(RewriteOperators, FirstMatchLeftToRight) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a||b", "a or b"},       {"a&&b", "a and b"},   {"%2b", "+"},     {"%27", "'"},
      {"|||", " or |"},         {"%2%27", "%2'"},      {"%2B", "%2B"},   {"&&&&", " and  and "},
      {"a||", "a or "},         {"|", "|"},            {"%2", "%2"},     {"1 %27x%2b1&&y", "1 'x+1 and y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSQLOperators(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarn::analyzers
