/*
 * Pins the steps that prepare a text for the Java phases: normalising it, splitting it into tokens
 * and joining neighbouring identifiers. The tables compare whole results, so a surplus token or
 * character fails as much as a missing one. The tokenizer cases are fed directly, without
 * normalising, which keeps a change in one step from disturbing the table of the other. Limits and
 * malformed input have their own rows, because the phases rely on a bounded list that ends with an
 * end token.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/java/java_lexer.h"

namespace quarn::analyzers {
namespace {

// The members are std::string and not char pointers because some inputs contain a NUL byte, which
// is given with an explicit length.
struct TextCase {
  std::string in;
  std::string want;
};

class JavaNormalizeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JavaNormalizeTest, Normalizes) {
  EXPECT_EQ(normalizeJavaInput(GetParam().in), GetParam().want) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JavaNormalizeTest,
    ::testing::Values(
        TextCase{"%252524", "$"},                      // three passes
        TextCase{"%25252524", "%24"},                  // a fourth level stays encoded
        TextCase{"a+b", "a+b"},                        // no form decoding
        TextCase{"%4", "%4"}, TextCase{"%zz%", "%zz%"},  // malformed percent sequences copied
        TextCase{"%41%42", "AB"},
        TextCase{"\\u0052untime", "Runtime"}, TextCase{"\\U0052untime", "Runtime"},
        TextCase{"%5Cu0052untime", "Runtime"},         // escape hidden under percent encoding
        TextCase{"\\u+041", "A"},                      // the number reader takes a sign
        TextCase{"\\u-041", "\xEF\xBF\xBD"},           // no valid code point
        TextCase{"\\uD800", "\xEF\xBF\xBD"},           // lone surrogate
        TextCase{"\\u00e9", "\xC3\xA9"},
        TextCase{"\\u12", "\\u12"},                    // fewer than six bytes left
        TextCase{"\\uzzzz", "\\uzzzz"},
        TextCase{"\\101", "A"}, TextCase{"\\x41", "A"}, TextCase{"\\x4", "\\x4"},
        TextCase{"\\0a", "\\0a"},                      // one octal digit stays as written
        TextCase{"\\1234", "S4"},                      // at most three octal digits
        TextCase{"\\400", "\\400"},                    // first digit must be 0-3
        TextCase{"\\xe9", "\xC3\xA9"},
        TextCase{"a\\u0000b", "ab"}, TextCase{std::string("a\0b", 3), "ab"},
        TextCase{"  a \t\r\n b  ", "a b"},
        TextCase{"a\xE3\x80\x80" "b", "a b"},          // U+3000 is white space
        TextCase{"\\12x", "x"},                        // octal line feed collapses away
        TextCase{"\xFF  \xFE", "\xFF \xFE"},           // bytes that are no UTF-8 stay
        TextCase{"/products/42?color=blue&size=m", "/products/42?color=blue&size=m"},
        TextCase{"a b", "a b"}, TextCase{" a b", "a b"}, TextCase{"a b ", "a b"}, TextCase{"a  b", "a b"},
        TextCase{"a\x7F" "b", "a\x7F" "b"}, TextCase{"x=%41", "x=A"}, TextCase{"", ""}));

// A single pass removes one level of encoding; the repetition belongs to normalizeJavaInput. An
// incomplete sequence at the end of the text is copied and not read past the end.
TEST(JavaURLDecodeTest, OnePassOnly) {
  EXPECT_EQ(javaURLDecode("%252524"), "%2524");
  EXPECT_EQ(javaURLDecode("100%"), "100%");
  EXPECT_EQ(javaURLDecode("%2"), "%2");
}

// The result is 0 to 15 for a digit in either case and -1 for anything else, so 0 is a valid value
// and must not be taken for failure.
TEST(JavaUnhexTest, Digits) {
  EXPECT_EQ(javaUnhex('0'), 0);
  EXPECT_EQ(javaUnhex('f'), 15);
  EXPECT_EQ(javaUnhex('F'), 15);
  EXPECT_EQ(javaUnhex('g'), -1);
  EXPECT_EQ(javaUnhex('%'), -1);
}

// Keeps the two token fields that the tables state. The defaulted comparison lets EXPECT_EQ
// compare whole vectors.
struct Tok {
  javaTokenType type;
  std::string value;
  bool operator==(const Tok&) const = default;
};

std::vector<Tok> lex(const std::string& text) {
  std::vector<Tok> out;
  for (auto& t : tokenizeJava(text)) out.push_back({t.Type, t.Value});
  return out;
}

struct LexCase {
  std::string in;
  std::vector<Tok> want;  // without the end token
};

class JavaTokenizeTest : public ::testing::TestWithParam<LexCase> {};

TEST_P(JavaTokenizeTest, Tokens) {
  // The end token is added here so that the rows can leave it out, and each row thereby also
  // checks that exactly one end token closes the list.
  auto want = GetParam().want;
  want.push_back({javaTokEOF, ""});
  EXPECT_EQ(lex(GetParam().in), want) << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JavaTokenizeTest,
    ::testing::Values(
        LexCase{"jndi:ldap://host/a",
                {{javaTokIdent, "jndi"}, {javaTokColon, ":"}, {javaTokIdent, "ldap"}, {javaTokColon, ":"}}},
        LexCase{"a==b!=c",
                {{javaTokIdent, "a"}, {javaTokAssign, "=="}, {javaTokIdent, "b"}, {javaTokBang, "!"},
                 {javaTokAssign, "="}, {javaTokIdent, "c"}}},
        LexCase{"${x}#{y}%{z}",
                {{javaTokTemplateOpen, "${"}, {javaTokIdent, "x"}, {javaTokRBrace, "}"},
                 {javaTokTemplateOpen, "#{"}, {javaTokIdent, "y"}, {javaTokRBrace, "}"},
                 {javaTokTemplateOpen, "%{"}, {javaTokIdent, "z"}, {javaTokRBrace, "}"}}},
        LexCase{"'a\\'b' \"c", {{javaTokString, "'a\\'b'"}, {javaTokString, "\"c"}}},
        LexCase{"\"x\\", {{javaTokString, "\"x\\"}}},
        LexCase{"`a\\`b", {{javaTokString, "`a\\`"}, {javaTokIdent, "b"}}},
        LexCase{"`open", {{javaTokString, "`open"}}},
        LexCase{"0x1FL 1.5e3f 42 7_000",
                {{javaTokNumber, "0x1FL"}, {javaTokNumber, "1.5e3f"}, {javaTokNumber, "42"}, {javaTokNumber, "7_000"}}},
        LexCase{"$a #b %c",
                {{javaTokIdent, "$a"}, {javaTokHash, "#"}, {javaTokIdent, "b"}, {javaTokPercent, "%"}, {javaTokIdent, "c"}}},
        LexCase{"/* x */ y // z", {{javaTokIdent, "y"}}},
        LexCase{"a /* never closed", {{javaTokIdent, "a"}}},
        LexCase{"a\nb // c\nd", {{javaTokIdent, "a"}, {javaTokNewline, "\n"}, {javaTokIdent, "b"},
                                 {javaTokNewline, "\n"}, {javaTokIdent, "d"}}},
        LexCase{"\xE9", {{javaTokOther, "\xC3\xA9"}}},
        LexCase{"/ \\ ^ ~",
                {{javaTokOther, "/"}, {javaTokOther, "\\"}, {javaTokOther, "^"}, {javaTokOther, "~"}}},
        LexCase{"([{}]);,.+-*@<>|&?",
                {{javaTokLParen, "("}, {javaTokLBracket, "["}, {javaTokLBrace, "{"}, {javaTokRBrace, "}"},
                 {javaTokRBracket, "]"}, {javaTokRParen, ")"}, {javaTokSemicolon, ";"}, {javaTokComma, ","},
                 {javaTokDot, "."}, {javaTokPlus, "+"}, {javaTokMinus, "-"}, {javaTokStar, "*"}, {javaTokAt, "@"},
                 {javaTokLess, "<"}, {javaTokGreater, ">"}, {javaTokPipe, "|"}, {javaTokAmp, "&"},
                 {javaTokQuestion, "?"}}}));

