/*
 * Splits CSS text into tokens and groups them into the items of a declaration list.
 * Tokenizer::Next drops comments, chooses a token by its first characters and lets the consume
 * helpers move pos_ forward; the token text is the slice from its start to pos_.
 * DeclarationListParser pulls those tokens through read and peek, with one token of lookahead, and
 * keeps a stack of expected closers so that a semicolon inside brackets does not end an item.
 * Malformed input gives BadString, BadURL or Error results instead of exceptions.
 */
#include "parsers/css/css_syntax.h"

namespace quarn::parsers::css {

namespace {

bool isNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || isNewline(c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays whole within a name.
// The cast matters where char is signed: 0xC3 would be negative and fail the comparison.
bool isNameStart(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}
bool isName(char c) { return isNameStart(c) || isDigit(c) || c == '-'; }
// Leaves out tab, line feed, form feed and carriage return, which isSpace accepts.
bool isNonPrintable(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1f) || u == 0x7f;
}
// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A backslash before a newline or at the end of input is no escape.
bool Tokenizer::validEscape(size_t i) const { return at(i) == '\\' && more(i + 1) && !isNewline(at(i + 1)); }

// Only looks ahead. "-a", "--" and "-\66" can start a name, but "-1" cannot.
bool Tokenizer::startsIdent(size_t i) const {
  char c = at(i);
  if (c == '-') {
    char n = at(i + 1);
    return (more(i + 1) && (isNameStart(n) || n == '-')) || validEscape(i + 1);
  }
  if (more(i) && isNameStart(c)) return true;
  return validEscape(i);
}

// Accepts "5", ".5", "+5" and "-.5"; a sign or a dot with no digit after it is left to become a
// delimiter.
bool Tokenizer::startsNumber(size_t i) const {
  char c = at(i);
  if (c == '+' || c == '-') {
    if (isDigit(at(i + 1))) return true;
    return at(i + 1) == '.' && isDigit(at(i + 2));
  }
  if (c == '.') return isDigit(at(i + 1));
  return isDigit(c);
}

void Tokenizer::consumeEscape() {
  // pos_ is just past the backslash
  if (!more(pos_)) return;
  if (isHex(at(pos_))) {
    // Takes at most six hex digits and then one white space, which ends the escape and belongs to
    // it: in "\41 b" the space is consumed and the name goes on with b. "\r\n" counts as one white
    // space.
    for (int n = 0; n < 6 && isHex(at(pos_)); ++n) ++pos_;
    if (more(pos_) && isSpace(at(pos_))) {
      if (at(pos_) == '\r' && at(pos_ + 1) == '\n') ++pos_;
      ++pos_;
    }
    return;
  }
  // Skips one byte. If it begins a multi-byte character, the remaining bytes are 0x80 or above and
  // the caller's loop takes them as ordinary ones.
  ++pos_;
}

void Tokenizer::consumeName() {
  while (more(pos_)) {
    if (isName(at(pos_))) {
      ++pos_;
    } else if (validEscape(pos_)) {
      ++pos_;
      consumeEscape();
    } else {
      return;
    }
  }
}

void Tokenizer::consumeNumber() {
  if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
  while (isDigit(at(pos_))) ++pos_;
  // The dot belongs to the number only with a digit after it, so "1." gives 1 and leaves the dot
  // for the next token.
  if (at(pos_) == '.' && isDigit(at(pos_ + 1))) {
    pos_ += 2;
    while (isDigit(at(pos_))) ++pos_;
  }
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    // Tries the exponent on a copy of the position. "1e3" is taken whole, while in "1em" no digit
    // follows, so pos_ stays at the "e" and Next reads "em" as the unit.
    size_t p = pos_ + 1;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (isDigit(at(p))) {
      pos_ = p;
      while (isDigit(at(pos_))) ++pos_;
    }
  }
}

Token Tokenizer::consumeString(char quote, size_t start) {
  // pos_ is just past the opening quote
  while (more(pos_)) {
    char c = at(pos_);
    if (c == quote) {
      ++pos_;
      return {TokenKind::String, src_.substr(start, pos_ - start)};
    }
    // The newline then comes out as white space in the next token.
    if (isNewline(c)) return {TokenKind::BadString, src_.substr(start, pos_ - start)};  // newline not consumed
    if (c == '\\') {
      // A backslash as the very last byte stays in the text, and the end of input then closes the
      // string.
      if (!more(pos_ + 1)) {
        ++pos_;
        continue;
      }
      if (isNewline(at(pos_ + 1))) {
        // An escaped newline continues the string: 3 bytes for a backslash with "\r\n", otherwise
        // 2.
        pos_ += (at(pos_ + 1) == '\r' && at(pos_ + 2) == '\n') ? 3 : 2;
        continue;
      }
      ++pos_;
      consumeEscape();
      continue;
    }
    ++pos_;
  }
  return {TokenKind::String, src_.substr(start, pos_ - start)};  // end of input closes it
}

Token Tokenizer::consumeURL(size_t start) {
  // pos_ is just past "url(" and any white space after it
  while (true) {
    if (!more(pos_)) return {TokenKind::URL, src_.substr(start, pos_ - start)};
    char c = at(pos_);
    if (c == ')') {
      ++pos_;
      return {TokenKind::URL, src_.substr(start, pos_ - start)};
    }
    // White space is allowed only ahead of the closing parenthesis or the end: "url(a )" is good,
    // "url(a b)" is bad.
    if (isSpace(c)) {
      while (more(pos_) && isSpace(at(pos_))) ++pos_;
      if (!more(pos_)) return {TokenKind::URL, src_.substr(start, pos_ - start)};
      if (at(pos_) == ')') {
        ++pos_;
        return {TokenKind::URL, src_.substr(start, pos_ - start)};
      }
      break;  // bad url
    }
    if (c == '"' || c == '\'' || c == '(' || isNonPrintable(c)) break;
    if (c == '\\') {
      if (validEscape(pos_)) {
        ++pos_;
        consumeEscape();
        continue;
      }
      break;
    }
    ++pos_;
  }
  // remnants of a bad url: up to and including the next ")" that is not escaped
  while (more(pos_)) {
    if (at(pos_) == ')') {
      ++pos_;
      break;
    }
    // Steps over an escaped ")" so that it does not end the bad url too early.
    if (validEscape(pos_)) {
      ++pos_;
      consumeEscape();
      continue;
    }
    ++pos_;
  }
  return {TokenKind::BadURL, src_.substr(start, pos_ - start)};
}

Token Tokenizer::consumeIdentLike(size_t start) {
  consumeName();
  std::string_view name = src_.substr(start, pos_ - start);
  if (at(pos_) == '(') {
    ++pos_;
    if (equalFold(name, "url")) {
      // Looks past white space with a separate position. Before a quote the result is a plain
      // function token and pos_ stays just after "(", so the white space and the string come out
      // as tokens of their own.
      size_t p = pos_;
      while (more(p) && isSpace(at(p))) ++p;
      if (at(p) == '"' || at(p) == '\'') return {TokenKind::Function, src_.substr(start, pos_ - start)};
      pos_ = p;
      return consumeURL(start);
    }
    return {TokenKind::Function, src_.substr(start, pos_ - start)};
  }
  return {TokenKind::Ident, name};
}

Token Tokenizer::Next() {
  // comments
  while (at(pos_) == '/' && at(pos_ + 1) == '*') {
    size_t end = src_.find("*/", pos_ + 2);
    // A comment that is never closed swallows the rest of the input.
    pos_ = end == std::string_view::npos ? src_.size() : end + 2;
  }
  if (!more(pos_)) return {TokenKind::EndOfInput, {}};
  size_t start = pos_;
  char c = at(pos_);
  auto single = [&](TokenKind k) {
    ++pos_;
    return Token{k, src_.substr(start, 1)};
  };
  if (isSpace(c)) {
    while (more(pos_) && isSpace(at(pos_))) ++pos_;
    return {TokenKind::Whitespace, src_.substr(start, pos_ - start)};
  }
  switch (c) {
    case '"':
    case '\'':
      ++pos_;
      return consumeString(c, start);
    case '#':
      // isName rather than startsIdent, so that "#123" is a hash even though a name cannot start
      // with a digit.
      if (isName(at(pos_ + 1)) || validEscape(pos_ + 1)) {
        ++pos_;
        consumeName();
        return {TokenKind::Hash, src_.substr(start, pos_ - start)};
      }
      return single(TokenKind::Delim);
    case '(':
      return single(TokenKind::LeftParen);
    case ')':
      return single(TokenKind::RightParen);
    case '[':
      return single(TokenKind::LeftBracket);
    case ']':
      return single(TokenKind::RightBracket);
    case '{':
      return single(TokenKind::LeftBrace);
    case '}':
      return single(TokenKind::RightBrace);
    case ',':
      return single(TokenKind::Comma);
    case ':':
      return single(TokenKind::Colon);
    case ';':
      return single(TokenKind::Semicolon);
    case '<':
      if (src_.substr(pos_, 4) == "<!--") {
        pos_ += 4;
        return {TokenKind::CDO, src_.substr(start, 4)};
      }
      return single(TokenKind::Delim);
    case '@':
      if (startsIdent(pos_ + 1)) {
        ++pos_;
        consumeName();
        return {TokenKind::AtKeyword, src_.substr(start, pos_ - start)};
      }
      return single(TokenKind::Delim);
    case '\\':
      if (validEscape(pos_)) return consumeIdentLike(start);
      return single(TokenKind::Delim);
    default:
      break;
  }
  // The order of the tests from here on matters. "-5" has to be tried as a number first, and "-->"
  // has to be caught before startsIdent, which would accept its "--" as the start of a name.
  if (startsNumber(pos_)) {
    consumeNumber();
    // A name right after the digits is the unit, so "10px" is one Dimension token.
    if (startsIdent(pos_)) {
      consumeName();
      return {TokenKind::Dimension, src_.substr(start, pos_ - start)};
    }
    if (at(pos_) == '%') {
      ++pos_;
      return {TokenKind::Percentage, src_.substr(start, pos_ - start)};
    }
    return {TokenKind::Number, src_.substr(start, pos_ - start)};
  }
  if (c == '-' && at(pos_ + 1) == '-' && at(pos_ + 2) == '>') {
    pos_ += 3;
    return {TokenKind::CDC, src_.substr(start, 3)};
  }
  if (startsIdent(pos_)) return consumeIdentLike(start);
  return single(TokenKind::Delim);
}

Token DeclarationListParser::read() {
  if (hasPeeked_) {
    hasPeeked_ = false;
    return peeked_;
  }
  return tok_.Next();
}

// Fills the one-token slot that read empties first, so repeated peeks give the same token and none
// is lost.
Token DeclarationListParser::peek() {
  if (!hasPeeked_) {
    peeked_ = tok_.Next();
    hasPeeked_ = true;
  }
  return peeked_;
}

namespace {

TokenKind closerOf(TokenKind open) {
  switch (open) {
    case TokenKind::LeftParen:
    case TokenKind::Function:
      return TokenKind::RightParen;
    case TokenKind::LeftBracket:
      return TokenKind::RightBracket;
    // Callers pass only kinds that opensBlock accepts, which leaves LeftBrace for the default.
    default:
      return TokenKind::RightBrace;
  }
}

bool opensBlock(TokenKind k) {
  return k == TokenKind::LeftParen || k == TokenKind::Function || k == TokenKind::LeftBracket ||
         k == TokenKind::LeftBrace;
}

}  // namespace

// Skips a simple block whose opener was just read, nested blocks included, without recursion.
void DeclarationListParser::skipBlock(TokenKind open) {
  std::vector<TokenKind> closers{closerOf(open)};
  while (!closers.empty()) {
    Token t = read();
    if (t.Kind == TokenKind::EndOfInput) return;
    // Only the innermost closer counts: in "( ] )" the "]" is ignored and the ")" ends the block.
    if (t.Kind == closers.back()) {
      closers.pop_back();
    } else if (opensBlock(t.Kind)) {
      closers.push_back(closerOf(t.Kind));
    }
  }
}

Item DeclarationListParser::Next() {
  // Set at the end of input and after an error. There is no recovery, so later calls return an
  // empty item even if text remains.
  if (done_) return {};
  while (true) {
    Token t = read();
    switch (t.Kind) {
      case TokenKind::EndOfInput:
        done_ = true;
        return {};
      case TokenKind::Whitespace:
      case TokenKind::Semicolon:
        continue;
      case TokenKind::AtKeyword: {
        Item item{ItemKind::AtRule, t.Text.substr(1), {}};
        std::vector<TokenKind> closers;
        while (true) {
          Token v = read();
          // The end of input also completes the rule. done_ can stay unset, because the tokenizer
          // reports the end again on the next call.
          if (v.Kind == TokenKind::EndOfInput) return item;
          if (closers.empty() && v.Kind == TokenKind::Semicolon) return item;
          if (closers.empty() && v.Kind == TokenKind::LeftBrace) {
            // The block's content is thrown away: "@media print { ... }" gives BeginAtRule with
            // only print in Values.
            skipBlock(v.Kind);
            item.Kind = ItemKind::BeginAtRule;
            return item;
          }
          if (!closers.empty() && v.Kind == closers.back()) {
            closers.pop_back();
          } else if (opensBlock(v.Kind)) {
            closers.push_back(closerOf(v.Kind));
          }
          if (v.Kind != TokenKind::Whitespace) item.Values.push_back(v);
        }
      }
      case TokenKind::Ident: {
        while (peek().Kind == TokenKind::Whitespace) read();
        // White space before the colon has been skipped, so "color : red" is accepted, while a
        // name without a colon ends the parse.
        if (peek().Kind != TokenKind::Colon) {
          done_ = true;
          return {ItemKind::Error, {}, {}};
        }
        read();
        Item item{t.Text.substr(0, 2) == "--" ? ItemKind::CustomProperty : ItemKind::Declaration, t.Text, {}};
        std::vector<TokenKind> closers;
        while (true) {
          // Peeks so that the ending semicolon stays unread; the next call skips it as a
          // separator.
          Token v = peek();
          if (v.Kind == TokenKind::EndOfInput) return item;
          if (closers.empty() && v.Kind == TokenKind::Semicolon) return item;
          read();
          if (!closers.empty() && v.Kind == closers.back()) {
            closers.pop_back();
          } else if (opensBlock(v.Kind)) {
            closers.push_back(closerOf(v.Kind));
          }
          // White space is dropped, but brackets stay: "f(1; 2)" gives f(, 1, ;, 2 and ), with the
          // inner semicolon kept because a closer is pending.
          if (v.Kind != TokenKind::Whitespace) item.Values.push_back(v);
        }
      }
      default:
        done_ = true;
        return {ItemKind::Error, {}, {}};
    }
  }
}

}  // namespace quarn::parsers::css
