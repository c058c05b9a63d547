#pragma once
// What the local executor hands the analysis pipeline, and the pipeline itself as a function
// object, so tests can put a recording pipeline in its place.
#include <functional>
#include <string>

#include "application/analyze_config.h"
#include "common/error.h"
#include "domain/context.h"
#include "domain/types.h"
#include "engine/rules/rules_document.h"

namespace quarn::agent {

using AnalyzeConfig = application::AnalyzeConfig;

using AnalyzeFn =
    std::function<domain::AnalysisResult(const domain::Context&, const domain::IncomingRequest&, const AnalyzeConfig&)>;

// The rules document: the file at rulesPath, or the built-in document when it is blank.
Result<engine::LoadResult> loadRuleConfig(const std::string& rulesPath);

// The analysis pipeline.
AnalyzeFn DefaultAnalyze();

}  // namespace quarn::agent
