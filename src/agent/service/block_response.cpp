/*
 * Turns a verdict's fields into a body and matching content type by picking a template and
 * replacing its QUARN markers with escaped values. The method decides the route: "policy" and
 * "geo" go through messageOnly, which fills in just the message, while other methods get the six
 * detail slots. In both routes an empty custom template falls back to the built-in one, and a
 * format other than "xml" or "json" ends in HTML. Values are escaped for the format they land in,
 * so the escape function and the content type must change together. No state is kept between
 * calls.
 */
#include "agent/service/block_response.h"

#include "agent/service/text_helpers.h"
#include "engine/rules/builtin_pages.h"

namespace quarn::agent {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kXML = "application/xml; charset=utf-8";
constexpr std::string_view kDash = "\xE2\x80\x94";  // em dash

// Searching resumes after the inserted text, so a value that contains the marker is not expanded
// again and the loop ends. The marker must not be empty, as an empty one would match at every
// position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Null (no challenge settings) and empty (nothing customised) both select the built-in template.
// The result is a copy, which callers then fill in place.
std::string orDefault(const std::string* custom, std::string_view builtin) {
  return custom && !custom->empty() ? *custom : std::string(builtin);
}

// Policy and geo blocks carry only the message.
struct MessageOnlyTemplates {
  // The pointers are null when there are no challenge settings; otherwise they point into the
  // caller's settings, so this struct must not outlive the call. Callers initialise it by
  // position, so the order format, XML, JSON, HTML matters.
  const std::string* format;
  const std::string* xml;
  const std::string* json;
  const std::string* html;
  std::string_view defaultXML, defaultJSON, defaultHTML;
};

// An unset format becomes an empty string, which matches neither comparison and so takes the HTML
// path at the end.
BlockResponse messageOnly(const MessageOnlyTemplates& t, std::string_view message) {
  std::string format = t.format ? *t.format : std::string();
  if (format == "xml") {
    auto body = orDefault(t.xml, t.defaultXML);
    replaceAll(body, "{{QUARN_MESSAGE}}", xmlEscape(message));
    return {std::move(body), std::string(kXML)};
  }
  if (format == "json") {
    auto body = orDefault(t.json, t.defaultJSON);
    replaceAll(body, "{{QUARN_MESSAGE}}", jsonEscape(message));
    return {std::move(body), std::string(kJSON)};
  }
  auto body = orDefault(t.html, t.defaultHTML);
  replaceAll(body, "{{QUARN_MESSAGE}}", HTMLEscape(message));
  return {std::move(body), std::string(kHTML)};
}

// The escape function is a parameter so that one routine serves XML, JSON and custom HTML
// templates. The score is a printed integer, digits with perhaps a minus sign, which is why XML
// and JSON can insert it unescaped.
template <class Escape>
void fillDetailed(std::string& body, std::string_view score, std::string_view categories, std::string_view method,
                  std::string_view detail, std::string_view cwe, std::string_view message, Escape esc,
                  bool escapeScore) {
  replaceAll(body, "{{QUARN_SCORE}}", escapeScore ? esc(score) : std::string(score));
  replaceAll(body, "{{QUARN_CATEGORIES}}", esc(categories));
  replaceAll(body, "{{QUARN_METHOD}}", esc(method));
  replaceAll(body, "{{QUARN_DETAIL}}", esc(detail));
  replaceAll(body, "{{QUARN_CWE}}", esc(cwe));
  replaceAll(body, "{{QUARN_MESSAGE}}", esc(message));
}

// The built-in page's slots are filled in one pass, so a value that itself looks like a
// placeholder stays as it is.
std::string fillSlots(std::string_view page, const std::string_view (&names)[6], const std::string (&values)[6]) {
  // Names and values pair up by index. The extra 256 bytes are only a guess at the growth, to save
  // reallocations.
  std::string out;
  out.reserve(page.size() + 256);
  size_t pos = 0;
  while (pos < page.size()) {
    size_t open = page.find("{{QUARN_", pos);
    // Leaving pos where it is lets the append after the loop copy the rest of the page.
    if (open == std::string_view::npos) break;
    out.append(page.substr(pos, open - pos));
    bool hit = false;
    for (size_t i = 0; i < 6 && !hit; ++i) {
      if (page.substr(open).starts_with(names[i])) {
        out += values[i];
        pos = open + names[i].size();
        hit = true;
      }
    }
    // An unknown marker is kept as text: its two opening braces are copied and scanning goes on
    // behind them. This guarantees progress, and "{{QUARN_X}}" comes out unchanged.
    if (!hit) {
      out.append(page.substr(open, 2));
      pos = open + 2;
    }
  }
  out.append(page.substr(pos));
  return out;
}

}  // namespace

