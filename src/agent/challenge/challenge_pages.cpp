// The page each challenge mode serves, the simulation page and the clearance cookie.
#include "agent/challenge/challenge_page_ops.h"
#include "agent/challenge/challenge_serving.h"
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/good_bots.h"

namespace quarn::agent {
namespace detail {
namespace {

// Hidden form fields that travel back with the puzzle answer when an operator's own page is used.
// The verify path compares stage with "2" to tell a puzzle answer from a first-stage JavaScript
// proof.
constexpr std::string_view kAdaptiveStageFields =
    "<input type=\"hidden\" name=\"ct\" value=\"adaptive\">\n<input type=\"hidden\" name=\"stage\" value=\"2\">\n";

// Writes the JavaScript check (the operator's page with the fragment, or the built-in page
// made by builtIn) with a new nonce; nothing when no nonce can be made.
template <typename BuildPage>
void writeNoncePage(net::HttpResponse& resp, const engine::ChallengeConfig& cfg, std::string_view returnPath,
                    const engine::ChallengeEnv& env, BuildPage builtIn) {
  // This key signs the nonce, so it is fetched first; both early returns leave resp exactly as the
  // caller passed it in.
  auto secret = engine::EffectiveChallengeSecret(cfg.SecretKey);
  if (!secret) return;
  auto nonce = engine::GenerateChallengeNonce(*secret, env);
  if (!nonce) return;
  // An operator's page takes priority, and builtIn is then not called. The same fragment can serve
  // the JavaScript mode and the first adaptive stage, because the verify path picks the mode from
  // the configured type and treats a missing stage as the first.
  if (!cfg.CustomJSChallengeHTML.empty()) {
    writeHTMLPage(resp, engine::InjectCustomPage(cfg.CustomJSChallengeHTML, engine::kChallengeInjectPlaceholder,
                                                 engine::BuildJSChallengeInject(returnPath, *nonce)));
    return;
  }
  writeHTMLPage(resp, builtIn(returnPath, *nonce));
}

}  // namespace

// Shared last step of the HTML pages here: it sets the whole success answer at once, so callers
// must have the page ready before calling. Pages carry a fresh nonce or puzzle token, which is why
// caches are told not to keep them.
void writeHTMLPage(net::HttpResponse& resp, std::string body) {
  resp.status = 200;
  resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  resp.SetHeader("Cache-Control", std::string(kNoStoreHTML));
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

// The result is a view into req.target or a literal, so it must not be used after req is gone.
std::string_view returnPathOf(const net::HttpRequest& req) {
  if (req.target.empty()) return "/";
  return req.target;
}

// Makes the puzzle page for the click mode and for a JavaScript client that has to do more. An
// empty result means no puzzle could be made, and callers must test for it before writing a
// response. The message is shown with the puzzle; it is empty on a first showing.
std::string escalatedPuzzlePage(const engine::ChallengeConfig& cfg, std::string_view secret,
                                std::string_view returnPath, std::string_view message,
                                const engine::ChallengeEnv& env) {
  // With an operator's page only the widget is built and put in at the placeholder; otherwise the
  // engine makes the complete page. The empty argument to the widget means no extra form fields.
  if (!cfg.CustomClickPuzzleHTML.empty()) {
    auto widget = engine::BuildClickPuzzleWidget(secret, returnPath, message, "", env);
    if (!widget) return {};
    return engine::InjectCustomPage(cfg.CustomClickPuzzleHTML, engine::kChallengeInjectPlaceholder, *widget);
  }
  auto page = engine::BuildClickChallengePage(secret, returnPath, message, env);
  return page ? std::move(*page) : std::string{};
}

// Works like escalatedPuzzlePage, but the form also says it is the second stage. Without those
// fields adaptiveVerify would judge the puzzle answer as a JavaScript proof and send the client
// back to the start.
std::string adaptivePuzzlePage(const engine::ChallengeConfig& cfg, std::string_view secret,
                               std::string_view returnPath, std::string_view message,
                               const engine::ChallengeEnv& env) {
  if (!cfg.CustomClickPuzzleHTML.empty()) {
    auto widget = engine::BuildClickPuzzleWidget(secret, returnPath, message, kAdaptiveStageFields, env);
    if (!widget) return {};
    return engine::InjectCustomPage(cfg.CustomClickPuzzleHTML, engine::kChallengeInjectPlaceholder, *widget);
  }
  auto page = engine::BuildAdaptiveClickChallengePage(secret, returnPath, message, env);
  return page ? std::move(*page) : std::string{};
}

// Also called by the verify path when a proof fails, so the client gets a page with a new nonce
// rather than the one just refused.
void writeJSPage(net::HttpResponse& resp, const engine::ChallengeConfig& cfg, std::string_view returnPath,
                 const engine::ChallengeEnv& env) {
  writeNoncePage(resp, cfg, returnPath, env, [](std::string_view ret, std::string_view nonce) {
    return engine::BuildJSChallengePage(ret, nonce);
  });
}

void writeAdaptiveStage1Page(net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                             std::string_view returnPath, const engine::ChallengeEnv& env) {
  writeNoncePage(resp, cfg, returnPath, env, [](std::string_view ret, std::string_view nonce) {
    return engine::BuildAdaptiveJSChallengePage(ret, nonce);
  });
}

// The turnstile flag selects the provider's page; both use the same SiteKey setting. Operator
// pages are not consulted in this mode.
void writeCaptchaPage(net::HttpResponse& resp, const engine::ChallengeConfig& cfg, bool turnstile,
                      std::string_view returnPath, const engine::ChallengeEnv& env) {
  auto secret = engine::EffectiveChallengeSecret(cfg.SecretKey);
  if (!secret) return;
  auto nonce = engine::GenerateChallengeNonce(*secret, env);
  if (!nonce) return;
  writeHTMLPage(resp, turnstile ? engine::BuildTurnstileChallengePage(cfg.SiteKey, returnPath, *nonce)
                                : engine::BuildHCaptchaChallengePage(cfg.SiteKey, returnPath, *nonce));
}

}  // namespace detail

void serveJSChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                      const ChallengeOptions& opts) {
  detail::writeJSPage(resp, cfg, detail::returnPathOf(req), opts.Env());
}

void serveClickPuzzleChallenge(const net::HttpRequest& req, net::HttpResponse& resp,
                               const engine::ChallengeConfig& cfg, const ChallengeOptions& opts) {
  auto secret = engine::EffectiveChallengeSecret(cfg.SecretKey);
  if (!secret) return;
  std::string page = detail::escalatedPuzzlePage(cfg, *secret, detail::returnPathOf(req), "", opts.Env());
  // An empty page means the puzzle could not be made; resp then stays untouched instead of
  // becoming an empty 200.
  if (!page.empty()) detail::writeHTMLPage(resp, std::move(page));
}

void serveAdaptiveChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                            const ChallengeOptions& opts) {
  detail::writeAdaptiveStage1Page(resp, cfg, detail::returnPathOf(req), opts.Env());
}

void serveHCaptchaChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                            const ChallengeOptions& opts) {
  detail::writeCaptchaPage(resp, cfg, false, detail::returnPathOf(req), opts.Env());
}

void serveTurnstileChallenge(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                             const ChallengeOptions& opts) {
  detail::writeCaptchaPage(resp, cfg, true, detail::returnPathOf(req), opts.Env());
}

void serveSimulationSuccess(net::HttpResponse& resp, std::string_view returnPath) {
  detail::writeHTMLPage(resp, engine::BuildSimulationSuccessPage(returnPath.empty() ? "/" : returnPath));
}

// Ends a passed challenge: issues the clearance cookie and sends the browser back. returnPath goes
// into the Location header unchanged, so the caller must pass a checked local path, as
// handleChallengeVerify does with sanitizeReturnPath.
void setChallengeCookieAndRedirect(const net::HttpRequest& req, net::HttpResponse& resp,
                                   const engine::ChallengeConfig& cfg, std::string_view clientIP,
                                   std::string_view returnPath, const ChallengeOptions& opts) {
  auto secret = engine::EffectiveChallengeSecret(cfg.SecretKey);
  if (!secret) return;
  // The value is made from the client address and the lifetime, so both must be settled before
  // this call. On failure no redirect is written, since without the cookie the client would only
  // be challenged again.
  auto value = engine::GenerateChallengeCookieWithTTL(*secret, clientIP, engine::CookieTTL(cfg), opts.Env());
  if (!value) return;
  std::string cookie = std::string(kChallengeCookieName) + "=" + *value + "; Path=/";
  // A setting of 3600 adds "; Max-Age=3600". With zero or less the attribute is left out, which
  // makes it a session cookie in the browser; the token still gets its own lifetime from
  // CookieTTL.
  if (cfg.CookieTTLSec > 0) cookie += "; Max-Age=" + std::to_string(cfg.CookieTTLSec);
  cookie += "; HttpOnly";
  std::string_view proto = req.Header("X-Forwarded-Proto");
  // Setting bit 0x20 lower-cases an ASCII letter ('H' 0x48 becomes 'h' 0x68), so "HTTPS" matches
  // too. The length test means a list such as "https, http" does not count.
  bool https = proto.size() == 5 && (proto[0] | 0x20) == 'h' && (proto[1] | 0x20) == 't' &&
               (proto[2] | 0x20) == 't' && (proto[3] | 0x20) == 'p' && (proto[4] | 0x20) == 's';
  // Secure is added only for HTTPS clients: over plain HTTP a browser would not send such a cookie
  // back, and the client would meet the challenge again after passing it.
  if (req.tls || https) cookie += "; Secure";
  // Lax still sends the cookie when somebody follows a link from another site; Strict would
  // withhold it there and cause a new challenge.
  cookie += "; SameSite=Lax";
  resp.status = 302;
  // Appended rather than set, so a Set-Cookie header already in the response stays beside this
  // one.
  resp.headers.emplace_back("Set-Cookie", std::move(cookie));
  resp.SetHeader("Location", std::string(returnPath));
  resp.SetHeader("Cache-Control", "no-store");
  resp.body.clear();
}

}  // namespace quarn::agent
