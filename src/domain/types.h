#pragma once
// The records the analysis pipeline exchanges with its caller.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"

namespace quarn::domain {

// Header names as the caller gave them (not necessarily canonical), each with its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct IncomingRequest {
  std::string Method;
  std::string URI;  // path and query as received, percent-encoding intact
  HeaderMap Headers;
  std::string RemoteAddr;  // normally "host:port"
  std::string Host;
  std::string Body;
  int64_t BodySize = 0;  // below 1: the length of Body counts
  std::string UserAgent;
  std::string RequestID;
  std::string JA3;
};

struct AnalysisResult {
  std::string Action;  // "allow", "log" or "block"
  int64_t Score = 0;
  std::vector<int64_t> RuleIDs;
  std::vector<std::string> Categories;
  TimePoint BlockUntil{};  // zero: none
  std::string Message;
  std::string AnalyzeMethod;  // "body_limit", "policy", "geo", "bot", "semantic", "rule_based", "hybrid"
  std::string MatchDetail;
  std::string MatchSource;
  std::string CWE;
  std::vector<std::string> MITRETechniques;
};

}  // namespace quarn::domain
