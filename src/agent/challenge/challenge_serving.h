#pragma once
// The challenge in front of a protected application: when a request must first prove it comes
// from a browser or a person, which page it gets, how the answer posted to the verify path is
// judged, and the clearance cookie that lets later requests through. Also the reputation block
// page. Every operation reads only the settings and the request; nothing is kept per client.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "engine/challenge/challenge_tokens.h"
#include "engine/rules/rules_document.h"
#include "net/http.h"

namespace quarn::agent {

class goodBotIPChecker;

inline constexpr std::string_view kChallengeCookieName = "_quarn_ch";
inline constexpr std::string_view kIncorrectSelectionMessage = "Incorrect selection — please try again.";

// Where the captcha answers are checked, and the bound on each call.
struct ChallengeOptions {
  std::string hcaptchaVerifyURL = "https://api.hcaptcha.com/siteverify";
  std::string turnstileVerifyURL = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
  std::chrono::milliseconds siteVerifyTimeout{5'000};
  // Clock and random source of the tokens; null: the process's own.
  const engine::ChallengeEnv* env = nullptr;

  const engine::ChallengeEnv& Env() const { return env != nullptr ? *env : engine::DefaultChallengeEnv(); }
};

const ChallengeOptions& DefaultChallengeOptions();

// The client address: X-Forwarded-For and X-Real-IP count only when the immediate peer lies in
// one of the trusted proxy networks (none by default), by the same rule as the analysis pipeline;
// otherwise the peer's address without its port.
std::string ClientIPFromRequest(std::string_view peerAddr, const net::HeaderList& headers,
                                const std::vector<common::IPNetwork>& trustedNetworks);

// True: the request is never challenged (our own paths, non-page fetches, static assets).
bool isChallengeSkippable(const net::HttpRequest& req);
// True: the request looks like it comes from a script rather than a browser.
bool isBotLike(const net::HttpRequest& req);
bool hasValidChallengeCookie(const net::HttpRequest& req, const engine::ChallengeConfig& cfg,
                             std::string_view clientIP, const ChallengeOptions& opts = DefaultChallengeOptions());

// True when a challenge page has been written as the response (the caller stops there). forced:
// the client is reputation-listed and is challenged whatever its User-Agent, ranges or cookie.
bool serveChallengeIfNeeded(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg,
                            std::string_view clientIP, bool forced, const goodBotIPChecker* goodBots,
                            const ChallengeOptions& opts = DefaultChallengeOptions());

// Answers a POST to the verify path in full.
void handleChallengeVerify(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg,
                           std::string_view clientIP, const ChallengeOptions& opts = DefaultChallengeOptions());

// The 403 page for a reputation-listed client, in the configured format.
void serveIPRepBlockPage(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg);

// The page of each mode for this request (return path: its target). On a failed random source
// they write nothing.
void serveJSChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                      const ChallengeOptions& opts = DefaultChallengeOptions());
void serveClickPuzzleChallenge(const net::HttpRequest& req, net::HttpResponse& resp,
                               const engine::ChallengeConfig& cfg,
                               const ChallengeOptions& opts = DefaultChallengeOptions());
void serveAdaptiveChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                            const ChallengeOptions& opts = DefaultChallengeOptions());
void serveHCaptchaChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                            const ChallengeOptions& opts = DefaultChallengeOptions());
void serveTurnstileChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                             const ChallengeOptions& opts = DefaultChallengeOptions());

void serveSimulationSuccess(net::HttpResponse& resp, std::string_view returnPath);
void setChallengeCookieAndRedirect(const net::HttpRequest& req, net::HttpResponse& resp,
                                   const engine::ChallengeConfig& cfg, std::string_view clientIP,
                                   std::string_view returnPath, const ChallengeOptions& opts = DefaultChallengeOptions());

// A captcha provider's answer check; false on an empty token or secret and on any failure.
bool verifyHCaptchaToken(std::string_view token, std::string_view secret, std::string_view clientIP,
                         const ChallengeOptions& opts = DefaultChallengeOptions());
bool verifyTurnstileToken(std::string_view token, std::string_view secret, std::string_view clientIP,
                          const ChallengeOptions& opts = DefaultChallengeOptions());

// The redirect form field as a local path to send the client back to; anything else is "/".
std::string sanitizeReturnPath(std::string_view redirect);

}  // namespace quarn::agent
