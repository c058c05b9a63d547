#pragma once
// JavaScript programs parsed with tree-sitter. Each thread keeps its own parser, since a
// tree-sitter parser may not be shared.
#include <cstddef>
#include <cstdint>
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

// The tree-sitter runtime shipped with the system (0.20.7) corrupts its heap when it frees an
// error tree that spans 65,535 bytes or more; longer sources are not handed to it.
inline constexpr size_t kMaxSourceBytes = 65534;

// Error recovery in the runtime grows faster than linearly on hostile input ("!!," repeated a
// few thousand times takes seconds). A parse that runs past this budget (a fixed part plus a
// part per byte, several times what a valid program of that size needs) is redone stopping at
// the first syntax error, so the answer never depends on the machine's load.
inline constexpr uint64_t kParseBudgetBaseMicros = 250;
inline constexpr uint64_t kParseBudgetMicrosPerByte = 2;

// Parses source as a program with this thread's parser. The tree is null, so Ok() is false,
// when the source is longer than kMaxSourceBytes or has a syntax error.
Program Parse(std::string_view source);

// A named child by field name, or a null node.
TSNode Field(TSNode node, std::string_view field);

}  // namespace quarn::parsers::javascript
