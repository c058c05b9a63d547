/*
 * Guesses which part of a request a verdict was about, from what the summaries hold. Header text
 * wins over body text, and the URI is used only when both are empty, so the answer is a hint and
 * not the exact place of the match.
 */
#include "common/unicode.h"
#include "common/url.h"
#include "siem/siem.h"

namespace quarn::siem {

std::string matchSourceFromURI(std::string_view uri) {
  size_t q = uri.find('?');
  // "/a?x%20y=1" gives "query:x y", "/a?=1" gives "query" because the name is empty, and "/a?"
  // gives "path" because nothing follows the mark.
  if (q != std::string_view::npos && q + 1 < uri.size()) {
    std::string_view query = uri.substr(q + 1);
    size_t eq = query.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view raw = query.substr(0, eq);
      auto decoded = common::QueryUnescape(raw);
      std::string name = decoded ? *decoded : std::string(raw);
      if (!name.empty()) return "query:" + name;
    }
    return "query";
  }
  return uri.empty() ? std::string() : std::string("path");
}

std::string matchSourceFromHeaderFields(std::string_view headerFields) {
  if (headerFields.empty()) return {};
  // Only the first entry counts: "Referer: <b>; Cookie: x" gives "header:Referer".
  std::string_view first = headerFields.substr(0, headerFields.find(';'));
  size_t colon = first.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view name = common::TrimSpace(first.substr(0, colon));
    if (!name.empty()) return "header:" + std::string(name);
  }
  return "header";
}

std::string guessMatchSource(const domain::IncomingRequest& req, std::string_view bodyFields,
                             std::string_view headerFields) {
  if (!headerFields.empty()) return matchSourceFromHeaderFields(headerFields);
  if (!bodyFields.empty()) return "body";
  return matchSourceFromURI(req.URI);
}

}  // namespace quarn::siem
