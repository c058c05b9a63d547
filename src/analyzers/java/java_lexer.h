#pragma once
// Normalising and tokenizing of Java-like payload text.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::analyzers {

enum javaTokenType : int {
  javaTokIdent = 0,
  javaTokNumber = 1,
  javaTokString = 2,
  javaTokLParen = 3,
  javaTokRParen = 4,
  javaTokLBracket = 5,
  javaTokRBracket = 6,
  javaTokLBrace = 7,
  javaTokRBrace = 8,
  javaTokColon = 9,
  javaTokSemicolon = 10,
  javaTokComma = 11,
  javaTokDot = 12,
  javaTokAssign = 13,
  javaTokPlus = 14,
  javaTokMinus = 15,
  javaTokStar = 16,
  javaTokAt = 17,
  javaTokHash = 18,
  // 19 stays free
  javaTokPercent = 20,
  javaTokBang = 21,
  javaTokLess = 22,
  javaTokGreater = 23,
  javaTokPipe = 24,
  javaTokAmp = 25,
  javaTokQuestion = 26,
  javaTokNewline = 27,
  javaTokTemplateOpen = 28,
  javaTokOther = 29,
  javaTokEOF = 30,
};

struct javaToken {
  javaTokenType Type = javaTokEOF;
  std::string Value;  // as in the normalised text; strings keep their quotes
};

inline constexpr size_t kJavaMaxTokens = 512;

// Value of one hexadecimal digit, or -1.
int javaUnhex(char c);
// One percent-decoding pass; malformed sequences and "+" are copied unchanged.
std::string javaURLDecode(std::string_view text);
std::string javaResolveUnicodeEscapes(std::string_view text);
std::string javaResolveHexOctal(std::string_view text);
// Percent decoding (up to 3 passes), escapes, NUL removal and white-space collapsing.
std::string normalizeJavaInput(std::string_view text);

bool isJavaHexDigit(char c);
bool isJavaIdentStart(char c);
bool isJavaIdentPart(char c);
// Lex one quoted string starting at pos (the quote); pos ends past it.
std::string javaLexString(std::string_view text, size_t& pos);
std::string javaLexBacktickString(std::string_view text, size_t& pos);
// At most 512 tokens, then always one javaTokEOF.
std::vector<javaToken> tokenizeJava(std::string_view text);
// Joins every run of adjacent identifiers into one identifier.
std::vector<javaToken> javaMergeAdjacentIdents(std::vector<javaToken> tokens);

}  // namespace quarn::analyzers
