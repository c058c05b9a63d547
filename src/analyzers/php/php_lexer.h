#pragma once
// A forgiving PHP-like tokenizer: never fails, never backtracks, and recognises only what the
// evidence rules need, not the PHP grammar.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::analyzers {

enum phpTokenType : int {
  phpTokOpenTag = 0,
  phpTokShortTag = 1,
  phpTokCloseTag = 2,
  phpTokIdent = 3,
  phpTokVariable = 4,
  phpTokVarVar = 5,
  phpTokString = 6,
  phpTokBacktick = 7,
  phpTokNumber = 8,
  phpTokLParen = 9,
  phpTokRParen = 10,
  phpTokLBrace = 11,
  phpTokRBrace = 12,
  phpTokLBracket = 13,
  phpTokRBracket = 14,
  phpTokSemicolon = 15,
  phpTokComma = 16,
  phpTokDot = 17,
  phpTokArrow = 18,
  phpTokDoubleArrow = 19,
  phpTokDoubleColon = 20,
  phpTokOperator = 21,
  phpTokOther = 22,
};

struct phpToken {
  phpTokenType Type = phpTokOther;
  std::string Value;

  bool operator==(const phpToken&) const = default;
};

inline constexpr size_t kPHPMaxTokens = 512;

inline bool isIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool isIdentChar(unsigned char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
inline bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// At most kPHPMaxTokens tokens.
std::vector<phpToken> tokenizePHP(std::string_view text);

// Entered with pos at "<<<"; moves pos past what it consumed. Returns phpTokString and the body,
// or phpTokOther and "<<<" when no label follows.
std::pair<phpTokenType, std::string> tokenizeHeredoc(std::string_view text, size_t& pos, size_t limit);

// Joins runs of identifiers that spell a listed function or include word ("sys tem" -> "system").
std::vector<phpToken> mergeAdjacentIdents(std::vector<phpToken> tokens);

}  // namespace quarn::analyzers
