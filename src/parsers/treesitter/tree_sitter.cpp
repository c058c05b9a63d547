#include "parsers/treesitter/tree_sitter.h"

namespace quarn::parsers::treesitter {

Parser::Parser(const TSLanguage* language) : parser_(ts_parser_new()) { ts_parser_set_language(parser_, language); }

Parser::~Parser() { ts_parser_delete(parser_); }

Tree Parser::Parse(std::string_view source) {
  ts_parser_reset(parser_);
  return Tree(ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<uint32_t>(source.size())));
}

void Parser::SetTimeoutMicros(uint64_t micros) { ts_parser_set_timeout_micros(parser_, micros); }

}  // namespace quarn::parsers::treesitter
