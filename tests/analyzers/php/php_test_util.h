/*
 * Reduces evidence records to their signal names, keeping order and duplicates, so tests can
 * compare plain lists.
 */
#pragma once
#include <string>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers::testutil {

inline std::vector<std::string> Signals(const std::vector<SemanticEvidence>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.Signal);
  return out;
}

}  // namespace quarn::analyzers::testutil
