#pragma once
// Tokeniser for the MySQL dialect: comments (#, "-- ", /* */), version comments (/*! */) whose
// text counts as SQL, quoted identifiers, strings with backslash escapes, numbers, hex and bit
// literals, user and system variables. Under Grammar::AnyDialect it also reads the tokens of the
// other dialects injected text is written in: "--" comments without a space, [bracketed] names,
// $$dollar-quoted$$ strings, and the "::" cast and PostgreSQL's JSON and regular-expression
// operators.
#include <cstdint>
#include <string_view>
#include <vector>

#include "parsers/mysql/arena.h"
#include "parsers/mysql/keywords.h"

namespace quarn::parsers::mysql {

// The grammar a parser reads: MySQL's, or MySQL's widened by the forms of the other dialects
// (T-SQL, PostgreSQL, Oracle, SQLite and the like) that injected text is written in.
enum class Grammar : uint8_t { MySQL, AnyDialect };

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
  // other dialects (Grammar::AnyDialect): "::", and operators that compare (@> <@ ?| ?& #> #>> ~* !~ !~*)
  DoubleColon, DialectCompare,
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

// Reads text one token at a time, appending to out, so a parser that gives up early lexes no
// further. Decoded strings that differ from the source are copied into the arena; every view
// points into text or the arena.
class Lexer {
 public:
  // backslashEscapes false: strings as the SQL standard reads them, a backslash being a backslash
  // (PostgreSQL, T-SQL, Oracle, SQLite, and MySQL in NO_BACKSLASH_ESCAPES mode).
  Lexer(std::string_view text, Arena& arena, std::vector<Token>& out, Grammar grammar = Grammar::MySQL,
        bool backslashEscapes = true)
      : s_(text), arena_(arena), out_(out), anyDialect_(grammar == Grammar::AnyDialect),
        backslashEscapes_(backslashEscapes) {}

  // Appends the next token; false once the last one (End or Error) is appended, and after.
  bool Next();
  // Goes on lexing at i, after tokens the caller already appended for the text before it.
  void ResumeAt(size_t i) { i_ = i; }
  // A backslash escaped something in a string lexed so far: the text would lex otherwise where a
  // backslash is a backslash.
  bool SawBackslashEscape() const { return sawBackslashEscape_; }

 private:
  unsigned char at(size_t k) const;
  Token& push(Tok t, size_t from, size_t to);
  bool skipSpaceAndComments();  // false on an unterminated comment
  void skipLine();
  bool skipBlock();
  bool next();
  bool op(Tok t, size_t n);
  bool afterName() const;
  bool lexWord(size_t start);
  bool lexNumber(size_t start);
  std::string_view decodeHex(std::string_view digits);
  std::string_view decodeBits(std::string_view bits);
  bool lexQuotedHex(size_t start);
  bool lexQuotedBit(size_t start);
  bool readQuoted(char q, bool escapes, std::string_view& decoded);
  bool lexString(size_t start, char q, Tok type);
  bool lexQuotedIdent(size_t start);
  bool lexVariable(size_t start);
  bool lexDollarString(size_t start);
  bool lexBracketIdent(size_t start);
  bool afterOperand() const;

  std::string_view s_;
  Arena& arena_;
  std::vector<Token>& out_;
  size_t i_ = 0;
  bool inVersionComment_ = false;
  bool done_ = false;
  bool anyDialect_ = false;
  bool backslashEscapes_ = true;
  bool sawBackslashEscape_ = false;
};

// Splits all of text into tokens; the last token is End or Error.
void Tokenize(std::string_view text, Arena& arena, std::vector<Token>& out, Grammar grammar = Grammar::MySQL);

}  // namespace quarn::parsers::mysql
