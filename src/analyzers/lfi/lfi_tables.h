#pragma once
// Fixed tables of the path-traversal analyzer, generated into lfi_tables_gen.cpp.
#include <array>
#include <string_view>

#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

struct lfiStreamWrapper {
  std::string_view needle;
  std::string_view signal;
};

struct lfiTraversalPattern {
  const StartupPattern* pattern;
  std::string_view signal;
  double confidence;
  double weight;
};

struct lfiSensitivePath {
  std::string_view needle;  // lower case
  std::string_view signal;
  double confidence;
  double weight;
};

// Searched in order; the first needle found wins.
extern const std::array<lfiStreamWrapper, 18> lfiStreamWrappers;
// Tried in order on the lower-cased text.
extern const std::array<lfiTraversalPattern, 33> lfiTraversalPatterns;
// Rows of one signal are contiguous.
extern const std::array<lfiSensitivePath, 66> lfiSensitivePaths;
// Query parameter names whose values are checked as paths.
extern const std::array<std::string_view, 24> lfiPathParamNames;

extern const StartupPattern lfiGatePattern;
extern const StartupPattern lfiTraversalSegmentPattern;
extern const StartupPattern lfiNetworkSharePattern;

}  // namespace quarn::analyzers
