#pragma once
// A CSS Syntax Level 3 tokenizer and a declaration-list parser (the content of a style
// attribute). Token texts are slices of the source as written: escapes are not decoded, so a
// function token reads "expression(" and a URL token "url(x.png)".
#include <string_view>
#include <vector>

namespace quarn::parsers::css {

enum class TokenKind {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  URL,
  BadURL,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  CDO,
  CDC,
  Colon,
  Semicolon,
  Comma,
  LeftBracket,
  RightBracket,
  LeftParen,
  RightParen,
  LeftBrace,
  RightBrace,
  EndOfInput,
};

struct Token {
  TokenKind Kind = TokenKind::EndOfInput;
  std::string_view Text;
};

// Splits a text into tokens one by one; comments are skipped. Never fails: malformed input
// becomes bad-string, bad-url or delim tokens as the standard says.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view source) : src_(source) {}
  Token Next();

 private:
  bool startsIdent(size_t at) const;
  bool startsNumber(size_t at) const;
  bool validEscape(size_t at) const;
  void consumeEscape();
  void consumeName();
  void consumeNumber();
  Token consumeString(char quote, size_t start);
  Token consumeURL(size_t start);
  Token consumeIdentLike(size_t start);
  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  bool more(size_t i) const { return i < src_.size(); }

  std::string_view src_;
  size_t pos_ = 0;
};

enum class ItemKind {
  AtRule,          // an at-rule ended by ";" or the end of input
  BeginAtRule,     // an at-rule with a block (the block's content is skipped)
  Declaration,
  CustomProperty,  // a declaration whose name starts with "--"
  Error,           // malformed input; nothing follows
  End,             // end of input
};

struct Item {
  ItemKind Kind = ItemKind::End;
  std::string_view Name;      // at-keyword without "@", or the declaration's name
  std::vector<Token> Values;  // at-rule prelude or declaration value, white space dropped, nested tokens flattened
};

// Yields the grammar items of a declaration list in order. After an Error or End item every
// further call answers End.
class DeclarationListParser {
 public:
  explicit DeclarationListParser(std::string_view source) : tok_(source) {}
  Item Next();

 private:
  Token read();
  Token peek();
  void skipBlock(TokenKind open);

  Tokenizer tok_;
  Token peeked_;
  bool hasPeeked_ = false;
  bool done_ = false;
};

}  // namespace quarn::parsers::css
