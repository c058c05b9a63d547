#include "parsers/javascript/javascript.h"

extern "C" const TSLanguage* tree_sitter_javascript();

namespace quarn::parsers::javascript {

Program Parse(std::string_view source) {
  if (source.size() > kMaxSourceBytes) return Program{nullptr, source};
  thread_local treesitter::Parser parser(tree_sitter_javascript());
  return Program{parser.ParseValid(source, kParseBudgetBaseMicros + kParseBudgetMicrosPerByte * source.size()), source};
}

TSNode Field(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

}  // namespace quarn::parsers::javascript
