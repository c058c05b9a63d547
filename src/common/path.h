#pragma once
#include <string>
#include <string_view>

namespace quarn::common {

// Lexical cleaning of a slash-separated path: collapses repeated slashes, removes "." segments
// and resolves ".." against the segment before it. A rooted path stays rooted and ".." at the
// root is dropped; an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace quarn::common
