#pragma once
// Depth-first walk over a statement tree, with a call on entering and on leaving every node.
#include <utility>

#include "parsers/mysql/ast.h"

namespace quarn::parsers::mysql {

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Returns the node to go on with and whether its children are skipped.
  virtual std::pair<Node*, bool> Enter(Node* n) = 0;
  // Returns the node and whether the walk goes on.
  virtual std::pair<Node*, bool> Leave(Node* n) = 0;
};

// Walks n and its children in order; false when a Leave stopped the walk.
bool Walk(Node* n, Visitor& v);

}  // namespace quarn::parsers::mysql
