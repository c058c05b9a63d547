/*
 * Holds six complete HTML pages as constant text: two that challenge the visitor and four that
 * explain a block. Each page carries its own copy of one stylesheet and an inline SVG logo, so it
 * draws without a further request; a change of look has to be repeated in all six. The {{...}}
 * markers are filled in elsewhere. A double closing brace also ends the @keyframes rule, so a
 * substitution must match a whole marker and not the braces alone. In the first page the marker
 * follows the progress text, and the promised redirect depends on what is put there.
 */
#include "engine/rules/builtin_pages.h"

namespace quarn::engine {

// Layout and styling are ours; the texts and placeholders are what clients and the agent rely on.
const std::string_view defaultJSChallengeHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Security Check | Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Checking Your Browser</h1>
<p>Please wait a moment while we verify that your connection is secure. You will be redirected automatically.</p>
<div class="dots"><span></span><span></span><span></span></div>
<p>Running security checks...</p>
{{QUARN_INJECT}}
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

// The page has no script, form or puzzle of its own: all that the visitor can solve comes in
// through {{QUARN_INJECT}}. The marker sits inside a div, so its replacement has to be markup
// allowed there and must be inserted as it is, because escaping it would show the source text on
// screen. This is the one page that uses the .puzzle class, which draws the dashed frame around
// the inserted part. The first page uses the same marker without a frame, so a replacement written
// for one is not laid out the same way in the other.
const std::string_view defaultClickPuzzleHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Security Check | Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Verification Required</h1>
<p>Complete the puzzle below to confirm you're human.</p>
<div class="puzzle">{{QUARN_INJECT}}</div>
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

// The one changing value is {{QUARN_IP}}, the same marker as in the JSON and XML bodies for this
// case; the explanation is fixed text, and there is no message marker, so a reason supplied for
// the request has no place to appear. The address stands in a code element inside a table cell,
// and the cell's word-break rule lets a long IPv6 address wrap inside the card on a narrow screen.
// Unlike the JSON and XML bodies, the HTML pages end with a line break, since the closing
// delimiter is on a line of its own; it counts towards the length.
const std::string_view defaultIPRepBlockHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Access Blocked | Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Access Blocked</h1>
<p>Your IP address has been flagged by the Quarn threat intelligence system, so this request was not allowed through.</p>
<table><tr><th>IP Address</th><td><code>{{QUARN_IP}}</code></td></tr></table>
<p>If you believe this is a mistake, please contact the site administrator.</p>
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

// Uses the same six markers as the JSON and XML WAF bodies, in the same order, so a marker added
// or renamed in one belongs in all three. Here they all stand in element text, never in an
// attribute, so a value needs HTML escaping, where the JSON body needs JSON escaping: a detail
// containing a less-than sign would otherwise be read as the start of a tag and vanish from the
// cell. The detail alone is set in a code element, which gives it a fixed-width font. The left
// column is held at 38% so that long values get the wider side.
const std::string_view defaultBlockHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Request Blocked — Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Potential Threat Detected</h1>
<p>Suspicious patterns were found in your request, and it was blocked to protect this site.</p>
<table>
<tr><th>Threat Score</th><td>{{QUARN_SCORE}}</td></tr>
<tr><th>Categories</th><td>{{QUARN_CATEGORIES}}</td></tr>
<tr><th>Detection Method</th><td>{{QUARN_METHOD}}</td></tr>
<tr><th>Match Detail</th><td><code>{{QUARN_DETAIL}}</code></td></tr>
<tr><th>CWE</th><td>{{QUARN_CWE}}</td></tr>
<tr><th>Message</th><td>{{QUARN_MESSAGE}}</td></tr>
</table>
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

// Only {{QUARN_MESSAGE}} varies, shown in the Reason row; the page states no remaining time
// itself, so a duration can reach the visitor only through that message. The heading and paragraph
// speak of a temporary suspension, which is why this page is kept apart from the geo page although
// the table is the same. The dash in the title is not ASCII: it takes three bytes in UTF-8, so the
// byte length is larger than the character count, and the charset line near the top is what lets a
// browser decode it when the response header names no charset.
const std::string_view defaultPolicyBlockHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Access Temporarily Suspended — Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Access Temporarily Suspended</h1>
<p>Your access has been temporarily suspended because of a block-policy violation. Please try again later.</p>
<table><tr><th>Reason</th><td>{{QUARN_MESSAGE}}</td></tr></table>
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

// Differs from the policy page in its title, heading and paragraph; the style, the logo and the
// Reason row with {{QUARN_MESSAGE}} are the same. In JSON and XML the two cases share a single
// string, but here each has its own, so a layout change made to one must be copied to the other by
// hand. The fixed text names neither the country nor the address, so such details appear only if
// the message contains them. An empty message leaves the Reason row in place with a blank cell,
// because the row itself is part of the constant.
const std::string_view defaultGeoBlockHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Region Access Restricted — Quarn</title>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f172a;color:#e2e8f0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.card{width:100%;max-width:560px;margin:24px;padding:36px 32px;background:#111827;border:1px solid #1f2937;border-radius:14px;box-shadow:0 10px 40px rgba(0,0,0,.45);text-align:center}
.logo{display:inline-flex;align-items:center;gap:10px;font-weight:700;font-size:20px;letter-spacing:.5px;color:#f8fafc;margin-bottom:20px}
h1{font-size:24px;margin:0 0 12px}
p{line-height:1.55;color:#cbd5e1;margin:0 0 14px}
table{width:100%;border-collapse:collapse;margin:18px 0;text-align:left;font-size:14px}
th,td{padding:8px 10px;border-bottom:1px solid #1f2937;vertical-align:top;word-break:break-word}
th{color:#94a3b8;font-weight:600;width:38%}
code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;color:#fbbf24}
.dots{display:flex;justify-content:center;gap:8px;margin:22px 0 10px}
.dots span{width:12px;height:12px;border-radius:50%;background:#38bdf8;animation:pulse 1.2s infinite ease-in-out}
.dots span:nth-child(2){animation-delay:.2s}.dots span:nth-child(3){animation-delay:.4s}
@keyframes pulse{0%,80%,100%{opacity:.25;transform:scale(.8)}40%{opacity:1;transform:scale(1)}}
.puzzle{margin:18px 0;padding:16px;border:1px dashed #334155;border-radius:10px}
.footer{margin-top:26px;font-size:12px;color:#64748b}
.footer a{color:#94a3b8;text-decoration:none}
</style>
</head>
<body>
<div class="card">
<div class="logo"><svg width="34" height="34" viewBox="0 0 64 64" aria-hidden="true"><path d="M32 4 8 14v16c0 15 10.3 26.6 24 30 13.7-3.4 24-15 24-30V14L32 4z" fill="#0ea5e9"/><path d="M32 14a14 14 0 1 0 8.5 25.1l6 6 3.6-3.6-6-6A14 14 0 0 0 32 14zm0 6a8 8 0 1 1 0 16 8 8 0 0 1 0-16z" fill="#f8fafc"/></svg><span>Quarn</span></div>
<h1>Region Access Restricted</h1>
<p>This resource is not available in your region.</p>
<table><tr><th>Reason</th><td>{{QUARN_MESSAGE}}</td></tr></table>
<div class="footer">Protected by <a href="https://quarn.dev" rel="noopener">Quarn</a> Web Application Firewall</div>
</div>
</body>
</html>
)html";

}  // namespace quarn::engine
