#pragma once
// Lexical front end of the Python payload analyzer: a flat token list over the normalised
// text, tolerant of any bytes, plus the joining of dangerous names split by blanks.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::analyzers {

enum pyTokenType : int {
  pyTokIdent = 0,
  pyTokNumber = 1,
  pyTokString = 2,
  pyTokFString = 3,
  pyTokLParen = 4,
  pyTokRParen = 5,
  pyTokLBracket = 6,
  pyTokRBracket = 7,
  pyTokLBrace = 8,
  pyTokRBrace = 9,
  pyTokColon = 10,
  pyTokSemicolon = 11,
  pyTokComma = 12,
  pyTokDot = 13,
  pyTokOperator = 14,
  pyTokPlus = 15,
  pyTokStar = 16,
  pyTokPercent = 17,
  pyTokAt = 18,
  pyTokArrow = 19,
  pyTokWalrus = 20,
  pyTokPower = 21,
  pyTokNewline = 22,
  pyTokOther = 23,
};

struct pyToken {
  pyTokenType Type = pyTokOther;
  std::string Value;

  bool operator==(const pyToken&) const = default;
};

inline constexpr size_t kPyMaxTokens = 512;

std::vector<pyToken> tokenizePython(std::string_view text);

// True when a string literal (with an optional r/b/u/f prefix or a two-letter r/b/f prefix)
// starts at pos.
bool isStringStart(std::string_view text, size_t pos, size_t limit);

struct pyStringLiteral {
  pyTokenType Type = pyTokString;
  std::string Content;
};

// Reads the literal at pos (which isStringStart accepted) and moves pos past it.
pyStringLiteral tokenizePyString(std::string_view text, size_t& pos, size_t limit);

inline bool isPyIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool isPyIdentChar(unsigned char c) { return isPyIdentStart(c) || (c >= '0' && c <= '9'); }

// Joins runs of adjacent identifiers into one when they spell a dangerous name.
std::vector<pyToken> mergeAdjacentPyIdents(const std::vector<pyToken>& tokens);

}  // namespace quarn::analyzers
