// Site-verify calls to the captcha providers. Any failure counts as a wrong answer; nothing is
// logged, since the form carries the project's secret.
#include <nlohmann/json.hpp>

#include "agent/challenge/challenge_serving.h"
#include "common/url.h"
#include "net/http_client.h"

namespace quarn::agent {
namespace {

// Posts a captcha token to its provider and reduces the reply to yes or no. Both public checks
// differ only in the URL they take from the options and share one request path.
constexpr size_t kMaxVerifyAnswerBytes = 64 << 10;

bool siteVerify(const std::string& url, std::string_view token, std::string_view secret, std::string_view clientIP,
                std::chrono::milliseconds timeout) {
  // An unset secret therefore fails every answer, without a network call.
  if (token.empty() || secret.empty()) return false;
  net::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Escaping keeps a token from adding form fields: "a&b=c" is sent as "a%26b%3Dc".
  request.body = "secret=" + common::QueryEscape(secret) + "&response=" + common::QueryEscape(token) +
                 "&remoteip=" + common::QueryEscape(clientIP);
  request.timeout = timeout;
  request.maxResponseBytes = kMaxVerifyAnswerBytes;
  auto answer = net::Do(request);
  if (!answer) return false;
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto success = doc.find("success");
  // The type is tested first because get<bool>() throws on other types; the string "true" does not
  // pass.
  return success != doc.end() && success->is_boolean() && success->get<bool>();
}

}  // namespace

bool verifyHCaptchaToken(std::string_view token, std::string_view secret, std::string_view clientIP,
                         const ChallengeOptions& opts) {
  return siteVerify(opts.hcaptchaVerifyURL, token, secret, clientIP, opts.siteVerifyTimeout);
}

bool verifyTurnstileToken(std::string_view token, std::string_view secret, std::string_view clientIP,
                          const ChallengeOptions& opts) {
  return siteVerify(opts.turnstileVerifyURL, token, secret, clientIP, opts.siteVerifyTimeout);
}

}  // namespace quarn::agent