// 600 repetitions would give 1200 tokens; the list stops at 512 and the end token comes on top.
// Index 511 is odd and therefore holds a semicolon.
TEST(JavaTokenizeLimitTest, StopsAt512Tokens) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "a;";
  auto tokens = tokenizeJava(text);
  // This must be an ASSERT, because a shorter list would make the access to index 511 below
  // invalid.
  ASSERT_EQ(tokens.size(), kJavaMaxTokens + 1);
  EXPECT_EQ(tokens.back().Type, javaTokEOF);
  EXPECT_EQ(tokens[511].Type, javaTokSemicolon);
  EXPECT_EQ(tokenizeJava("").size(), 1u);
}

// Blanks and comments leave no token behind, so the parts of a split name become neighbours and
// are joined. The price is that keywords are joined too: new ProcessBuilder becomes
// newProcessBuilder. Other tokens end a run, as the dot does in "a b c.d e". The empty string
// closing each row is the value of the end token.
TEST(JavaMergeIdentsTest, JoinsRunsOfIdentifiers) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"Run/**/time", {"Runtime", ""}},
      {"Run time", {"Runtime", ""}},
      {"new ProcessBuilder(x)", {"newProcessBuilder", "(", "x", ")", ""}},
      {"a b c.d e", {"abc", ".", "de", ""}},
      {"a", {"a", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto& t : javaMergeAdjacentIdents(tokenizeJava(c.in))) got.push_back(t.Value);
    EXPECT_EQ(got, c.want) << c.in;
  }
  // A list of one token without an end token must come back unchanged, so the merge may not count
  // on finding either a neighbour or an end.
  std::vector<javaToken> one{{javaTokIdent, "x"}};
  EXPECT_EQ(javaMergeAdjacentIdents(one).size(), 1u);
}

}  // namespace
}  // namespace quarn::analyzers
