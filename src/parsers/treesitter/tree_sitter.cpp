/*
 * Runs one tree-sitter parser in three ways: in full, under a time budget, or only up to the first
 * error recovery. ParseValid tries the budget first and falls back to the third way when no tree
 * comes back. That way relies on the log callback setting cancel_, the flag the runtime polls, so
 * each parse starts by resetting parser, timeout and flag.
 */
#include "parsers/treesitter/tree_sitter.h"

namespace quarn::parsers::treesitter {

Parser::Parser(const TSLanguage* language) : parser_(ts_parser_new()) {
  ts_parser_set_language(parser_, language);
  ts_parser_set_cancellation_flag(parser_, &cancel_);
}

Parser::~Parser() { ts_parser_delete(parser_); }

Tree Parser::Parse(std::string_view source) {
  // After a cancelled or timed-out parse the runtime would otherwise resume the old one instead of
  // starting on this source.
  ts_parser_reset(parser_);
  ts_parser_set_timeout_micros(parser_, 0);
  cancel_ = 0;
  return Tree(ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size())));
}

Tree Parser::ParseValid(std::string_view source, uint64_t budgetMicros) {
  ts_parser_reset(parser_);
  cancel_ = 0;
  ts_parser_set_timeout_micros(parser_, budgetMicros);
  Tree tree(ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size())));
  ts_parser_set_timeout_micros(parser_, 0);
  if (!tree) tree = ParseStoppingAtFirstError(source);
  if (HasError(tree)) tree.reset();
  return tree;
}

Tree Parser::ParseStoppingAtFirstError(std::string_view source) {
  ts_parser_reset(parser_);
  ts_parser_set_timeout_micros(parser_, 0);
  cancel_ = 0;
  ts_parser_set_logger(parser_, TSLogger{this, &Parser::onLog});
  TSTree* tree = ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  // With the logger left on, a later Parse would pay for logging and cancel itself at its first
  // error.
  ts_parser_set_logger(parser_, TSLogger{nullptr, nullptr});
  cancel_ = 0;
  return Tree(tree);  // null when stopped: the source has a syntax error
}

// Error recovery begins when every parse version has failed; the runtime logs it as "resume".
void Parser::onLog(void* self, TSLogType type, const char* message) {
  if (type == TSLogTypeParse && std::string_view(message).starts_with("resume")) static_cast<Parser*>(self)->cancel_ = 1;
}

}  // namespace quarn::parsers::treesitter
