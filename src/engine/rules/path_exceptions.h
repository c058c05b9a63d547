#pragma once
// Selecting the path exception of a request: target cleaning, matching one exception, and the
// first-match walk over the list in the order the parse stores it.
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/rules_document.h"

namespace quarn::engine {

// The request target (origin or absolute form) reduced to a clean absolute path: query and
// fragment cut, authority dropped, percent-decoded (kept as is when an escape is malformed) and
// lexically cleaned.
std::string extractAndCleanPath(std::string_view target);

// Whether one exception matches a cleaned path; Disabled is not looked at. A "regex" exception
// without a compiled pattern matches nothing: patterns are compiled when the list is prepared,
// never while a request is judged.
bool matchesPathException(std::string_view cleanPath, const PathExceptionConfig& exception);

// The first enabled exception, in list order, that matches the target; nullptr for none. The
// result points into the list.
const PathExceptionConfig* MatchPathException(std::string_view target, const std::vector<PathExceptionConfig>& list);
// The same, considering only exceptions that have field rules.
const PathExceptionConfig* MatchPathExceptionWithFieldRules(std::string_view target,
                                                            const std::vector<PathExceptionConfig>& list);

// Readies a decoded list for matching: an empty Match becomes "prefix", a "regex" exception gets
// its pattern compiled (RE2 syntax, case-sensitive, unanchored; left empty when it does not
// compile), and the list is ordered stably: "exact" entries first, then longer paths first.
void PreparePathExceptions(std::vector<PathExceptionConfig>& list);

// True when the list is empty or holds the method; both sides trimmed and upper-cased.
bool MethodAllowed(const std::vector<std::string>& methods, std::string_view method);

}  // namespace quarn::engine
