#pragma once
// The MySQL-dialect SQL parser: text in, statement trees out. One Parser is used by one thread
// at a time and keeps its token buffer between parses; it lexes only as far as the parse gets,
// so a text refused at its first words costs little. Each parse's trees live in an arena owned
// by the StatementList it returns.
#include <string>
#include <string_view>
#include <vector>

#include "parsers/mysql/ast.h"
#include "parsers/mysql/lexer.h"

namespace quarn::parsers::mysql {

// Bound on nested constructs (each expression, parenthesis, unary operator and subquery level
// counts; one parenthesised level costs about three), past which a text is refused rather than
// risking the stack. About 330 nested parentheses parse.
inline constexpr int kMaxNestingDepth = 1000;

namespace detail {
// One outcome of parsing a query at a token position. A query parses the same way wherever it
// is met, so trying "(" first as a subquery and then as an expression costs one parse per
// position, not a number of parses that multiplies with every nesting level.
struct QueryMemo {
  Node* node = nullptr;
  uint32_t end = 0;
  uint8_t state = 0;  // 0 unknown, 1 parsed, 2 refused
};
}  // namespace detail

struct ParseOutput {
  StatementList statements;
  std::vector<std::string> warnings;  // none are produced today; kept for the caller's contract
  std::string error;                  // empty when the text parsed
  size_t errorAt = 0;                 // with error: where in the text the parse failed
  // On a syntax error at the text's last token or at its end (a statement cut short, or a stray
  // tail): where the last token starts, so a caller can retry without it.
  bool cutShort = false;
  bool endedEarly = false;  // with cutShort: the text ended where more was due
  size_t lastTokenAt = 0;
  // A backslash escaped something in a string the parse reached: the text reads otherwise where
  // a backslash is a backslash.
  bool backslashEscape = false;
  bool ok() const { return error.empty(); }
};

class Parser {
 public:
  explicit Parser(Grammar grammar = Grammar::MySQL);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // charset and collation empty: the defaults (utf8mb4). Any other value is accepted as-is.
  ParseOutput Parse(std::string_view sql, std::string_view charset = {}, std::string_view collation = {});

  // Lexes prefix once, so that a text opening with it skips lexing those bytes again. Only words
  // and numbers separated by spaces, ending in a space, qualify: each of their tokens ends at a
  // space, so what follows cannot change them. False, and nothing kept, for any other prefix.
  bool KeepPrefix(std::string_view prefix);

 private:
  struct KeptPrefix {
    std::string text;
    std::vector<Token> tokens;  // their views are rebased onto each parsed text
    size_t end = 0;             // where the last token ends
  };
  ParseOutput parse(std::string_view sql, bool backslashEscapes, bool* sawBackslashEscape);
  // Puts the tokens of a kept prefix that text opens with in tokens_; false when none fits.
  bool resumeAfterPrefix(std::string_view text, Lexer& lexer);

  std::vector<Token> tokens_;
  std::vector<Node*> scratch_;
  std::vector<Node*> stmts_;  // a failed parse allocates no list
  std::vector<detail::QueryMemo> memo_;
  std::unique_ptr<Arena> spare_;  // kept after a failed parse, so that one costs no allocation
  std::vector<KeptPrefix> prefixes_;
  Grammar grammar_;
};

}  // namespace quarn::parsers::mysql
