#pragma once
// Unicode text helpers over utf8proc. Invalid UTF-8 never fails: bytes that do not decode are
// carried through unchanged.
#include <string>
#include <string_view>

namespace quarn::common {

// NFKC normal form; returns the text unchanged when it is not valid UTF-8.
std::string NFKC(std::string_view text);
// Unicode simple lower-casing of every code point.
std::string ToLowerUnicode(std::string_view text);
// ASCII-only lower/upper-casing (fast path for protocol tokens).
std::string ToLowerASCII(std::string_view text);
// ToLowerASCII into out, which holds text.size() bytes.
void LowerASCIIInto(std::string_view text, char* out);
// Whether no byte of text is 0x80 or above.
bool IsASCII(std::string_view text);
// Replaces s with text in s's own buffer: cheaper than assign, which also allows for text
// overlapping s.
inline void Refill(std::string& s, std::string_view text) {
  s.clear();
  s.append(text);
}
std::string ToUpperASCII(std::string_view text);
// Removes Unicode white space (the White_Space property) from both ends.
std::string_view TrimSpace(std::string_view text);
bool IsUnicodeSpace(char32_t c);
bool IsValidUTF8(std::string_view text);
// Decodes one code point at text[pos]; returns its length in bytes, or 0 when invalid.
int DecodeRune(std::string_view text, size_t pos, char32_t& out);
void AppendRune(std::string& out, char32_t c);

bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix);

}  // namespace quarn::common
