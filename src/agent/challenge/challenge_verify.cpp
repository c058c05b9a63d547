// The verify path: judges a posted answer by the configured mode and answers with the clearance,
// the next stage, or the same challenge again.
#include "agent/challenge/challenge_page_ops.h"
#include "agent/challenge/challenge_serving.h"
#include "common/url.h"
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/js_proof.h"

namespace quarn::agent {
namespace {

std::string_view field(const common::QueryValues& form, const std::string& name) {
  auto it = form.find(name);
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

void plainText(net::HttpResponse& resp, int status, std::string_view body) {
  resp.status = status;
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  resp.body = std::string(body);
}

void passed(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
            std::string_view clientIP, std::string_view returnPath, const ChallengeOptions& opts) {
  if (cfg.Simulation) {
    serveSimulationSuccess(resp, returnPath);
  } else {
    setChallengeCookieAndRedirect(req, resp, cfg, clientIP, returnPath, opts);
  }
}

void writeIfMade(net::HttpResponse& resp, std::string page) {
  if (!page.empty()) detail::writeHTMLPage(resp, std::move(page));
}

void adaptiveVerify(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
                    std::string_view secret, std::string_view clientIP, const common::QueryValues& form,
                    std::string_view returnPath, const ChallengeOptions& opts) {
  const auto& env = opts.Env();
  if (field(form, "stage") == "2") {
    if (engine::ValidateClickPuzzleToken(secret, field(form, "token"), field(form, "sig"), field(form, "clicked"),
                                         env)) {
      passed(req, resp, cfg, clientIP, returnPath, opts);
      return;
    }
    writeIfMade(resp, detail::adaptivePuzzlePage(cfg, secret, returnPath, kIncorrectSelectionMessage, env));
    return;
  }
  // Stage 1 leads only to the puzzle, yet a forged proof still gets the first stage again.
  if (!engine::ValidateJSChallengeToken(secret, field(form, "token"), field(form, "hless"), env)) {
    detail::writeAdaptiveStage1Page(resp, cfg, returnPath, env);
    return;
  }
  writeIfMade(resp, detail::adaptivePuzzlePage(cfg, secret, returnPath, "", env));
}

// The JavaScript mode. The escalated puzzle posts token, sig and clicked; a JavaScript answer
// never carries sig, so its presence says which of the two this is.
void jsVerify(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig& cfg,
              std::string_view secret, std::string_view clientIP, const common::QueryValues& form,
              std::string_view returnPath, const ChallengeOptions& opts) {
  const auto& env = opts.Env();
  if (!field(form, "sig").empty()) {
    if (engine::ValidateClickPuzzleToken(secret, field(form, "token"), field(form, "sig"), field(form, "clicked"),
                                         env)) {
      passed(req, resp, cfg, clientIP, returnPath, opts);
      return;
    }
    writeIfMade(resp, detail::escalatedPuzzlePage(cfg, secret, returnPath, kIncorrectSelectionMessage, env));
    return;
  }
  std::string_view hless = field(form, "hless");
  if (!engine::ValidateJSChallengeToken(secret, field(form, "token"), hless, env)) {
    detail::writeJSPage(resp, cfg, returnPath, env);
    return;
  }
  if (hless == "1") {
    writeIfMade(resp, detail::escalatedPuzzlePage(cfg, secret, returnPath, "", env));
    return;
  }
  passed(req, resp, cfg, clientIP, returnPath, opts);
}

}  // namespace

std::string sanitizeReturnPath(std::string_view redirect) {
  if (redirect.empty() || redirect[0] != '/') return "/";
  if (redirect.size() > 1 && (redirect[1] == '/' || redirect[1] == '\\')) return "/";
  // Browsers drop tabs and line breaks from a Location, so "/\t/host" would leave the site; a
  // line break would also end the header.
  for (unsigned char c : redirect) {
    if (c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(redirect);
}

void handleChallengeVerify(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg,
                           std::string_view clientIP, const ChallengeOptions& opts) {
  if (cfg == nullptr || !cfg->Enabled) {
    plainText(resp, 404, "not found");
    return;
  }
  auto parsed = common::ParseQuery(req.body);
  if (parsed.error) {
    plainText(resp, 400, "bad request");
    return;
  }
  const common::QueryValues& form = parsed.values;
  const std::string returnPath = sanitizeReturnPath(field(form, "redirect"));
  auto secretOr = engine::EffectiveChallengeSecret(cfg->SecretKey);
  if (!secretOr) return;  // no signing key could be made: nothing can be judged or issued
  std::string_view secret = *secretOr;
  const auto& env = opts.Env();

  if (cfg->Type == "adaptive") {
    adaptiveVerify(req, resp, *cfg, secret, clientIP, form, returnPath, opts);
    return;
  }
  if (cfg->Type == "hcaptcha" || cfg->Type == "turnstile") {
    const bool turnstile = cfg->Type == "turnstile";
    // The provider is asked with the configured secret itself: with none, the answer fails.
    bool ok = turnstile ? verifyTurnstileToken(field(form, "token"), cfg->SecretKey, clientIP, opts)
                        : verifyHCaptchaToken(field(form, "token"), cfg->SecretKey, clientIP, opts);
    if (ok) {
      passed(req, resp, *cfg, clientIP, returnPath, opts);
    } else {
      detail::writeCaptchaPage(resp, *cfg, turnstile, returnPath, env);
    }
    return;
  }
  if (cfg->Type == "click_puzzle") {
    if (engine::ValidateClickPuzzleToken(secret, field(form, "token"), field(form, "sig"), field(form, "clicked"),
                                         env)) {
      passed(req, resp, *cfg, clientIP, returnPath, opts);
      return;
    }
    auto page = engine::BuildClickChallengePage(secret, returnPath, kIncorrectSelectionMessage, env);
    if (page) detail::writeHTMLPage(resp, std::move(*page));
    return;
  }
  jsVerify(req, resp, *cfg, secret, clientIP, form, returnPath, opts);
}

}  // namespace quarn::agent
