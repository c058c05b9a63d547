/*
 * Checks the PHP tokenizer in three layers: whole inputs against their token lists, the heredoc
 * reader on its own, and the pass that joins function names split into pieces. The first and last
 * work in sequence, as mergeAdjacentIdents takes the output of tokenizePHP. The heredoc reader is
 * also called directly, because the position it leaves behind does not show in a token list.
 * Broken input matters as much as valid PHP here: missing closers, stray bytes and overlong text
 * must still give a defined result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/php/php_lexer.h"

namespace quarn::analyzers {
namespace {

using Toks = std::vector<phpToken>;

}  // namespace

// Stands outside the unnamed namespace because argument-dependent lookup for phpToken searches the
// namespace of that type and would not find an overload hidden in the unnamed one. The type is
// printed as its number.
void PrintTo(const phpToken& t, std::ostream* os) { *os << "{" << static_cast<int>(t.Type) << " \"" << t.Value << "\"}"; }

namespace {

struct LexCase {
  const char* name;
  std::string input;
  Toks want;
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }

class TokenizePHP : public ::testing::TestWithParam<LexCase> {};

// Compares the complete list, so an extra or missing token fails as well as a wrong one.
TEST_P(TokenizePHP, YieldsTokens) {
  const auto& c = GetParam();
  EXPECT_EQ(tokenizePHP(c.input), c.want);
}

// Values are not plain slices of the input: an open tag is given in lower case, strings lose their
// quotes but keep their escapes, and comments leave no token. A string, backtick or comment
// without its closer runs to the end. Operators are at most two bytes, so === comes out as == and
// =. A stray high byte is read as a code point, which turns C3 into the UTF-8 pair C3 83. A
// heredoc terminator must start its line, so an indented one counts as body.
const LexCase kLexCases[] = {
    {"open_tag_any_case",
     "<?PHP system($_GET[c]);",
     {{phpTokOpenTag, "<?php"},
      {phpTokIdent, "system"},
      {phpTokLParen, "("},
      {phpTokVariable, "$_GET"},
      {phpTokLBracket, "["},
      {phpTokIdent, "c"},
      {phpTokRBracket, "]"},
      {phpTokRParen, ")"},
      {phpTokSemicolon, ";"}}},
    {"open_tag_needs_non_ident_after", "<?phpinfo();",
     {{phpTokShortTag, "<?"}, {phpTokIdent, "phpinfo"}, {phpTokLParen, "("}, {phpTokRParen, ")"},
      {phpTokSemicolon, ";"}}},
    {"open_tag_at_end", "<?php", {{phpTokOpenTag, "<?php"}}},
    {"open_tag_too_short", "<?ph", {{phpTokShortTag, "<?"}, {phpTokIdent, "ph"}}},
    {"open_tag_then_space", "<?php ", {{phpTokOpenTag, "<?php"}}},
    {"echo_tag", "<?= 1 ?>", {{phpTokShortTag, "<?="}, {phpTokNumber, "1"}, {phpTokCloseTag, "?>"}}},
    {"lone_dollar", "$", {{phpTokOther, "$"}}},
    {"dollar_space", "$ x", {{phpTokOther, "$"}, {phpTokIdent, "x"}}},
    {"varvar_bare", "$$", {{phpTokVarVar, "$$"}}},
    {"varvar_named", "$$a", {{phpTokVarVar, "$$a"}}},
    {"variable_digit_start", "$1x", {{phpTokVariable, "$1x"}}},
    {"unterminated_string", "'abc", {{phpTokString, "abc"}}},
    {"escaped_quote_kept_raw", R"('a\'b')", {{phpTokString, R"(a\'b)"}}},
    {"double_quoted", "\"x y\"z", {{phpTokString, "x y"}, {phpTokIdent, "z"}}},
    {"backslash_at_end_of_string", "'a\\", {{phpTokString, "a\\"}}},
    {"backtick", "`ls -la`;", {{phpTokBacktick, "ls -la"}, {phpTokSemicolon, ";"}}},
    {"unterminated_backtick", "`id", {{phpTokBacktick, "id"}}},
    {"block_comment_unterminated", "/* x", {}},
    {"block_comment_skipped", "sys/**/tem", {{phpTokIdent, "sys"}, {phpTokIdent, "tem"}}},
    {"hash_comment", "# x\ny", {{phpTokIdent, "y"}}},
    {"line_comment", "// x\ny", {{phpTokIdent, "y"}}},
    {"hex_number", "0x1Fg", {{phpTokNumber, "0x1F"}, {phpTokIdent, "g"}}},
    {"hex_prefix_only", "0x", {{phpTokNumber, "0x"}}},
    {"dotted_number", "1.2.3", {{phpTokNumber, "1.2.3"}}},
    {"two_byte_operators", "!= && ** <= <> == >= ?? ||",
     {{phpTokOperator, "!="}, {phpTokOperator, "&&"}, {phpTokOperator, "**"}, {phpTokOperator, "<="},
      {phpTokOperator, "<>"}, {phpTokOperator, "=="}, {phpTokOperator, ">="}, {phpTokOperator, "??"},
      {phpTokOperator, "||"}}},
    {"longer_operators_in_pieces", "=== !== <=>",
     {{phpTokOperator, "=="}, {phpTokOperator, "="}, {phpTokOperator, "!="}, {phpTokOperator, "="},
      {phpTokOperator, "<="}, {phpTokOther, ">"}}},
    {"arrows_and_colons", "a->b=>c::d",
     {{phpTokIdent, "a"}, {phpTokArrow, "->"}, {phpTokIdent, "b"}, {phpTokDoubleArrow, "=>"}, {phpTokIdent, "c"},
      {phpTokDoubleColon, "::"}, {phpTokIdent, "d"}}},
    {"namespaced_name", "\\system A\\B", {{phpTokIdent, "system"}, {phpTokIdent, "A"}, {phpTokIdent, "B"}}},
    {"lone_backslash", "\\ 1", {{phpTokOther, "\\"}, {phpTokNumber, "1"}}},
    {"punctuation", "(){}[];,.=",
     {{phpTokLParen, "("}, {phpTokRParen, ")"}, {phpTokLBrace, "{"}, {phpTokRBrace, "}"}, {phpTokLBracket, "["},
      {phpTokRBracket, "]"}, {phpTokSemicolon, ";"}, {phpTokComma, ","}, {phpTokDot, "."},
      {phpTokOperator, "="}}},
    {"high_byte_as_code_point", "\xC3", {{phpTokOther, "\xC3\x83"}}},
    {"control_bytes_skipped", std::string("\x01\x00\x1f", 3) + "a", {{phpTokIdent, "a"}}},
    {"heredoc", "<<<EOT\nhello\nEOT;\nz", {{phpTokString, "hello\n"}, {phpTokIdent, "z"}}},
    {"nowdoc_indented_terminator_runs_to_end", "<<< 'X'\nbody\n  X\n", {{phpTokString, "body\n  X\n"}}},
    {"heredoc_without_label", "<<< (", {{phpTokLParen, "("}}},
    {"heredoc_digit_label", "<<<1\nx\n1\ny", {{phpTokString, "x\n"}, {phpTokIdent, "y"}}},
    {"heredoc_terminator_trailing_blanks", "<<<\"A\"\nq\nA \t\r\n.", {{phpTokString, "q\n"}, {phpTokDot, "."}}},
    {"heredoc_no_body_line", "<<<A", {{phpTokString, ""}}},
    {"two_angles_only", "<<", {{phpTokOther, "<"}, {phpTokOther, "<"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TokenizePHP, ::testing::ValuesIn(kLexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cap holds for names and for single-byte punctuation alike: 600 names and 2000 parentheses
// both stop at 512 tokens, without an error.
TEST(TokenizePHPCap, StopsAt512Tokens) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "a ";
  EXPECT_EQ(tokenizePHP(text).size(), 512u);
  std::string parens(2000, '(');
  EXPECT_EQ(tokenizePHP(parens).size(), 512u);
}

struct HeredocCase {
  const char* name;
  std::string input;
  phpTokenType wantType;
  std::string wantBody;
  // Offset at which tokenizing goes on after the heredoc.
  size_t wantPos;
};

void PrintTo(const HeredocCase& c, std::ostream* os) { *os << c.name; }

class TokenizeHeredoc : public ::testing::TestWithParam<HeredocCase> {};

TEST_P(TokenizeHeredoc, BodyAndPosition) {
  const auto& c = GetParam();
  // Passed by reference: it enters at the first angle bracket and comes back behind what was
  // consumed.
  size_t pos = 0;
  auto [type, body] = tokenizeHeredoc(c.input, pos, c.input.size());
  EXPECT_EQ(type, c.wantType);
  EXPECT_EQ(body, c.wantBody);
  EXPECT_EQ(pos, c.wantPos);
}

const HeredocCase kHeredocCases[] = {
    {"terminated", "<<<EOT\nhello\nEOT;\nz", phpTokString, "hello\n", 18},
    {"terminator_at_end", "<<<EOT\na\nb\nEOT", phpTokString, "a\nb\n", 14},
    {"no_terminator", "<<<EOT\nab", phpTokString, "ab", 9},
    {"no_label", "<<<  (", phpTokOther, "<<<", 5},
    {"quoted_label", "<<<'N'\nx\nN\n", phpTokString, "x\n", 11},
    {"label_is_prefix_only", "<<<E\nEE\nE", phpTokString, "EE\n", 9},
};

INSTANTIATE_TEST_SUITE_P(Cases, TokenizeHeredoc, ::testing::ValuesIn(kHeredocCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MergeCase {
  const char* name;
  std::string input;
  std::vector<std::string> want;  // token values after merging
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeAdjacentIdents : public ::testing::TestWithParam<MergeCase> {};

// Compares values only; the type of a merged token is checked in a test of its own below.
TEST_P(MergeAdjacentIdents, JoinsListedNames) {
  const auto& c = GetParam();
  std::vector<std::string> got;
  for (const auto& t : mergeAdjacentIdents(tokenizePHP(c.input))) got.push_back(t.Value);
  EXPECT_EQ(got, c.want);
}

// Neighbouring names are joined only when together they spell a listed function or keyword, so foo
// bar stays apart. The longest listed run wins and the rest remains: shell _exec _exec gives
// shell_exec and _exec. Matching ignores case but keeps the spelling, and another token in
// between, like the dot in sys.tem, prevents the join.
const MergeCase kMergeCases[] = {
    {"space_split", "sys tem(", {"system", "("}},
    {"comment_split", "sys/**/tem(", {"system", "("}},
    {"leftover_ident", "ev al x", {"eval", "x"}},
    {"unlisted_pair", "foo bar", {"foo", "bar"}},
    {"longest_run_wins", "file _get_contents(", {"file_get_contents", "("}},
    {"run_stops_at_longest_match", "shell _exec _exec", {"shell_exec", "_exec"}},
    {"keeps_case", "SyS TeM", {"SySTeM"}},
    {"include_word", "inc lude_once $f", {"include_once", "$f"}},
    {"three_pieces", "call _user _func _array(", {"call_user_func_array", "("}},
    {"single_token", "eval", {"eval"}},
    {"non_ident_between", "sys.tem", {"sys", ".", "tem"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, MergeAdjacentIdents, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MergeAdjacentIdentsTypes, MergedTokenIsIdent) {
  auto toks = mergeAdjacentIdents(tokenizePHP("sys tem("));
  // Stops the test before the indexing below if the pieces were not joined.
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].Type, phpTokIdent);
  EXPECT_EQ(toks[1].Type, phpTokLParen);
}

}  // namespace
}  // namespace quarn::analyzers
