#pragma once
// The one entry point that judges a request: policy stages, then the semantic stage, the
// rule-engine stage and the decision. Every path ends in a verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "application/analyze_config.h"
#include "application/request_parts.h"
#include "domain/context.h"
#include "domain/types.h"
#include "engine/bot/bot_detect.h"
#include "engine/scan/semantic_scan.h"

namespace quarn::application {

domain::AnalysisResult Analyze(const domain::Context& ctx, const domain::IncomingRequest& req,
                               const AnalyzeConfig& config);

struct GeoVerdict {
  bool blocked = false;
  std::string message;
};
GeoVerdict applyGeoblocking(const domain::IncomingRequest& req, const AnalyzeConfig& config);

// Rule-engine failures since the process started; each one let its request through.
uint64_t RuleEngineErrorCount();

// What the policy stages hand to the semantic stage.
struct StageInput {
  const engine::PathExceptionConfig* pathException = nullptr;
  bool semanticOff = false;
  bool ruleEngineOff = false;
  std::string blockKey;
  engine::BotVerdict bot;
};

// Everything after login protection.
domain::AnalysisResult runSemanticAndDecision(const domain::Context& ctx, const domain::IncomingRequest& req,
                                              const AnalyzeConfig& config, const StageInput& in);

// Records a block of the key and, once the key has been blocked often enough, sets a temporary
// block; the expiry when one was set. Keys that name nobody are never escalated.
TimePoint escalateTemporaryBlock(const AnalyzeConfig& config, std::string_view blockKey);

// The whole input of the request: decoded URI, then "\n" and the decoded body when it reads as
// text.
std::string normalizedRequestInput(const domain::IncomingRequest& req);

std::vector<scanPart> semanticInputParts(const domain::IncomingRequest& req);

}  // namespace quarn::application
