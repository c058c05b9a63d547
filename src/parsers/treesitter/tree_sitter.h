#pragma once
// Owning wrappers over the tree-sitter runtime. A Parser is not thread-safe: keep one per
// thread or per call. Nodes (TSNode) are plain values valid while their Tree lives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <tree_sitter/api.h>

namespace quarn::parsers::treesitter {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

class Parser {
 public:
  explicit Parser(const TSLanguage* language);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses UTF-8 source in full, error recovery included. Returns null only when it failed.
  Tree Parse(std::string_view source);

  // The tree of a source without a syntax error, or null. The answer depends on the source alone,
  // never on time or load: error recovery on junk grows far faster than the text, so a parse
  // that runs past budgetMicros is redone stopping at the first error recovery, which only a
  // source with a syntax error reaches. Only the time spent differs.
  Tree ParseValid(std::string_view source, uint64_t budgetMicros);

  // Null as soon as the parse needs error recovery (the source has a syntax error). It logs
  // every step and so costs about three times a plain parse of a valid source.
  Tree ParseStoppingAtFirstError(std::string_view source);

 private:
  static void onLog(void* self, TSLogType type, const char* message);

  TSParser* parser_;
  size_t cancel_ = 0;
};

// True when the tree has a syntax error anywhere (an ERROR or MISSING node).
inline bool HasError(const Tree& tree) { return !tree || ts_node_has_error(ts_tree_root_node(tree.get())); }

inline std::string_view NodeType(TSNode n) { return ts_node_type(n); }
inline std::string_view NodeText(TSNode n, std::string_view source) {
  uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
  if (start > source.size()) return {};
  if (end > source.size()) end = static_cast<uint32_t>(source.size());
  return source.substr(start, end - start);
}

}  // namespace quarn::parsers::treesitter
