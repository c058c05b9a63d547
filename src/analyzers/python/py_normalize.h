#pragma once
// Undoes the encodings wrapped around a Python payload and decodes the hidden texts that later
// evidence steps look at (chr chains, base64 literals). All pure functions over any bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::analyzers {

inline constexpr size_t kPyMaxInput = 65536;
inline constexpr size_t kPyContextMax = 120;

struct pyNormalization {
  std::string Text;
  int URLPasses = 0;  // percent-decoding passes that changed the text (0 to 3)
  bool NullBytes = false;
  bool HexEscapes = false;
  bool OctalEscapes = false;
  bool UnicodeEscapes = false;
  bool ChrChain = false;
};

pyNormalization pyNormalize(std::string_view text);

std::string pyURLDecode(std::string_view text);
std::string pyDecodeHex(std::string_view text);
std::string pyDecodeOctal(std::string_view text);
// One "\uXXXX" or "\UXXXXXXXX" escape in, its replacement out (the escape itself when the value
// is no code point).
std::string pyDecodeUnicode(std::string_view escape);

std::string pyResolveChrChain(std::string_view text);
std::string pyDecodeBase64Content(std::string_view text);

// The context every Python evidence record carries: invalid bytes as U+FFFD, control characters
// as spaces, cut to 120 bytes.
std::string pyTruncCtx(std::string_view text);

// The text as the patterns see it: invalid UTF-8 bytes read as U+FFFD, so that "." and negated
// classes step over them instead of failing at them. Returns text itself when it is valid.
std::string_view pyPatternText(std::string_view text, std::string& scratch);

}  // namespace quarn::analyzers
