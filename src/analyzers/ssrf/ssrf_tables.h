#pragma once
// Fixed tables of the SSRF analyzer, generated into ssrf_tables_gen.cpp.
#include <array>
#include <string_view>

#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

struct ssrfSchemeRow {
  std::string_view scheme;
  std::string_view signal;
  double confidence;
  double weight;
};

extern const std::array<ssrfSchemeRow, 7> ssrfSchemeRows;
// Compared with an address's canonical text.
extern const std::array<std::string_view, 3> ssrfMetadataAddresses;
extern const std::array<std::string_view, 10> ssrfInternalHosts;
// In order; a suffix with a leading dot also matches the bare domain.
extern const std::array<std::string_view, 9> ssrfInternalSuffixes;

extern const StartupPattern ssrfHintPattern;
extern const StartupPattern ssrfURLPattern;
extern const StartupPattern ssrfParamPattern;

}  // namespace quarn::analyzers
