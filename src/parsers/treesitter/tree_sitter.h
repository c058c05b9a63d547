#pragma once
// Owning wrappers over the tree-sitter runtime. A Parser is not thread-safe: keep one per
// thread or per call. Nodes (TSNode) are plain values valid while their Tree lives.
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

  // Parses UTF-8 source. Returns null only when the parse was cut off (timeout) or failed.
  Tree Parse(std::string_view source);
  // Gives up on a parse after this long (0: never).
  void SetTimeoutMicros(uint64_t micros);

 private:
  TSParser* parser_;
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
