#pragma once
// Percent-decoding, query strings and request URIs, with the semantics HTTP front ends expect.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quarn::common {

// Query-component decoding: "+" is a space; a malformed escape fails.
Result<std::string> QueryUnescape(std::string_view text);
// Path-segment decoding: "+" stays; a malformed escape fails.
Result<std::string> PathUnescape(std::string_view text);
// Path-segment decoding that leaves the text as it is when an escape is malformed.
std::string PathUnescapeOrKeep(std::string_view text);
// Lenient copy-through: valid escapes are decoded, malformed ones copied as they stand.
std::string LenientUnescape(std::string_view text, bool plusIsSpace);

std::string QueryEscape(std::string_view text);

// Query values by key, keys in ascending byte order, values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct ParsedQuery {
  QueryValues values;
  std::optional<Error> error;  // the first problem; the pairs that parsed are still in values
};

// Splits on "&". A key holding ";" and a pair with a malformed escape are refused (skipped,
// and reported as the first error); every other pair is kept.
ParsedQuery ParseQuery(std::string_view query);

// A request target in origin form ("/a/b?x=1") or absolute form ("http://h:1/a?x=1").
struct RequestURI {
  std::string Scheme;    // lower-case; empty in origin form
  std::string Host;      // host[:port] in absolute form
  std::string Path;      // decoded path
  std::string RawPath;   // path as received
  std::string RawQuery;  // without the "?"
};

// Fails on an empty target, a relative one, or a malformed escape in the path.
Result<RequestURI> ParseRequestURI(std::string_view target);

}  // namespace quarn::common
