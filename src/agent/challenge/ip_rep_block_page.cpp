// The 403 answer for a client whose address is on a blocked reputation list.
#include "agent/challenge/challenge_serving.h"
#include "agent/service/text_helpers.h"
#include "common/ip.h"
#include "engine/challenge/page_frame.h"
#include "engine/rules/builtin_pages.h"

namespace quarn::agent {
namespace {

// Text that operator and built-in documents may contain where the client's address should appear;
// it is matched exactly, including case.
constexpr std::string_view kIPPlaceholder = "{{QUARN_IP}}";

constexpr std::string_view kBlockStyle = R"css(.badge.deny{background:rgba(239,68,68,.12);color:#f87171}
.rows{margin:18px 0 0;text-align:left;font-size:14px}
.row{padding:10px 0;border-top:1px solid #1f2937}
.row b{display:block;color:#f8fafc;margin-bottom:4px}
.row span{color:#94a3b8;line-height:1.5}
)css";

constexpr std::string_view kBlockBody =
    R"html(<div class="badge deny">Access Denied</div>
<h1>Your Access Has Been Blocked</h1>
<p>Your IP address has been identified in threat intelligence databases as a source of malicious activity.</p>
<div class="rows">
<div class="row"><b>Reason</b><span>Your IP address appears on FireHOL threat intelligence lists, which track addresses involved in malware distribution, scanning or spam.</span></div>
<div class="row"><b>What can you do?</b><span>If you believe this is a mistake, contact the administrator of this site and include your current IP address and the time of this message.</span></div>
</div>
)html";

// Rendered once, on the first call, and then shared by reference; initialisation of a local static
// is thread-safe. This works because the body holds no address placeholder, so the page is the
// same for each client.
const std::string& builtInBlockPage() {
  static const std::string page = [] {
    engine::pages::Frame frame;
    frame.title = "Access Denied — Quarn";
    frame.extraStyle = kBlockStyle;
    frame.body = std::string(kBlockBody);
    return engine::pages::RenderFrame(frame);
  }();
  return page;
}

// Copies the text between matches and puts the replacement in place of each match. Inserted text
// is not searched again: replacing "a" by "aa" in "a-a" gives "aa-aa" and stops. The from argument
// must not be empty, or the position would not advance and the loop would not end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + to.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// The format setting picks the document and content type; a value other than "xml" or "json",
// including an empty one, gives HTML. Within a format the operator's document wins over the
// built-in one.
void serveIPRepBlockPage(const net::HttpRequest& req, net::HttpResponse& resp, const engine::ChallengeConfig* cfg) {
  // The connection's own peer: whatever forwarding headers say plays no part here.
  std::string ip(common::SplitHostPort(req.peer.address).host);
  // Stands in for a missing configuration, so the code below can read default settings without
  // null checks. It is static because c keeps a reference to it.
  static const engine::ChallengeConfig noSettings;
  const engine::ChallengeConfig& c = cfg != nullptr ? *cfg : noSettings;

  resp.status = 403;
  resp.SetHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  if (c.IPRepBlockFormat == "xml") {
    resp.SetHeader("Content-Type", "application/xml; charset=utf-8");
    std::string_view doc = c.CustomIPRepBlockXML.empty() ? engine::defaultIPRepBlockXML : c.CustomIPRepBlockXML;
    // The address is escaped for the format it lands in, so each branch uses its own escape
    // function before the text is inserted.
    resp.body = replaceAll(doc, kIPPlaceholder, xmlEscape(ip));
  } else if (c.IPRepBlockFormat == "json") {
    resp.SetHeader("Content-Type", "application/json; charset=utf-8");
    std::string_view doc = c.CustomIPRepBlockJSON.empty() ? engine::defaultIPRepBlockJSON : c.CustomIPRepBlockJSON;
    resp.body = replaceAll(doc, kIPPlaceholder, jsonEscape(ip));
  } else {
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    // Only an operator's page goes through replacement here; the built-in one is copied as it is.
    resp.body = c.CustomIPRepBlockHTML.empty() ? builtInBlockPage()
                                                : replaceAll(c.CustomIPRepBlockHTML, kIPPlaceholder, HTMLEscape(ip));
  }
}

}  // namespace quarn::agent
