#pragma once
// Double-quoted literal of a text for messages (the %q of the log texts): quotes, backslashes and
// non-printable characters escaped, bytes that are not UTF-8 written as \x escapes.
#include <string>
#include <string_view>

namespace quarn::common {

std::string QuoteGo(std::string_view text);

}  // namespace quarn::common
