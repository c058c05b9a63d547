/*
 * Supplies the HTML shell shared by the challenge pages and the helpers that prepare values for
 * it. RenderFrame joins the parts of a Frame exactly as given, so a caller has to pass variable
 * text through EscapeAttr or JSString before putting it into the body or script.
 */
#include "engine/challenge/page_frame.h"

#include <cstdio>

namespace quarn::engine::pages {
namespace {

// Holds the classes used by more than one page; rules for a single page belong in its extraStyle.
constexpr std::string_view kBaseStyle = R"css(*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0b1120;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:460px;margin:24px;padding:32px 28px;background:#111827;border:1px solid #1f2937;border-radius:16px;box-shadow:0 12px 40px rgba(0,0,0,.5);text-align:center}
.logo{display:block;margin:0 auto 18px;width:44px;height:44px}
h1{font-size:22px;margin:0 0 10px;color:#f8fafc}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px;font-size:15px}
.badge{display:inline-block;margin-bottom:14px;padding:4px 12px;border-radius:999px;background:rgba(20,184,166,.12);color:#14b8a6;font-size:12px;font-weight:600;letter-spacing:.4px}
.divider{height:1px;background:#1f2937;margin:18px 0}
.err{margin:0 0 14px;padding:10px 12px;border-radius:8px;background:rgba(239,68,68,.12);border:1px solid rgba(239,68,68,.4);color:#fca5a5;font-size:14px}
.btn{display:inline-block;margin-top:16px;padding:10px 22px;border:0;border-radius:8px;background:#14b8a6;color:#042f2e;font-weight:700;font-size:15px;cursor:pointer;text-decoration:none}
.btn:hover{background:#2dd4bf}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#14b8a6;text-decoration:none;font-weight:600}
)css";

// Drawn inline so the page needs nothing beyond itself.
constexpr std::string_view kLogo =
    R"svg(<svg class="logo" viewBox="0 0 64 64" xmlns="http://www.w3.org/2000/svg" role="img" aria-label="Quarn"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#14b8a6"/><path d="M32 16a13 13 0 1 0 7.9 23.3l5.6 5.6 3.4-3.4-5.6-5.6A13 13 0 0 0 32 16zm0 6a7 7 0 1 1 0 14 7 7 0 0 1 0-14z" fill="#0b1120"/></svg>)svg";

constexpr std::string_view kFooter =
    R"html(<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>)html";

}  // namespace

// Both kinds of quote are replaced, so the result fits single- and double-quoted attributes. Each
// input character is handled once, so the ampersands added here are not escaped again.
std::string EscapeAttr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSString(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the c < 0x20
  // test and be escaped wrongly instead of copied.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The result is a view of the argument or of a literal, so it must not outlive the caller's text.
std::string_view ReturnPathOrRoot(std::string_view returnPath) { return returnPath.empty() ? "/" : returnPath; }

std::string RenderFrame(const Frame& frame) {
  std::string out;
  // Only a size hint; 4096 stands for the fixed parts, and a longer page simply grows the string.
  out.reserve(4096 + frame.body.size() + frame.script.size() + frame.extraStyle.size());
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"robots\" content=\"noindex, nofollow\">\n<title>";
  out += frame.title;
  out += "</title>\n";
  out += frame.headExtra;
  out += "<style>\n";
  out += kBaseStyle;
  // Comes after the base rules, so a page's rule wins over a base rule of equal specificity.
  out += frame.extraStyle;
  out += "</style>\n</head>\n<body>\n<div class=\"card\">\n";
  out += kLogo;
  out += '\n';
  out += frame.body;
  out += kFooter;
  out += "\n</div>\n";
  // Pages without a script, such as the simulation result, get no empty script element.
  if (!frame.script.empty()) {
    out += "<script>\n";
    out += frame.script;
    out += "</script>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace quarn::engine::pages
