#pragma once
// Pieces shared by the page operations and the verify path.
#include <string>
#include <string_view>

#include "engine/challenge/challenge_tokens.h"
#include "engine/rules/rules_document.h"
#include "net/http.h"

namespace quarn::agent::detail {

inline constexpr std::string_view kNoStoreHTML = "no-store, no-cache, must-revalidate";

// 200, HTML, not cached, not sniffed.
void writeHTMLPage(net::HttpResponse& resp, std::string body);

// The request's raw target, "/" when empty.
std::string_view returnPathOf(const net::HttpRequest& req);

// The click puzzle the JavaScript mode escalates to: the operator's page with the widget, or
// the built-in page. Empty when no puzzle could be made.
std::string escalatedPuzzlePage(const engine::ChallengeConfig& cfg, std::string_view secret,
                                std::string_view returnPath, std::string_view message,
                                const engine::ChallengeEnv& env);

// The adaptive second stage, the message empty or the retry text.
std::string adaptivePuzzlePage(const engine::ChallengeConfig& cfg, std::string_view secret,
                               std::string_view returnPath, std::string_view message,
                               const engine::ChallengeEnv& env);

// Mode pages for an explicit return path (the verify path serves them again after a failure).
void writeJSPage(net::HttpResponse& resp, const engine::ChallengeConfig& cfg, std::string_view returnPath,
                 const engine::ChallengeEnv& env);
void writeAdaptiveStage1Page(net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                             std::string_view returnPath, const engine::ChallengeEnv& env);
void writeCaptchaPage(net::HttpResponse& resp, const engine::ChallengeConfig& cfg, bool turnstile,
                      std::string_view returnPath, const engine::ChallengeEnv& env);

}  // namespace quarn::agent::detail
