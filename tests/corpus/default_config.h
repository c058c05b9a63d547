#pragma once
// An AnalyzeConfig made from the built-in default rules document, for the corpus harness, the
// pipeline benchmarks and the rule-engine pipeline test.
#include <memory>

#include "application/analyze_config.h"
#include "common/error.h"
#include "domain/interfaces.h"

namespace quarn::corpus {

// The default document through the real parse: categories, thresholds, body limit, geo, bot and
// semantic sections, path exceptions. The flood limit and temporary blocks are left out: the
// corpus comes from one address and each request must be judged on its own.
Result<application::AnalyzeConfig> DefaultDocumentConfig(std::shared_ptr<domain::WAFAnalyzer> waf);

// The Debian Core Rule Set as a rule engine; an error when it is not installed or does not load.
Result<std::shared_ptr<domain::WAFAnalyzer>> DebianCRS();

}  // namespace quarn::corpus
