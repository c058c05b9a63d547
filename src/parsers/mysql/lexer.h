#pragma once
// Tokeniser for the MySQL dialect: comments (#, "-- ", /* */), version comments (/*! */) whose
// text counts as SQL, quoted identifiers, strings with backslash escapes, numbers, hex and bit
// literals, user and system variables.
#include <cstdint>
#include <string_view>
#include <vector>

#include "parsers/mysql/arena.h"
#include "parsers/mysql/keywords.h"

namespace quarn::parsers::mysql {

enum class Tok : uint8_t {
  End,
  Ident,        // bare word, possibly a keyword
  QuotedIdent,  // `name`
  String,       // '...' or "..." (str holds the unescaped text)
  NString,      // N'...'
  Int,          // digits
  Decimal,      // digits with a point
  Float,        // with an exponent
  Hex,          // x'..' or 0x.. (str holds the bytes)
  Bit,          // b'..' or 0b.. (str holds the bytes)
  UserVar,      // @name (str holds the name)
  SysVar,       // @@[scope.]name
  Param,        // ?
  Null,         // \N
  // punctuation and operators
  LParen, RParen, Comma, Semi, Dot, Eq, NullEq, GE, LE, NE, LT, GT, Assign, OrOr, AndAnd, Pipe, Amp,
  Caret, Tilde, Bang, Plus, Minus, Star, Slash, Percent, Shl, Shr, Arrow, Arrow2, LBrace, RBrace, Colon,
  Error,
};

struct Token {
  Tok type = Tok::End;
  Kw kw = Kw::None;       // for Ident
  bool reserved = false;  // for Ident
  std::string_view text;  // the token as written (identifier name without quotes)
  std::string_view str;   // decoded content of strings, hex/bit bytes, variable names
  uint32_t pos = 0;
};

// Server version a "/*!NNNNN ... */" comment is compared with: text under a higher version
// is a comment.
inline constexpr uint32_t kVersionCommentLimit = 80099;

// Splits text into tokens; the last token is End or Error. Decoded strings that differ from
// the source are copied into the arena; every view points into text or the arena.
void Tokenize(std::string_view text, Arena& arena, std::vector<Token>& out);

}  // namespace quarn::parsers::mysql
