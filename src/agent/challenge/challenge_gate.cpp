// When a request must be challenged: exemptions, the bot-likeness test, the clearance cookie
// and the gate itself.
#include <algorithm>

#include "agent/challenge/challenge_serving.h"
#include "agent/challenge/challenge_tables.h"
#include "agent/reputation/ip_reputation.h"
#include "application/request_fields.h"
#include "engine/challenge/good_bots.h"
#include "engine/challenge/challenge_tokens.h"
#include "common/unicode.h"

namespace quarn::agent {
namespace {

// Decides per request whether a challenge page replaces the normal answer. The gate runs the cheap
// exemptions first, then good bots, the bot test and the clearance cookie, and finally writes the
// page for the configured mode. Helpers here compare header text without regard to ASCII case and
// read cookies in place.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The named cookie from every Cookie header, in order; surrounding double quotes dropped.
std::optional<std::string_view> cookieValue(const net::HeaderList& headers, std::string_view name) {
  // The first match wins, even with an empty value. The result is a view into headers and must not
  // outlive them.
  for (const auto& [key, value] : headers) {
    if (!equalsFold(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a semicolon, substr(0, npos) takes the whole remainder, so the last pair needs no
      // special case.
      std::string_view pair = common::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || common::TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view v = common::TrimSpace(pair.substr(eq + 1));
      // The length test keeps a single quote character from being taken as both the opening and
      // the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

const ChallengeOptions& DefaultChallengeOptions() {
  static const ChallengeOptions options;
  return options;
}

std::string ClientIPFromRequest(std::string_view peerAddr, const net::HeaderList& headers,
                                const std::vector<common::IPNetwork>& trustedNetworks) {
  domain::IncomingRequest forwarded;
  forwarded.RemoteAddr = std::string(peerAddr);
  // Forwarding headers are passed on only if trusted networks are configured; otherwise the rule
  // sees the peer address alone.
  if (!trustedNetworks.empty()) {
    // Only the two forwarding headers matter to the rule; the rest is not copied.
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
      std::string_view value = net::HeaderValue(headers, name);
      if (!value.empty()) forwarded.Headers[std::string(name)].emplace_back(value);
    }
  }
  return application::clientIPForGeo(forwarded, trustedNetworks);
}

bool isChallengeSkippable(const net::HttpRequest& req) {
  std::string_view path = req.Path();
  if (path.starts_with("/_quarn/")) return true;
  // A missing Accept header does not exempt a request; one such as "application/json" does, as its
  // sender could not show an HTML page.
  if (net::HasHeader(req.headers, "Accept") && !contains(req.Header("Accept"), "text/html")) return true;
  if (equalsFold(req.Header("X-Requested-With"), "XMLHttpRequest")) return true;
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension keeps its dot and is lowered first: "/img/Logo.PNG" is looked up as ".png".
    std::string ext = asciiLower(path.substr(dot));
    for (std::string_view known : staticAssetExtensions) {
      if (ext == known) return true;
    }
  }
  return false;
}

// Tests run in turn and the first hit decides: no User-Agent, a known automation marker, no
// Accept-Language, then a claimed browser lacking both fetch-metadata headers.
bool isBotLike(const net::HttpRequest& req) {
  std::string ua = asciiLower(req.Header("User-Agent"));
  if (ua.empty()) return true;
  for (std::string_view marker : automationClientMarkers) {
    if (contains(ua, marker)) return true;
  }
  if (req.Header("Accept-Language").empty()) return true;
  bool claimsBrowser = contains(ua, "mozilla/") && (contains(ua, "chrome/") || contains(ua, "firefox/") ||
                                                    contains(ua, "safari/") || contains(ua, "edg/"));
  // A client that does not claim to be a browser is not held to browser headers.
  if (!claimsBrowser) return false;
  // Browsers send the fetch-metadata headers; a script copying a browser's name rarely does.
  return !net::HasHeader(req.headers, "Sec-Fetch-Mode") && !net::HasHeader(req.headers, "Sec-Fetch-Site");
}

bool hasValidChallengeCookie(const net::HttpRequest& req, const engine::ChallengeConfig& cfg,
                             std::string_view clientIP, const ChallengeOptions& opts) {
  auto value = cookieValue(req.headers, kChallengeCookieName);
  if (!value) return false;
  auto secret = engine::EffectiveChallengeSecret(cfg.SecretKey);
  // Without a usable secret no cookie can be checked, so the request counts as not cleared.
  if (!secret) return false;
  return engine::ValidateChallengeCookie(*secret, *value, clientIP, opts.Env());
}

// Returns true when resp holds a challenge and the caller must not go on with the request; false
// leaves resp untouched.
bool serveChallengeIfNeeded(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg,
                            std::string_view clientIP, bool forced, const goodBotIPChecker* goodBots,
                            const ChallengeOptions& opts) {
  if (cfg == nullptr || !cfg->Enabled) return false;
  if (isChallengeSkippable(req)) return false;
  // Forcing bypasses good bots, the trigger and the cookie, but not the enabled switch or the
  // skippable requests above.
  if (!forced) {
    if (goodBots != nullptr && goodBots->IsGoodBotIP(clientIP)) return false;
    if (engine::IsGoodBot(*cfg, req.Header("User-Agent"))) return false;
    // Any other trigger value challenges every visitor without clearance, bot-like or not.
    if (cfg->Trigger == "on_bot_detect" && !isBotLike(req)) return false;
    // In simulation the cookie is never consulted: every request that gets here is challenged.
    if (!cfg->Simulation && hasValidChallengeCookie(req, *cfg, clientIP, opts)) return false;
  }
  // An unknown or empty type falls through to the JavaScript challenge, so an enabled gate still
  // challenges.
  if (cfg->Type == "adaptive") {
    serveAdaptiveChallenge(req, resp, *cfg, opts);
  } else if (cfg->Type == "hcaptcha") {
    serveHCaptchaChallenge(req, resp, *cfg, opts);
  } else if (cfg->Type == "turnstile") {
    serveTurnstileChallenge(req, resp, *cfg, opts);
  } else if (cfg->Type == "click_puzzle") {
    serveClickPuzzleChallenge(req, resp, *cfg, opts);
  } else {
    serveJSChallenge(req, resp, *cfg, opts);
  }
  // Set after the page is written, in one place for all modes.
  resp.SetHeader("X-Quarn-Mitigated", "challenge");
  return true;
}

}  // namespace quarn::agent
