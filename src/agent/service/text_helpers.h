#pragma once
// Small text helpers of the analysis API, shared with the inline proxy: header look-up,
// content-type classes and the escapes used when filling block bodies.
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "domain/types.h"

namespace quarn::agent {

// First value of a header whose name matches without regard to case; empty when none.
std::string headerValue(const domain::HeaderMap* headers, std::string_view name);
inline std::string headerValue(const domain::HeaderMap& headers, std::string_view name) {
  return headerValue(&headers, name);
}

// "application/json; charset=utf-8" -> "json"; unknown types come back cleaned and capped.
std::string normalizeContentType(std::string_view contentType);

// The text as the inside of a JSON string: quotes, backslashes and control characters escaped,
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD.
std::string jsonEscape(std::string_view text);
std::string xmlEscape(std::string_view text);
// HTML escaping is shared with the server's mails.
using common::HTMLEscape;

}  // namespace quarn::agent
