#include "parsers/mysql/parser.h"

#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql {

Parser::Parser() { tokens_.reserve(64); }

ParseOutput Parser::Parse(std::string_view sql, std::string_view charset, std::string_view collation) {
  (void)charset;  // text is taken as bytes; identifiers and literals keep their encoding
  (void)collation;
  ParseOutput out;
  std::unique_ptr<Arena> arena = spare_ ? std::move(spare_) : std::make_unique<Arena>(4096 + sql.size() * 2);
  // Trees point into the text, so it is copied next to them.
  std::string_view text = arena->Copy(sql);
  tokens_.clear();
  Lexer lexer(text, *arena, tokens_);
  lexer.Next();
  scratch_.clear();
  memo_.clear();
  detail::ParserImpl impl(tokens_, lexer, *arena, scratch_, memo_);
  if (!impl.ParseStatements(stmts_)) {
    out.error = impl.error();
    out.errorAt = impl.errorAt();
    // At the tail the lexer has reached the end, so the last tokens are known.
    if (impl.failedAtTail() && tokens_.size() >= 2) {
      out.cutShort = true;
      out.endedEarly = impl.failedAtEnd();
      out.lastTokenAt = tokens_.back().type == Tok::Error ? tokens_.back().pos : tokens_[tokens_.size() - 2].pos;
    }
    arena->Reset();
    spare_ = std::move(arena);
    return out;
  }
  if (tokens_.capacity() > 4096) {
    tokens_.clear();
    tokens_.shrink_to_fit();
  }
  if (memo_.capacity() > 4096) {
    memo_.clear();
    memo_.shrink_to_fit();
  }
  out.statements = StatementList(std::move(arena), std::vector<Node*>(stmts_.begin(), stmts_.end()));
  return out;
}

}  // namespace quarn::parsers::mysql
