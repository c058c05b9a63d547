#include "parsers/javascript/javascript.h"

#include <unordered_map>

extern "C" const TSLanguage* tree_sitter_javascript();

namespace quarn::parsers::javascript {

Program Parse(std::string_view source) {
  if (source.size() > kMaxSourceBytes) return Program{nullptr, source};
  thread_local treesitter::Parser parser(tree_sitter_javascript());
  return Program{parser.ParseValid(source, kParseBudgetBaseMicros + kParseBudgetMicrosPerByte * source.size()), source};
}

TSNode Field(TSNode node, std::string_view field) {
  // The runtime finds a name's id by comparing it with every field name of the language; the
  // ids are fixed, so they are looked up once.
  static const std::unordered_map<std::string_view, TSFieldId> ids = [] {
    std::unordered_map<std::string_view, TSFieldId> m;
    const TSLanguage* language = tree_sitter_javascript();
    const uint32_t count = ts_language_field_count(language);
    for (uint32_t id = 1; id <= count; ++id) {
      if (const char* name = ts_language_field_name_for_id(language, static_cast<TSFieldId>(id)))
        m.emplace(name, static_cast<TSFieldId>(id));
    }
    return m;
  }();
  if (auto it = ids.find(field); it != ids.end()) return ts_node_child_by_field_id(node, it->second);
  return ts_node_child_by_field_name(node, field.data(), static_cast<uint32_t>(field.size()));
}

}  // namespace quarn::parsers::javascript
