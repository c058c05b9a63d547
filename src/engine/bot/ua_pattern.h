#pragma once
// How one User-Agent list entry becomes a regular expression: an entry with any of the
// characters . * + ? [ ] ( ) | ^ $ \ is a pattern as written; any other entry is a name that
// must match literally (so "bot{1}" matches those six characters).
#include <string>
#include <string_view>

namespace quarn::engine {

inline bool IsUAPatternEntry(std::string_view entry) {
  return entry.find_first_of(".*+?[]()|^$\\") != std::string_view::npos;
}

// The entry as RE2 source text (not yet compiled).
std::string UAEntryToRegex(std::string_view entry);

}  // namespace quarn::engine
