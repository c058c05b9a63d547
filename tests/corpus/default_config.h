#pragma once
// An AnalyzeConfig made from the built-in default rules document, for the detection tables, the
// pipeline benchmarks and the rule-engine pipeline test.
#include <memory>

#include "application/analyze_config.h"
#include "common/error.h"
#include "domain/interfaces.h"
#include "domain/types.h"

namespace quarn::corpus {

// The default document through the real parse: categories, thresholds, body limit, geo, bot and
// semantic sections, path exceptions. The flood limit and temporary blocks are left out: the
// corpus comes from one address and each request must be judged on its own.
Result<application::AnalyzeConfig> DefaultDocumentConfig(std::shared_ptr<domain::WAFAnalyzer> waf);

// A request as a browser sends it to shop.example from 198.51.100.20; a body comes with its
// Content-Type and Content-Length.
domain::IncomingRequest BrowserRequest(std::string method, std::string uri, std::string body = {},
                                       std::string contentType = {});

// The Debian Core Rule Set as a rule engine; an error when it is not installed or does not load.
Result<std::shared_ptr<domain::WAFAnalyzer>> DebianCRS();

}  // namespace quarn::corpus
