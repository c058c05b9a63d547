#pragma once
// The SQL adapter of the semantic scan: the text parsed as it stands and spliced into the places
// a client value lands in a query, the analyzer's verdict on each, and the parse-free fallback.
#include <string_view>

#include "engine/scan/semantic_scan.h"

namespace quarn::engine {

semanticResult scanSQL(std::string_view text, const SemanticConfig& config);

}  // namespace quarn::engine
