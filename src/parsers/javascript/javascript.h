#pragma once
// JavaScript programs parsed with tree-sitter. Each thread keeps its own parser, since a
// tree-sitter parser may not be shared.
#include <string_view>

#include "parsers/treesitter/tree_sitter.h"

namespace quarn::parsers::javascript {

// A parsed program. Nodes stay valid while the program lives; texts point into the source,
// which the caller keeps alive.
struct Program {
  treesitter::Tree tree;
  std::string_view source;

  // True when the source parsed as a whole program without a syntax error.
  bool Ok() const { return tree && !treesitter::HasError(tree); }
  TSNode Root() const { return ts_tree_root_node(tree.get()); }
  std::string_view Text(TSNode n) const { return treesitter::NodeText(n, source); }
};

// Parses source as a program with this thread's parser.
Program Parse(std::string_view source);

// A named child by field name, or a null node.
TSNode Field(TSNode node, std::string_view field);

}  // namespace quarn::parsers::javascript
