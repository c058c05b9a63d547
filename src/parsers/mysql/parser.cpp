#include "parsers/mysql/parser.h"

#include "parsers/mysql/parser_impl.h"

namespace quarn::parsers::mysql {

Parser::Parser(Grammar grammar) : grammar_(grammar) { tokens_.reserve(64); }

ParseOutput Parser::Parse(std::string_view sql, std::string_view charset, std::string_view collation) {
  (void)charset;  // text is taken as bytes; identifiers and literals keep their encoding
  (void)collation;
  bool sawBackslashEscape = false;
  ParseOutput out = parse(sql, true, &sawBackslashEscape);
  // The other dialects take a backslash in a string as itself: `CONCAT('\','x')` is two strings there.
  if (!out.ok() && grammar_ == Grammar::AnyDialect && sawBackslashEscape) {
    ParseOutput plain = parse(sql, false, nullptr);
    if (plain.ok() || plain.errorAt > out.errorAt) out = std::move(plain);  // the reading that got further
  }
  out.backslashEscape = sawBackslashEscape;
  return out;
}

ParseOutput Parser::parse(std::string_view sql, bool backslashEscapes, bool* sawBackslashEscape) {
  ParseOutput out;
  std::unique_ptr<Arena> arena = spare_ ? std::move(spare_) : std::make_unique<Arena>(4096 + sql.size() * 2);
  // Trees point into the text, so it is copied next to them.
  std::string_view text = arena->Copy(sql);
  tokens_.clear();
  Lexer lexer(text, *arena, tokens_, grammar_, backslashEscapes);
  if (!resumeAfterPrefix(text, lexer)) lexer.Next();
  scratch_.clear();
  memo_.clear();
  detail::ParserImpl impl(tokens_, lexer, *arena, scratch_, memo_, grammar_);
  const bool parsed = impl.ParseStatements(stmts_);
  if (sawBackslashEscape != nullptr) *sawBackslashEscape = lexer.SawBackslashEscape();
  if (!parsed) {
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

bool Parser::KeepPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.back() != ' ') return false;
  for (char c : prefix) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && c != ' ') return false;
  }
  KeptPrefix kept{std::string(prefix), {}, 0};
  Arena arena(256);
  std::vector<Token> tokens;
  Lexer lexer(kept.text, arena, tokens, grammar_);
  while (lexer.Next()) {
  }
  if (tokens.size() < 2 || tokens.back().type != Tok::End) return false;
  tokens.pop_back();
  for (const Token& t : tokens) {
    // Hex, bit and float forms carry decoded bytes or read past a digit run; none is kept.
    if (t.type != Tok::Ident && t.type != Tok::Int) return false;
  }
  kept.end = tokens.back().pos + tokens.back().text.size();
  kept.tokens = std::move(tokens);
  prefixes_.push_back(std::move(kept));
  return true;
}

bool Parser::resumeAfterPrefix(std::string_view text, Lexer& lexer) {
  for (const KeptPrefix& p : prefixes_) {
    if (!text.starts_with(p.text)) continue;
    tokens_.insert(tokens_.end(), p.tokens.begin(), p.tokens.end());
    for (Token& t : tokens_) t.text = std::string_view(text.data() + t.pos, t.text.size());
    lexer.ResumeAt(p.end);
    return true;
  }
  return false;
}

}  // namespace quarn::parsers::mysql
