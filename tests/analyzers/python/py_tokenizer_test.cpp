/*
 * Fixes the exact token stream for small Python fragments, then tests the pieces around it. Table
 * rows compare both type and value of each token, so a change in where a literal or number ends
 * shows up at once. Separate tests cover the token limit, the recognition of string prefixes, how
 * far the position moves past a literal, and the merging of names split by blanks. Merging relies
 * on the newline tokens produced earlier, since they keep names on different lines apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/python/py_tokenizer.h"

namespace quarn::analyzers {
namespace {

using Toks = std::vector<pyToken>;

// The value of a string token is its content without prefix and quotes, with backslashes kept, so
// "rb'x'" is wanted as plain x. Comparing the vectors needs an equality operator on pyToken.
struct TokCase {
  const char* name;
  std::string input;
  Toks want;
};

class TokenizePython : public ::testing::TestWithParam<TokCase> {};

TEST_P(TokenizePython, Tokens) {
  const auto& c = GetParam();
  EXPECT_EQ(tokenizePython(c.input), c.want) << c.name;
}

// Numbers end at the first byte that does not fit: "1e-5" splits at the sign into three tokens,
// and "0b102" gives 0b10 and then 2. An unknown prefix such as ub becomes a name followed by a
// string. A string open at the end of a line stops before the line feed, so in "'ab\ncd'" the last
// quote starts a new, empty literal. Bytes from 0x80 up are taken one at a time and stored as the
// UTF-8 form of that code point, so C3 A9 becomes two tokens, C3 83 and C2 A9.
const TokCase kTokCases[] = {
    {"empty", "", {}},
    {"blank", " \t\r ", {}},
    {"call", "eval(x)", {{pyTokIdent, "eval"}, {pyTokLParen, "("}, {pyTokIdent, "x"}, {pyTokRParen, ")"}}},
    {"number_full", "1_000.5e3j", {{pyTokNumber, "1_000.5e3j"}}},
    {"exponent_sign", "1e-5", {{pyTokNumber, "1e"}, {pyTokOther, "-"}, {pyTokNumber, "5"}}},
    {"hex_then_ident", "0x1Fj", {{pyTokNumber, "0x1F"}, {pyTokIdent, "j"}}},
    {"hex_prefix_alone", "0x", {{pyTokNumber, "0x"}}},
    {"octal_binary", "0o17 0b102", {{pyTokNumber, "0o17"}, {pyTokNumber, "0b10"}, {pyTokNumber, "2"}}},
    {"lone_zero", "0", {{pyTokNumber, "0"}}},
    {"rb_string", "rb'x'", {{pyTokString, "x"}}},
    {"Fr_fstring", "Fr'x'", {{pyTokFString, "x"}}},
    {"ub_is_ident", "ub'x'", {{pyTokIdent, "ub"}, {pyTokString, "x"}}},
    {"rr_is_ident", "rr'x'", {{pyTokIdent, "rr"}, {pyTokString, "x"}}},
    {"u_prefix", "u\"x\"", {{pyTokString, "x"}}},
    {"escape_kept", R"('a\'b')", {{pyTokString, R"(a\'b)"}}},
    {"unterminated_line",
     "'ab\ncd'",
     {{pyTokString, "ab"}, {pyTokNewline, "\n"}, {pyTokIdent, "cd"}, {pyTokString, ""}}},
    {"triple", "'''a'b''' x", {{pyTokString, "a'b"}, {pyTokIdent, "x"}}},
    {"triple_escaped_close", R"("""a\"""b""")", {{pyTokString, R"(a\"""b)"}}},
    {"triple_open", "f\"\"\"abc\ndef", {{pyTokFString, "abc\ndef"}}},
    {"comment", "a # eval(x)\nb", {{pyTokIdent, "a"}, {pyTokNewline, "\n"}, {pyTokIdent, "b"}}},
    {"two_char_ops",
     "a**b->c:=d==e!=f<=g>=h<<i>>j//k/=l+=m-=n*=o",
     {{pyTokIdent, "a"}, {pyTokPower, "**"},   {pyTokIdent, "b"},    {pyTokArrow, "->"},   {pyTokIdent, "c"},
      {pyTokWalrus, ":="}, {pyTokIdent, "d"},  {pyTokOperator, "=="}, {pyTokIdent, "e"},   {pyTokOperator, "!="},
      {pyTokIdent, "f"},  {pyTokOperator, "<="}, {pyTokIdent, "g"},  {pyTokOperator, ">="}, {pyTokIdent, "h"},
      {pyTokOperator, "<<"}, {pyTokIdent, "i"}, {pyTokOperator, ">>"}, {pyTokIdent, "j"},   {pyTokOperator, "//"},
      {pyTokIdent, "k"},  {pyTokOperator, "/="}, {pyTokIdent, "l"},  {pyTokOperator, "+="}, {pyTokIdent, "m"},
      {pyTokOperator, "-="}, {pyTokIdent, "n"}, {pyTokOperator, "*="}, {pyTokIdent, "o"}}},
    {"single_chars",
     "()[]{}:;,.=+*%@",
     {{pyTokLParen, "("},
      {pyTokRParen, ")"},
      {pyTokLBracket, "["},
      {pyTokRBracket, "]"},
      {pyTokLBrace, "{"},
      {pyTokRBrace, "}"},
      {pyTokColon, ":"},
      {pyTokSemicolon, ";"},
      {pyTokComma, ","},
      {pyTokDot, "."},
      {pyTokOperator, "="},
      {pyTokPlus, "+"},
      {pyTokStar, "*"},
      {pyTokPercent, "%"},
      {pyTokAt, "@"}}},
    {"other_bytes",
     std::string("-/!$\x0c\x80", 6),
     {{pyTokOther, "-"}, {pyTokOther, "/"}, {pyTokOther, "!"}, {pyTokOther, "$"}, {pyTokOther, "\x0c"},
      {pyTokOther, "\xc2\x80"}}},
    {"utf8_bytes_one_each", "\xc3\xa9", {{pyTokOther, "\xc3\x83"}, {pyTokOther, "\xc2\xa9"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TokenizePython, ::testing::ValuesIn(kTokCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each parenthesis is a token of its own, so 600 bytes would give 600 tokens; the excess is
// dropped and the first 512 are still returned.
TEST(TokenizePythonLimit, StopsAt512Tokens) {
  std::string text(600, '(');
  auto toks = tokenizePython(text);
  EXPECT_EQ(toks.size(), 512u);
}

struct StartCase {
  std::string text;
  bool want;
};

// The third argument is the end of the readable text, so a bare "r" or "rb" has to be refused
// without looking for a quote beyond it. Two-letter prefixes combine r with b or f in either order
// and any case, and bf also passes; u is valid only alone.
TEST(IsStringStart, Prefixes) {
  const StartCase cases[] = {
      {"'x'", true},  {"\"x\"", true}, {"r'x'", true},  {"B'x'", true},  {"u'x'", true},  {"f'x'", true},
      {"rb'x'", true}, {"BR'x'", true}, {"fR'x'", true}, {"bf'x'", true}, {"ub'x'", false}, {"ur'x'", false},
      {"rr'x'", false}, {"x'", false},  {"r", false},     {"rb", false},   {"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStringStart(c.text, 0, c.text.size()), c.want) << c.text;
}

// The position is both input and output. For "b'ab'" it moves over prefix, quotes and content, 5
// bytes in all. For the unclosed literal it stops at 3, the quote plus two letters; if the line
// feed were swallowed too, the tokenizer could not emit the newline token that later steps depend
// on.
TEST(TokenizePyString, MovesPastLiteral) {
  std::string text = "b'ab' rest";
  size_t pos = 0;
  auto lit = tokenizePyString(text, pos, text.size());
  EXPECT_EQ(lit.Type, pyTokString);
  EXPECT_EQ(lit.Content, "ab");
  EXPECT_EQ(pos, 5u);
  text = "'ab\ncd";
  pos = 0;
  lit = tokenizePyString(text, pos, text.size());
  EXPECT_EQ(lit.Content, "ab");
  EXPECT_EQ(pos, 3u);  // the line feed stays for the next token
}

// Newline tokens are listed as well, so a row also shows that merging leaves the tokens between
// names in place.
struct MergeCase {
  const char* name;
  std::string input;
  std::vector<std::string> wantIdents;  // values of the merged list, all tokens
};

// Names separated only by blanks are joined when the result is a name worth reporting, and their
// case is kept. For "ev al uate" the three pieces together are not used, so the shorter eval is
// joined and uate stays. If no run begins at a token, as with x in "x ev al", that token is kept
// and the search goes on from the next. A comment does not join lines, because its line feed still
// gives a token.
TEST(MergeAdjacentPyIdents, Runs) {
  const MergeCase cases[] = {
      {"split_eval", "ev al", {"eval"}},
      {"case_kept", "EV al", {"EVal"}},
      {"longest_wins", "ev al uate", {"eval", "uate"}},
      {"three_pieces", "get status output", {"getstatusoutput"}},
      {"line_between", "ev\nal", {"ev", "\n", "al"}},
      {"comment_between", "ev#x\nal", {"ev", "\n", "al"}},
      {"no_danger", "foo bar", {"foo", "bar"}},
      {"second_starts", "x ev al", {"x", "eval"}},
      {"single", "eval", {"eval"}},
  };
  for (const auto& c : cases) {
    auto merged = mergeAdjacentPyIdents(tokenizePython(c.input));
    std::vector<std::string> got;
    for (const auto& t : merged) got.push_back(t.Value);
    EXPECT_EQ(got, c.wantIdents) << c.name;
  }
}

}  // namespace
}  // namespace quarn::analyzers
