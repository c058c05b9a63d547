// libFuzzer target: any request document gives a verdict that is valid JSON, and any text
// escaped by jsonEscape is a valid JSON string of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/service/block_response.h"
#include "agent/service/request_document.h"
#include "agent/service/text_helpers.h"

using namespace quarn::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto verdict = analyzeDocument(in, [](const quarn::domain::IncomingRequest& r) {
    quarn::domain::AnalysisResult res;
    res.Action = "block";
    res.Message = r.URI;
    res.MatchDetail = r.Body;
    res.Categories = {r.UserAgent};
    return res;
  });
  if (!nlohmann::json::accept(verdict)) std::abort();
  auto quoted = "\"" + jsonEscape(in) + "\"";
  auto parsed = nlohmann::json::parse(quoted, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  auto block = buildBlockResponse(1, {std::string(in)}, "semantic", in, nullptr, in, in);
  if (block.body.find("{{QUARN_") != std::string::npos && in.find("{{QUARN_") == std::string_view::npos) std::abort();
  return 0;
}
