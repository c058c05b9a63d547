#pragma once
// Double-quoted literal of a text for operator messages: quotes, backslashes and
// non-printable characters escaped, bytes that are not UTF-8 written as \x escapes.
#include <string>
#include <string_view>

namespace quarn::engine {

std::string QuoteGo(std::string_view text);

}  // namespace quarn::engine
