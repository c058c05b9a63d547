#pragma once
// Escapes of a script string literal ("\x27", "\u0027", "\u{27}"): a value written for a page's
// script, or by a client that escapes its quotes as such, reads as what they stand for.
#include <string>
#include <string_view>

namespace quarn::analyzers {

// The value of the n hex digits at i; -1 when there are not that many.
long ReadHexRun(std::string_view s, size_t i, size_t n);

// True when the text holds at least one such escape, found without decoding.
bool HasScriptEscape(std::string_view text);

// The text with those escapes undone; empty when it holds none. Escapes of surrogates or past
// U+10FFFF stay as written.
std::string DecodeScriptEscapes(std::string_view text);

}  // namespace quarn::analyzers
