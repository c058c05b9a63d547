/*
 * Recurses through a statement tree depth first, letting the visitor swap or skip a node on entry,
 * and stops at the first refusal from Leave.
 */
#include "parsers/mysql/walk.h"

namespace quarn::parsers::mysql {

bool Walk(Node* n, Visitor& v) {
  if (n == nullptr) return true;
  auto [entered, skip] = v.Enter(n);
  if (entered == nullptr) entered = n;
  if (!skip) {
    for (uint32_t i = 0; i < entered->childCount; ++i) {
      if (!Walk(entered->children[i], v)) return false;
    }
  }
  return v.Leave(entered).second;
}

}  // namespace quarn::parsers::mysql
