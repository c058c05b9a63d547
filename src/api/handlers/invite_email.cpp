// The invitation mail: one HTML document for both kinds of invitation.
#include <ctime>

#include <fmt/format.h>

#include "api/handlers/invites.h"
#include "common/encoding.h"

namespace quarn::api {

namespace {

// "17 December 2026, 13:05 UTC"
std::string expiryText(TimePoint t) {
  // Indexed by tm_mon, which runs from 0 to 11, so the names must stay in calendar order.
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Breaks the time down in UTC, as the text below promises, into the local tm; gmtime would use a
  // static buffer shared by the threads that build mails.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: for 17 December 2026, 13:05:59, the fields are 126
  // and 11, giving 126 + 1900 = 2026 and months[11]. Seconds are dropped, and only the hour and
  // minute are padded to two digits.
  return fmt::format("{} {} {}, {:02}:{:02} UTC", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

// The fixed front of the document. It leaves body and the wrapper, card and content divs open, and
// buildInviteEmail closes them. The text is appended and not used as a format string, so the
// braces and percent signs in the styles need no doubling.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>You're invited to Quarn</title>
<style>
  body { margin: 0; padding: 0; background: #0b1220; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif; color: #e2e8f0; }
  .wrapper { width: 100%; padding: 40px 0; }
  .card { max-width: 560px; margin: 0 auto; background: #111a2e; border-radius: 14px; overflow: hidden; border: 1px solid #1e2a44; }
  .header { padding: 28px 32px; background: #0f1728; border-bottom: 1px solid #1e2a44; }
  .wordmark { font-size: 20px; font-weight: 700; color: #f8fafc; letter-spacing: 0.5px; vertical-align: middle; margin-left: 8px; }
  .content { padding: 32px; }
  .badge { display: inline-block; padding: 4px 10px; border-radius: 999px; background: rgba(20, 184, 166, 0.12); color: #14b8a6; font-size: 12px; font-weight: 600; }
  h1 { font-size: 22px; margin: 18px 0 12px; color: #f8fafc; }
  p { font-size: 15px; line-height: 1.6; color: #cbd5e1; margin: 0 0 14px; }
  .button-row { text-align: center; margin: 28px 0; }
  .button { display: inline-block; padding: 12px 28px; background: #14b8a6; color: #04151a; text-decoration: none; border-radius: 8px; font-weight: 700; }
  .divider { height: 1px; background: #1e2a44; margin: 24px 0; }
  .kv { display: flex; justify-content: space-between; font-size: 14px; color: #94a3b8; }
  .kv .value { color: #e2e8f0; font-weight: 600; }
  .link-box { margin-top: 10px; padding: 12px; background: #0b1220; border: 1px solid #1e2a44; border-radius: 8px; font-family: 'SFMono-Regular', Menlo, Consolas, monospace; font-size: 12px; word-break: break-all; }
  .link-box a { color: #14b8a6; text-decoration: none; }
  .footer { padding: 20px 32px; font-size: 12px; color: #64748b; border-top: 1px solid #1e2a44; }
  .footer a { color: #64748b; }
  @media only screen and (max-width: 600px) { .wrapper { padding: 16px 0; } .card { margin: 0 12px; } .content, .header, .footer { padding-left: 20px; padding-right: 20px; } }
</style>
</head>
<body>
<div class="wrapper">
<div class="card">
<div class="header">
<svg width="26" height="26" viewBox="0 0 24 24" fill="none" stroke="#14b8a6" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" style="vertical-align: middle;"><path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/></svg>
<span class="wordmark">Quarn</span>
</div>
<div class="content">
<span class="badge">&#9993; Invitation</span>
<h1>You've been invited to join Quarn</h1>
<p>An administrator has created an account invitation for you. Quarn is a web application firewall and kernel-level security platform that protects your infrastructure against HTTP attacks, network-layer threats and runtime exploits.</p>
<p>Click the button below to set up your account.</p>
)";

}  // namespace

// Appends to kHead, in page order, the button, the expiry, the written-out link and the footer.
// The text names neither the project nor the invited address, so it fits both kinds of invitation;
// they differ in the link passed in.
std::string buildInviteEmail(std::string_view link, TimePoint expiresAt) {
  // Escaped once for all three uses: two quoted href attributes and one visible text. A raw
  // quotation mark in the link would end the attribute early.
  std::string url = common::HTMLEscape(link);
  std::string out(kHead);
  out += "<div class=\"button-row\"><a class=\"button\" href=\"" + url + "\">Accept Invitation &#x2192;</a></div>\n";
  out += "<div class=\"divider\"></div>\n";
  out += "<div class=\"kv\"><span>&#9200; Link expires</span><span class=\"value\">" + expiryText(expiresAt) +
         "</span></div>\n";
  out += "<div class=\"divider\"></div>\n";
  out += "<p>If the button above doesn't work, copy and paste this link into your browser:</p>\n";
  out += "<div class=\"link-box\"><a href=\"" + url + "\">" + url + "</a></div>\n";
  // The first closing tag ends the content div, so the footer sits beside it inside the card; the
  // last two close card and wrapper.
  out += R"(</div>
<div class="footer">
<p>This invitation was sent by an administrator of Quarn. If you did not expect it, you can ignore this email: no account is created without your action.</p>
<p><a href="#">Quarn</a></p>
</div>
</div>
</div>
</body>
</html>
)";
  return out;
}

}  // namespace quarn::api
