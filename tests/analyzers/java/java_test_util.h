/*
 * Boils a list of evidence records down to what a test asserts on.
 */
#pragma once
#include <string>
#include <vector>

#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers::testing {

inline std::vector<std::string> Signals(const std::vector<JavaSemanticEvidence>& evidence) {
  std::vector<std::string> out;
  for (const auto& e : evidence) out.push_back(e.Signal);
  return out;
}

// The pointer refers into the caller's vector, so never pass a temporary.
inline const JavaSemanticEvidence* Find(const std::vector<JavaSemanticEvidence>& evidence, const std::string& signal) {
  for (const auto& e : evidence)
    if (e.Signal == signal) return &e;
  return nullptr;
}

}  // namespace quarn::analyzers::testing
