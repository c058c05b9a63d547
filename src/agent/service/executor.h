#pragma once
// The agent's local analysis: everything the pipeline needs for one project, built once at
// start from the configuration file and a rules document, then shared read-only by every
// request task.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/agent_config.h"
#include "agent/service/pipeline_seam.h"
#include "agent/service/request_document.h"
#include "common/error.h"
#include "config/config.h"
#include "domain/types.h"
#include "engine/rules/rules_document.h"

namespace quarn::agent {

class localExecutor {
 public:
  localExecutor(AnalyzeConfig cfg, std::optional<engine::ChallengeConfig> challenge, AnalyzeFn analyze);

  // Told of each request the executor judged, with its result.
  using JudgedFn = std::function<void(const domain::IncomingRequest&, const domain::AnalysisResult&)>;
  // Request document in, verdict document out; never fails.
  std::string Analyze(std::string_view requestJSON, const JudgedFn& judged = {}) const;
  // The pipeline's result for one request, with a fresh copy of the configuration.
  domain::AnalysisResult AnalyzeDirect(const domain::IncomingRequest& req) const;
  // A request already decoded, completed (in place) and judged as Analyze does it; an error when
  // the request lacks a required field.
  Result<domain::AnalysisResult> Judge(domain::IncomingRequest& req, const JudgedFn& judged = {}) const;

  const AnalyzeConfig& cfg() const { return cfg_; }
  const engine::ChallengeConfig* Challenge() const { return challenge_ ? &*challenge_ : nullptr; }
  // The pipeline this executor runs (the inline proxy builds per-app executors over it).
  const AnalyzeFn& analyzeFn() const { return analyze_; }

 private:
  AnalyzeConfig cfg_;
  std::optional<engine::ChallengeConfig> challenge_;
  AnalyzeFn analyze_;

  size_t decodedBodyLimit() const;
};

struct ExecutorOptions {
  config::LoadOptions load;  // where the configuration file and environment are read
  AnalyzeFn analyze;         // empty: the pipeline this build links
};

Result<std::shared_ptr<const localExecutor>> buildLocalExecutor(const Config& cfg, const ExecutorOptions& options = {});

// "1"/"safe" -> 1, "3"/"aggressive" -> 3, anything else -> 2.
int64_t parseSensitivity(std::string_view s);
// A rule-set path: kept when empty, absolute or without a base directory; else joined to it.
std::string resolveCRSPath(std::string_view defaultDir, std::string_view path);


}  // namespace quarn::agent
