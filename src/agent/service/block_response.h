#pragma once
// The body a blocked request gets: an HTML page, or a JSON or XML document when the project's
// challenge settings ask for it, filled from the verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/rules_document.h"

namespace quarn::agent {

struct BlockResponse {
  std::string body;
  std::string contentType;
};

BlockResponse buildBlockResponse(int64_t score, const std::vector<std::string>& categories,
                                 std::string_view analyzeMethod, std::string_view matchDetail,
                                 const engine::ChallengeConfig* challenge, std::string_view cwe,
                                 std::string_view message);

}  // namespace quarn::agent