BlockResponse buildBlockResponse(int64_t score, const std::vector<std::string>& categories,
                                 std::string_view analyzeMethod, std::string_view matchDetail,
                                 const engine::ChallengeConfig* challenge, std::string_view cwe,
                                 std::string_view message) {
  // An empty method becomes a dash before the comparisons below, so it takes the detailed route.
  std::string method = analyzeMethod.empty() ? std::string(kDash) : std::string(analyzeMethod);
  std::string msg = message.empty() ? std::string("Request blocked by WAF.") : std::string(message);
  std::string cats;
  for (size_t i = 0; i < categories.size(); ++i) {
    // The separator goes before every category but the first: "a" and "b" give "a, b".
    if (i) cats += ", ";
    cats += categories[i];
  }
  const engine::ChallengeConfig* c = challenge;

  if (method == "policy") {
    return messageOnly({c ? &c->PolicyBlockFormat : nullptr, c ? &c->CustomPolicyBlockXML : nullptr,
                        c ? &c->CustomPolicyBlockJSON : nullptr, c ? &c->CustomPolicyBlockHTML : nullptr,
                        engine::defaultPolicyBlockXML, engine::defaultPolicyBlockJSON, engine::defaultPolicyBlockHTML},
                       msg);
  }
  if (method == "geo") {
    return messageOnly({c ? &c->GeoBlockFormat : nullptr, c ? &c->CustomGeoBlockXML : nullptr,
                        c ? &c->CustomGeoBlockJSON : nullptr, c ? &c->CustomGeoBlockHTML : nullptr,
                        engine::defaultGeoBlockXML, engine::defaultGeoBlockJSON, engine::defaultGeoBlockHTML},
                       msg);
  }

  // Empty fields show a dash instead of a blank; this is done after the message-only returns,
  // which have no use for these fields.
  if (cats.empty()) cats = kDash;
  std::string detail = matchDetail.empty() ? std::string(kDash) : std::string(matchDetail);
  std::string cweText = cwe.empty() ? std::string(kDash) : std::string(cwe);
  std::string scoreText = std::to_string(score);
  // The comparison is exact, so "XML" in capitals counts as HTML.
  std::string format = c ? c->WAFBlockFormat : std::string();
  if (format == "xml") {
    auto body = orDefault(c ? &c->CustomWAFBlockXML : nullptr, engine::defaultWAFBlockXML);
    fillDetailed(body, scoreText, cats, method, detail, cweText, msg, xmlEscape, false);
    return {std::move(body), std::string(kXML)};
  }
  if (format == "json") {
    auto body = orDefault(c ? &c->CustomWAFBlockJSON : nullptr, engine::defaultWAFBlockJSON);
    fillDetailed(body, scoreText, cats, method, detail, cweText, msg, jsonEscape, false);
    return {std::move(body), std::string(kJSON)};
  }
  if (c && !c->CustomBlockHTML.empty()) {
    auto body = c->CustomBlockHTML;
    fillDetailed(body, scoreText, cats, method, detail, cweText, msg, HTMLEscape, true);
    return {std::move(body), std::string(kHTML)};
  }
  static constexpr std::string_view kSlots[6] = {"{{QUARN_SCORE}}", "{{QUARN_CATEGORIES}}", "{{QUARN_METHOD}}",
                                                 "{{QUARN_DETAIL}}", "{{QUARN_CWE}}", "{{QUARN_MESSAGE}}"};
  // The order must match kSlots, since fillSlots picks values by position. Escaping happens here
  // because fillSlots inserts them as they are.
  const std::string values[6] = {HTMLEscape(scoreText), HTMLEscape(cats), HTMLEscape(method),
                                 HTMLEscape(detail), HTMLEscape(cweText), HTMLEscape(msg)};
  return {fillSlots(engine::defaultBlockHTML, kSlots, values), std::string(kHTML)};
}

}  // namespace quarn::agent
