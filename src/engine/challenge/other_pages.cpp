// The captcha pages, the simulation-mode confirmation and the insertion into an operator's page.
#include "common/unicode.h"
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/page_frame.h"

namespace quarn::engine {
namespace {

constexpr std::string_view kTurnstileScript =
    "<script src=\"https://challenges.cloudflare.com/turnstile/v0/api.js\" async defer></script>\n";
constexpr std::string_view kHCaptchaScript = "<script src=\"https://js.hcaptcha.com/1/api.js\" async defer></script>\n";

// The minimum height keeps room for the widget while the provider's script is still loading.
constexpr std::string_view kCaptchaStyle = ".widget{display:flex;justify-content:center;margin:18px 0 6px;min-height:70px}\n";

// The widget calls this function by the name in data-callback, so it has to stay global and cannot
// be wrapped like the browser check.
constexpr std::string_view kCaptchaCallback = R"js(function onVerify(r){
document.getElementById("tk").value=r;
document.getElementById("f").submit();
}
)js";

// Builds the page for both providers. headScript and widgetClass go in as they are and must be
// fixed text; the site key, return path and nonce are escaped.
std::string captchaPage(std::string_view headScript, std::string_view widgetClass, std::string_view siteKey,
                        std::string_view returnPath, std::string_view nonce) {
  pages::Frame frame;
  frame.headExtra = headScript;
  frame.extraStyle = kCaptchaStyle;
  frame.body = "<h1>Security Check</h1>\n<p>Please complete the CAPTCHA below to verify you're a human and continue "
               "to this resource.</p>\n";
  frame.body += "<div class=\"widget\"><div class=\"" + std::string(widgetClass) + "\" data-sitekey=\"" +
                pages::EscapeAttr(siteKey) + "\" data-callback=\"onVerify\" data-theme=\"dark\"></div></div>\n";
  // The provider's response takes the token field, so the nonce travels in a field of its own. The
  // form is submitted by onVerify, which needs the ids tk and f.
  frame.body += "<form id=\"f\" method=\"POST\" action=\"" + std::string(kChallengeVerifyPath) +
                "\" style=\"display:none\">\n<input type=\"hidden\" name=\"token\" id=\"tk\" value=\"\">\n"
                "<input type=\"hidden\" name=\"redirect\" value=\"" +
                pages::EscapeAttr(pages::ReturnPathOrRoot(returnPath)) +
                "\">\n<input type=\"hidden\" name=\"nonce\" value=\"" + pages::EscapeAttr(nonce) + "\">\n</form>\n";
  frame.script = std::string(kCaptchaCallback);
  return pages::RenderFrame(frame);
}

constexpr std::string_view kSimulationStyle = R"css(.check{width:56px;height:56px;margin:0 auto 14px;border-radius:50%;background:rgba(20,184,166,.15);color:#14b8a6;font-size:30px;line-height:56px;font-weight:700}
.info{text-align:left;margin:16px 0 0;padding:14px 16px;border:1px solid #1f2937;border-radius:10px;background:#0f172a}
.info h2{font-size:14px;margin:0 0 6px;color:#f8fafc}
.info p{font-size:14px;margin:0}
)css";

}  // namespace

std::string InjectCustomPage(std::string_view page, std::string_view placeholder, std::string_view fragment) {
  // An empty placeholder has to be kept out: find would match it at every position and the loop
  // below would never advance.
  if (!placeholder.empty() && page.find(placeholder) != std::string_view::npos) {
    std::string out;
    out.reserve(page.size() + fragment.size());
    size_t from = 0;
    // The search goes on in the original page behind each match, so a placeholder inside the
    // fragment is not expanded again. With placeholder "{X}" and fragment "F", "a{X}b{X}" becomes
    // "aFbF".
    for (size_t at; (at = page.find(placeholder, from)) != std::string_view::npos; from = at + placeholder.size()) {
      out.append(page.substr(from, at - from));
      out.append(fragment);
    }
    out.append(page.substr(from));
    return out;
  }
  constexpr std::string_view kBodyEnd = "</body>";
  // The last closing body tag wins, in any letter case, since an earlier one may be text inside a
  // script or comment.
  size_t last = std::string_view::npos;
  // Adding on the left avoids the unsigned wrap that a subtraction would give for a page shorter
  // than the tag.
  for (size_t i = 0; i + kBodyEnd.size() <= page.size(); ++i) {
    if (common::EqualFoldASCII(page.substr(i, kBodyEnd.size()), kBodyEnd)) last = i;
  }
  std::string out;
  out.reserve(page.size() + fragment.size() + 1);
  // With no closing tag, the fragment goes at the very end; browsers still parse it as part of the
  // body.
  if (last == std::string_view::npos) {
    out.append(page);
    out += '\n';
    out.append(fragment);
    return out;
  }
  // The page's own spelling of the tag is kept, because the split is made by position.
  out.append(page.substr(0, last));
  out.append(fragment);
  out += '\n';
  out.append(page.substr(last));
  return out;
}

// The class name is what the provider's script looks for to place its widget, so it belongs with
// that script; the same holds for the hCaptcha page.
std::string BuildTurnstileChallengePage(std::string_view siteKey, std::string_view returnPath,
                                        std::string_view nonce) {
  return captchaPage(kTurnstileScript, "cf-turnstile", siteKey, returnPath, nonce);
}

std::string BuildHCaptchaChallengePage(std::string_view siteKey, std::string_view returnPath, std::string_view nonce) {
  return captchaPage(kHCaptchaScript, "h-captcha", siteKey, returnPath, nonce);
}

// Only reports the result: the page has no form and no script, just a link back to the return
// path.
std::string BuildSimulationSuccessPage(std::string_view returnPath) {
  pages::Frame frame;
  frame.title = "Simulation — Quarn";
  frame.extraStyle = kSimulationStyle;
  frame.body = R"html(<div class="check">&#10003;</div>
<div class="badge">Simulation Mode</div>
<h1>Challenge Passed</h1>
<p>The visitor successfully completed the security challenge.</p>
<div class="info"><h2>What happens in production?</h2><p>A signed clearance cookie would be issued and the visitor redirected to the page they asked for.</p></div>
<div class="info"><h2>Why am I seeing this page?</h2><p>Simulation mode ignores the challenge cookie, so every visit is challenged again. Switch simulation off in the WAF settings to protect visitors for real.</p></div>
)html";
  frame.body += "<a class=\"btn\" href=\"" + pages::EscapeAttr(pages::ReturnPathOrRoot(returnPath)) +
                "\">Try Again →</a>\n";
  return pages::RenderFrame(frame);
}

}  // namespace quarn::engine
