#pragma once
// The SecLang rule-engine stage over the OWASP Core Rule Set: one engine built at start in
// detection-only mode, one transaction per request, reporting the numbers of matched rules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "domain/interfaces.h"

namespace quarn::waf {

struct WAFOptions {
  std::string setupFile;          // may be empty or missing: skipped
  std::string rulesGlob;          // may be empty or match nothing: skipped
  int64_t requestBodyLimit = 0;   // <= 0: 1 MiB
  int64_t inMemoryLimit = 0;      // <= 0: the request body limit
  int64_t responseBodyLimit = 0;  // <= 0: response bodies are not inspected
  // Persistent collections; a private directory (mode 0700) is created when empty.
  std::string dataDir;
};

class WAF {
 public:
  ~WAF();
  // The labels of the rule sources loaded: "crs-setup", "rules (N files)".
  const std::vector<std::string>& LoadedSources() const;
  const std::string& DataDir() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

Result<std::shared_ptr<WAF>> NewWAF(const WAFOptions& options);

// The rule engine as the pipeline's WAFAnalyzer.
class RuleEngineAnalyzer : public domain::WAFAnalyzer {
 public:
  explicit RuleEngineAnalyzer(std::shared_ptr<WAF> waf) : WAF_(std::move(waf)) {}
  Result<std::vector<int64_t>> Analyze(const domain::Context& ctx, const domain::IncomingRequest& req) override;

 private:
  std::shared_ptr<WAF> WAF_;
};

std::shared_ptr<RuleEngineAnalyzer> NewRuleEngineAnalyzer(std::shared_ptr<WAF> waf);

// "10.0.0.1:5555" -> ("10.0.0.1", 5555); "[::1]:443" -> ("[::1]", 443); no port or a bad one: 0.
std::pair<std::string, int> parseRemoteAddr(std::string_view remote);

// The base directives written before the rule set.
std::string BaseDirectives(const std::string& dataDir);

}  // namespace quarn::waf
