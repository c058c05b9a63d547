/*
 * Turns SQL text into tokens on demand, each call to Next() appending one to the caller's vector.
 * Next() first skips blanks and comments, then next() picks a reader by the first byte, and that
 * reader advances i_ and pushes the token. The tokens already pushed are also state:
 * afterOperand() and afterName() look at the last one to decide what an ambiguous character means.
 * A reader that returns false ends the run with an Error token, after which nothing more is
 * appended.
 */
#include "parsers/mysql/lexer.h"

#include <string>

namespace quarn::parsers::mysql {
namespace {

// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 name stays in one word
// without being decoded. The parameter is unsigned because a signed char would make those bytes
// negative and fail the test.
inline bool isIdentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a byte that isHex accepts; anything else gives a meaningless value. Both callers of
// decodeHex scan the digits with isHex first.
inline int hexVal(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Reading past the end yields 0, which is no digit, name character or quote, so lookahead such as
// at(i_ + 2) needs no bounds check and scanning loops stop by themselves. A real zero byte looks
// the same, so the end of the text is tested against s_.size().
unsigned char Lexer::at(size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }

// The reference points into out_ and is good only until the next push, so callers fill in kw, str
// or text at once. The token's text is a view of the source, not a copy.
Token& Lexer::push(Tok t, size_t from, size_t to) {
  Token tok;
  tok.type = t;
  tok.text = s_.substr(from, to - from);
  tok.pos = static_cast<uint32_t>(from);
  out_.push_back(tok);
  return out_.back();
}

bool Lexer::skipSpaceAndComments() {
  while (i_ < s_.size()) {
    unsigned char c = at(i_);
    if (isSpace(c)) {
      ++i_;
    } else if (c == '#') {
      // PostgreSQL's "#>" and "#>>" after an operand, before a path: `data #> '{a,b}'`
      if (anyDialect_ && at(i_ + 1) == '>' && afterOperand()) {
        // Only a space or a single quote after the operator keeps it as one; `a #>b` is still a
        // comment to the end of the line.
        const size_t after = i_ + (at(i_ + 2) == '>' ? 3 : 2);
        if (at(after) == ' ' || at(after) == '\'') break;
      }
      skipLine();
    } else if (c == '-' && at(i_ + 1) == '-' && (anyDialect_ || i_ + 2 >= s_.size() || at(i_ + 2) <= ' ')) {
      // MySQL wants a space after "--"; every other dialect starts a comment there (`admin'--`)
      skipLine();
    } else if (c == '*' && at(i_ + 1) == '/' && inVersionComment_) {
      // Handled here because next() would read the same two bytes as Star and Slash, which is what
      // they become outside a version comment.
      inVersionComment_ = false;
      i_ += 2;
    } else if (c == '/' && at(i_ + 1) == '*') {
      if (at(i_ + 2) == '!' && !inVersionComment_) {
        size_t k = i_ + 3, digits = 0;
        while (isDigit(at(k + digits)) && digits < 6) ++digits;
        if (digits == 5 || digits == 6) {
          uint32_t version = 0;
          for (size_t d = 0; d < digits; ++d) version = version * 10 + (at(k + d) - '0');
          if (version > kVersionCommentLimit) {  // not for this server: an ordinary comment
            if (!skipBlock()) return false;
            continue;
          }
          k += digits;
        }
        inVersionComment_ = true;
        i_ = k;
        continue;
      }
      if (!skipBlock()) return false;
    } else {
      break;
    }
  }
  return true;
}

// Stops on the newline, not after it; the caller's loop then takes it as a blank.
void Lexer::skipLine() {
  while (i_ < s_.size() && s_[i_] != '\n') ++i_;
}

bool Lexer::skipBlock() {
  size_t end = s_.find("*/", i_ + 2);
  if (end == std::string_view::npos) return false;
  i_ = end + 2;
  return true;
}

// Expects i_ on the first byte of a token. Cases that break out of the switch go on to the literal
// prefixes, numbers and words below it.
bool Lexer::next() {
  size_t start = i_;
  unsigned char c = at(i_);
  unsigned char c1 = at(i_ + 1);
  switch (c) {
    case '\'':
    case '"':
      return lexString(start, c, Tok::String);
    case '`':
      return lexQuotedIdent(start);
    case '@':
      if (anyDialect_ && c1 == '>') return op(Tok::DialectCompare, 2);  // PostgreSQL's @>
      return lexVariable(start);
    case '?':
      // PostgreSQL's ?| ?& and ? after an operand: does the JSON hold the key
      if (anyDialect_ && (c1 == '|' || c1 == '&')) return op(Tok::DialectCompare, 2);
      // After an operand, as in `data ? 'k'`, this is the JSON operator; after `id =` an operand
      // is still due, so it is a parameter.
      if (anyDialect_ && afterOperand()) return op(Tok::DialectCompare, 1);
      ++i_;
      push(Tok::Param, start, i_);
      return true;
    case '[':
      if (anyDialect_) return lexBracketIdent(start);
      return false;
    case '$':
      // When no dollar string starts here, i_ has not moved and "$" goes on to lexWord as a name
      // character, so "$5" becomes one word.
      if (anyDialect_ && lexDollarString(start)) return true;
      break;
    case '#':  // PostgreSQL's "#>" / "#>>", which skipSpaceAndComments left for here
      return op(Tok::DialectCompare, c1 == '>' && at(i_ + 2) == '>' ? 3 : 2);
    case '\\':
      if (c1 == 'N') {
        i_ += 2;
        push(Tok::Null, start, i_);
        return true;
      }
      return false;
    case '(': return op(Tok::LParen, 1);
    case ')': return op(Tok::RParen, 1);
    case ',': return op(Tok::Comma, 1);
    case ';': return op(Tok::Semi, 1);
    case '{': return op(Tok::LBrace, 1);
    case '}': return op(Tok::RBrace, 1);
    case '~':
      // PostgreSQL's regular-expression match: ~* always, ~ after an operand
      if (anyDialect_ && (c1 == '*' || afterOperand())) return op(Tok::DialectCompare, c1 == '*' ? 2 : 1);
      return op(Tok::Tilde, 1);
    case '^': return op(Tok::Caret, 1);
    case '+': return op(Tok::Plus, 1);
    case '*': return op(Tok::Star, 1);
    case '/': return op(Tok::Slash, 1);
    case '%': return op(Tok::Percent, 1);
    case '=': return op(Tok::Eq, 1);
    case ':':
      if (anyDialect_ && c1 == ':') return op(Tok::DoubleColon, 2);
      return c1 == '=' ? op(Tok::Assign, 2) : op(Tok::Colon, 1);
    case '|': return c1 == '|' ? op(Tok::OrOr, 2) : op(Tok::Pipe, 1);
    case '&': return c1 == '&' ? op(Tok::AndAnd, 2) : op(Tok::Amp, 1);
    case '!':
      if (anyDialect_ && c1 == '~') return op(Tok::DialectCompare, at(i_ + 2) == '*' ? 3 : 2);
      return c1 == '=' ? op(Tok::NE, 2) : op(Tok::Bang, 1);
    case '-':
      // Longer operators are tried before their own beginnings, here and for "<=>", or "->>" would
      // split into "->" and ">".
      if (c1 == '>') return at(i_ + 2) == '>' ? op(Tok::Arrow2, 3) : op(Tok::Arrow, 2);
      return op(Tok::Minus, 1);
    case '<':
      // PostgreSQL's <@, not MySQL's a<@var
      if (anyDialect_ && c1 == '@' && !isIdentChar(at(i_ + 2)) && at(i_ + 2) != '\'' && at(i_ + 2) != '"' &&
          at(i_ + 2) != '`') {
        return op(Tok::DialectCompare, 2);
      }
      if (c1 == '=') return at(i_ + 2) == '>' ? op(Tok::NullEq, 3) : op(Tok::LE, 2);
      if (c1 == '>') return op(Tok::NE, 2);
      if (c1 == '<') return op(Tok::Shl, 2);
      return op(Tok::LT, 1);
    case '>':
      if (c1 == '=') return op(Tok::GE, 2);
      if (c1 == '>') return op(Tok::Shr, 2);
      return op(Tok::GT, 1);
    case '.':
      // In "t.1" the dot touches the name and is a qualifier; in "t .5" the gap makes ".5" a
      // number.
      if (isDigit(c1) && !afterName()) return lexNumber(start);
      return op(Tok::Dot, 1);
    default:
      break;
  }
  // These prefixes must be tested before isIdentChar, since x, b and n are name characters too and
  // lexWord would take them as words. The quote has to touch the letter: "x '41'" is a word and a
  // string.
  if ((c == 'x' || c == 'X') && c1 == '\'') return lexQuotedHex(start);
  if ((c == 'b' || c == 'B') && c1 == '\'') return lexQuotedBit(start);
  if ((c == 'n' || c == 'N') && c1 == '\'') {
    // Steps over the N so that i_ is on the quote, as readQuoted requires; start stays on the N,
    // so the token's text includes it.
    ++i_;
    return lexString(start, '\'', Tok::NString);
  }
  if (isDigit(c)) return lexNumber(start);
  if (isIdentChar(c)) return lexWord(start);
  return false;
}

bool Lexer::op(Tok t, size_t n) {
  size_t start = i_;
  i_ += n;
  push(t, start, i_);
  return true;
}

// A "." right after a name or ")" is a qualifier dot, not the start of a number.
bool Lexer::afterName() const {
  // With no token before it, a dot can only open a number such as ".5".
  if (out_.empty()) return false;
  Tok t = out_.back().type;
  return (t == Tok::Ident || t == Tok::QuotedIdent || t == Tok::RParen) && out_.back().pos + out_.back().text.size() == i_;
}

// Also the fallback of lexNumber, which calls it with i_ still on the first digit, so a word like
// 123abc is read whole.
bool Lexer::lexWord(size_t start) {
  while (i_ < s_.size() && isIdentChar(at(i_))) ++i_;
  Token& t = push(Tok::Ident, start, i_);
  KeywordInfo k = LookupKeyword(t.text);
  t.kw = k.kw;
  t.reserved = k.reserved;
  return true;
}

bool Lexer::lexNumber(size_t start) {
  // 0x.. and 0b.. count only when the whole word is made of such digits; otherwise the
  // word is an identifier (MySQL allows names that begin with digits).
  if (at(i_) == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'b')) {
    bool hex = at(i_ + 1) == 'x';
    size_t k = i_ + 2;
    while (hex ? isHex(at(k)) : (at(k) == '0' || at(k) == '1')) ++k;
    // Needs at least one digit and no name character after them. "0x" and "0x1G" fail this, and
    // the scan below then stops at the x and hands the text to lexWord.
    if (k > i_ + 2 && !isIdentChar(at(k))) {
      i_ = k;
      Token& t = push(hex ? Tok::Hex : Tok::Bit, start, i_);
      t.str = hex ? decodeHex(s_.substr(start + 2, k - start - 2)) : decodeBits(s_.substr(start + 2, k - start - 2));
      return true;
    }
  }
  // Scans with k and leaves i_ alone, so that lexWord can start over from the first digit.
  size_t k = i_;
  while (isDigit(at(k))) ++k;
  bool point = false;
  if (at(k) == '.') {
    point = true;
    ++k;
    while (isDigit(at(k))) ++k;
  }
  bool exponent = false;
  if (at(k) == 'e' || at(k) == 'E') {
    size_t e = k + 1;
    if (at(e) == '+' || at(e) == '-') ++e;
    // The "e" belongs to the number only if a digit follows, after an optional sign. In "1e" it
    // does not, so the whole is a word; in "1.5e" the number ends at 1.5 and "e" is the next
    // token.
    if (isDigit(at(e))) {
      while (isDigit(at(e))) ++e;
      k = e;
      exponent = true;
    }
  }
  if (!point && !exponent && isIdentChar(at(k))) return lexWord(start);  // 123abc
  if (!point && exponent && isIdentChar(at(k))) return lexWord(start);   // 1e5x
  i_ = k;
  push(exponent ? Tok::Float : (point ? Tok::Decimal : Tok::Int), start, i_);
  return true;
}

std::string_view Lexer::decodeHex(std::string_view digits) {
  size_t n = (digits.size() + 1) / 2;
  char* p = static_cast<char*>(arena_.Allocate(n, 1));
  size_t d = 0, o = 0;
  // An odd count puts the lone digit in a byte of its own at the front, as if a zero came before
  // it: "ABC" gives the bytes 0A BC.
  if (digits.size() % 2 == 1) p[o++] = static_cast<char>(hexVal(digits[d++]));
  for (; d < digits.size(); d += 2) p[o++] = static_cast<char>(hexVal(digits[d]) << 4 | hexVal(digits[d + 1]));
  return {p, n};
}

std::string_view Lexer::decodeBits(std::string_view bits) {
  size_t n = (bits.size() + 7) / 8;
  if (n == 0) return {};
  char* p = static_cast<char*>(arena_.Allocate(n, 1));
  // Pads on the left to whole bytes by starting the count at the number of missing bits. "101" has
  // lead 5, so its third bit brings the count to 8 and writes one byte of value 5.
  size_t lead = n * 8 - bits.size();
  unsigned v = 0;
  size_t o = 0, count = lead;
  for (char b : bits) {
    v = (v << 1) | static_cast<unsigned>(b == '1');
    if (++count % 8 == 0) {
      p[o++] = static_cast<char>(v);
      v = 0;
    }
  }
  return {p, n};
}

bool Lexer::lexQuotedHex(size_t start) {
  size_t k = i_ + 2;
  while (isHex(at(k))) ++k;
  // Unlike 0x literals, the quoted form needs an even number of digits, so x'ABC' is refused. x''
  // passes and decodes to no bytes.
  if (at(k) != '\'' || (k - i_ - 2) % 2 != 0) return false;
  Token& t = push(Tok::Hex, start, k + 1);
  t.str = decodeHex(s_.substr(i_ + 2, k - i_ - 2));
  i_ = k + 1;
  return true;
}

bool Lexer::lexQuotedBit(size_t start) {
  size_t k = i_ + 2;
  while (at(k) == '0' || at(k) == '1') ++k;
  if (at(k) != '\'') return false;
  Token& t = push(Tok::Bit, start, k + 1);
  t.str = decodeBits(s_.substr(i_ + 2, k - i_ - 2));
  i_ = k + 1;
  return true;
}

// Reads a quoted run starting at i_ (on the quote); doubled quotes and, when escapes is set,
// backslash sequences are decoded. False when the quote is not closed.
bool Lexer::readQuoted(char q, bool escapes, std::string_view& decoded) {
  // The first pass finds the closing quote and notes whether anything needs decoding. i_ moves
  // only once that quote is found.
  size_t k = i_ + 1;
  size_t contentStart = k;
  bool plain = true;
  while (true) {
    if (k >= s_.size()) return false;
    char c = s_[k];
    if (c == q) {
      // A doubled quote must be ruled out before this one is taken as the end, so 'it''s' reads on
      // past the pair.
      if (at(k + 1) == static_cast<unsigned char>(q)) {
        plain = false;
        k += 2;
        continue;
      }
      break;
    }
    if (c == '\\' && escapes) {
      plain = false;
      // Set before the string is known to close, so that for `'\'`, left open by its escape,
      // Parser::Parse still learns that a second reading without escapes is worth trying.
      sawBackslashEscape_ = true;
      // Jumps over the escaped character too, so an escaped quote doesn't end the string. A
      // backslash at the very end carries k past the text and the string counts as unclosed.
      k += 2;
      continue;
    }
    ++k;
  }
  size_t end = k;  // on the closing quote
  i_ = k + 1;
  // Nothing to decode, so the result is a view of the source and costs no arena memory.
  if (plain) {
    decoded = s_.substr(contentStart, end - contentStart);
    return true;
  }
  std::string buf;
  buf.reserve(end - contentStart);
  for (size_t j = contentStart; j < end; ++j) {
    char c = s_[j];
    if (c == q && j + 1 < end + 1 && s_[j + 1] == q) {
      buf += q;
      ++j;
    } else if (c == '\\' && escapes && j + 1 < end) {
      char e = s_[++j];
      switch (e) {
        case '0': buf += '\0'; break;
        case 'b': buf += '\b'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'Z': buf += '\x1a'; break;
        // These two keep their backslash, so that a LIKE pattern can still tell an escaped
        // wildcard from a live one. In the default case the backslash is dropped, leaving the
        // character itself.
        case '%': buf += "\\%"; break;
        case '_': buf += "\\_"; break;
        default: buf += e; break;
      }
    } else {
      buf += c;
    }
  }
  decoded = arena_.Copy(buf);
  return true;
}

bool Lexer::lexString(size_t start, char q, Tok type) {
  std::string_view decoded;
  if (!readQuoted(q, backslashEscapes_, decoded)) return false;
  Token& t = push(type, start, i_);
  t.str = decoded;
  return true;
}

bool Lexer::lexQuotedIdent(size_t start) {
  std::string_view decoded;
  if (!readQuoted('`', false, decoded)) return false;
  Token& t = push(Tok::QuotedIdent, start, i_);
  // Replaces the quoted source text by the bare name, so code reading text sees `name` and name
  // alike; pos stays on the opening backtick.
  t.text = decoded;
  t.str = decoded;
  return true;
}

// The token's text keeps the "@" or "@@" while str holds the name alone. Dots are part of an
// unquoted name: @@session.sql_mode has str "session.sql_mode", with the scope left for the reader
// of the token to split off.
bool Lexer::lexVariable(size_t start) {
  if (at(i_ + 1) == '@') {
    i_ += 2;
    size_t nameStart = i_;
    while (i_ < s_.size() && (isIdentChar(at(i_)) || at(i_) == '.')) ++i_;
    if (i_ == nameStart) {
      if (at(i_) != '`') return false;
      std::string_view decoded;
      if (!readQuoted('`', false, decoded)) return false;
      push(Tok::SysVar, start, i_).str = decoded;
      return true;
    }
    push(Tok::SysVar, start, i_).str = s_.substr(nameStart, i_ - nameStart);
    return true;
  }
  ++i_;
  unsigned char c = at(i_);
  if (c == '\'' || c == '"' || c == '`') {
    std::string_view decoded;
    if (!readQuoted(static_cast<char>(c), c != '`', decoded)) return false;
    push(Tok::UserVar, start, i_).str = decoded;
    return true;
  }
  size_t nameStart = i_;
  while (i_ < s_.size() && (isIdentChar(at(i_)) || at(i_) == '.')) ++i_;
  if (i_ == nameStart) return false;
  push(Tok::UserVar, start, i_).str = s_.substr(nameStart, i_ - nameStart);
  return true;
}

// An operand has just ended: what follows is in an operator's place.
bool Lexer::afterOperand() const {
  if (out_.empty()) return false;
  const Token& t = out_.back();
  switch (t.type) {
    case Tok::Ident:
      // A reserved word such as SELECT or AND leaves an operand still due, but NULL, TRUE and
      // FALSE are reserved words that are values themselves.
      return !t.reserved || t.kw == Kw::NULL_ || t.kw == Kw::TRUE || t.kw == Kw::FALSE;
    case Tok::QuotedIdent:
    case Tok::String:
    case Tok::NString:
    case Tok::Int:
    case Tok::Decimal:
    case Tok::Float:
    case Tok::Hex:
    case Tok::Bit:
    case Tok::UserVar:
    case Tok::SysVar:
    case Tok::Null:
    case Tok::RParen:
      return true;
    default:
      return false;
  }
}

// PostgreSQL's $$text$$ and $tag$text$tag$; false (nothing read) when the text is not one, as in
// "$5" or an unclosed "$$".
bool Lexer::lexDollarString(size_t start) {
  size_t k = i_ + 1;
  while (k < s_.size() && isIdentChar(at(k)) && at(k) != '$' && !(k == i_ + 1 && isDigit(at(k)))) ++k;
  if (at(k) != '$') return false;
  // The tag includes both dollar signs: in "$a$x$a$" it is "$a$", and the text between the two
  // tags, "x", becomes str as it stands, with no escapes decoded. The search for the closing tag
  // starts past the opening one, so it can't match itself.
  const std::string_view tag = s_.substr(i_, k - i_ + 1);
  const size_t close = s_.find(tag, k + 1);
  if (close == std::string_view::npos) return false;
  i_ = close + tag.size();
  Token& t = push(Tok::String, start, i_);
  t.str = s_.substr(k + 1, close - k - 1);
  return true;
}

// T-SQL's [name], "]]" standing for "]".
bool Lexer::lexBracketIdent(size_t start) {
  size_t k = i_ + 1;
  bool plain = true;
  while (true) {
    if (k >= s_.size()) return false;
    if (s_[k] == ']') {
      // at() gives 0 past the end, so a "]" that is the last byte of the text closes the name.
      if (at(k + 1) != ']') break;
      plain = false;
      k += 2;
      continue;
    }
    ++k;
  }
  std::string_view name = s_.substr(i_ + 1, k - i_ - 1);
  if (!plain) {
    std::string buf;
    for (size_t j = 0; j < name.size(); ++j) {
      buf += name[j];
      // Each "]" left in name is the first of a pair, so its twin is stepped over: "a]]b" becomes
      // "a]b".
      if (name[j] == ']') ++j;
    }
    name = arena_.Copy(buf);
  }
  i_ = k + 1;
  Token& t = push(Tok::QuotedIdent, start, i_);
  t.text = name;
  t.str = name;
  return true;
}

bool Lexer::Next() {
  // Keeps End or Error the last token however often a caller asks for more.
  if (done_) return false;
  if (!skipSpaceAndComments()) {
    push(Tok::Error, i_, i_);
  } else if (i_ >= s_.size()) {
    push(inVersionComment_ ? Tok::Error : Tok::End, i_, i_);  // "/*!" without its "*/" is malformed
  } else if (next()) {
    return true;
  } else {
    push(Tok::Error, i_, i_);
  }
  done_ = true;
  return false;
}

// The tokens hold views into text and arena, so both must outlive out. Whatever out held before is
// discarded.
void Tokenize(std::string_view text, Arena& arena, std::vector<Token>& out, Grammar grammar) {
  out.clear();
  Lexer lexer(text, arena, out, grammar);
  while (lexer.Next()) {
  }
}

}  // namespace quarn::parsers::mysql
