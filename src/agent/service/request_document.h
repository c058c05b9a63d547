#pragma once
// The analysis request document and the verdict document: decoding, the required fields, and
// encoding with the members in a fixed order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "domain/types.h"

namespace quarn::agent {

// Decoded leniently (keys in any case, unknown keys ignored); false when it is not a JSON object
// of the right member types.
bool decodeAnalyzeReq(std::string_view json, domain::IncomingRequest& out, std::string& bodyB64);
// The members of a verdict that a block answer is built from.
struct verdictFields {
  std::string Action;
  int64_t Score = 0;
  std::vector<std::string> Categories;
  std::string Message;
  std::string AnalyzeMethod;
  std::string MatchDetail;
  std::string CWE;
};
// Decoded leniently (keys in any case, other members ignored, null as absent); nullopt when it
// is not a JSON object or one of these members has the wrong type.
std::optional<verdictFields> decodeVerdict(std::string_view json);
// The verdict document (members in alphabetical order).
std::string encodeVerdict(const domain::AnalysisResult& result);
// Encoded bodies inflate at most to this size when the caller sets no body limit.
inline constexpr size_t kDefaultDecodedBodyLimit = 64u << 20;

// What every route does to a decoded request before it is judged: the required fields checked,
// the user agent taken from the headers when not given, the body decoded and inflated.
Status completeRequest(domain::IncomingRequest& req, std::string_view bodyB64, size_t maxBodyBytes);

// A request document in, a verdict document out: request errors become allow verdicts with an
// "error" member, anything else is judged. A body sent with a Content-Encoding is judged as the
// application reads it, inflated (up to maxBodyBytes; beyond, or when it does not inflate, as
// it came).
std::string analyzeDocument(std::string_view requestJSON,
                            const std::function<domain::AnalysisResult(const domain::IncomingRequest&)>& judge,
                            size_t maxBodyBytes = kDefaultDecodedBodyLimit);

}  // namespace quarn::agent
