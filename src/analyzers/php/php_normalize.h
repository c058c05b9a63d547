#pragma once
// De-obfuscation of a PHP payload and the small decoders the evidence collectors share.
#include <string>
#include <string_view>

namespace quarn::analyzers {

inline constexpr size_t kPHPMaxInput = 65536;
inline constexpr size_t kPHPContextMax = 120;

struct phpNormalized {
  std::string Text;
  int DecodePasses = 0;  // percent-decoding passes that changed the text, 0 to 3
  bool HadNull = false;
  bool HadHex = false;
  bool HadChrChain = false;
  bool HadOctal = false;
  bool HadUnicode = false;
};

phpNormalized phpNormalize(std::string_view text);

std::string urlDecodePHP(std::string_view text);
std::string phpDecodeHex(std::string_view text);
std::string phpDecodeOctal(std::string_view text);
// One escape match «\u{...}»: the UTF-8 of its code point, or the match as written.
std::string phpDecodeUnicode(std::string_view match);
// The characters spelled by chr() calls; empty when fewer than two calls.
std::string phpResolveChrChain(std::string_view text);
// The printable payload of the first literal base64_decode('...') call; empty when none.
std::string phpDecodeBase64Content(std::string_view text);
// The context text of an evidence record: controls as spaces, invalid UTF-8 as U+FFFD, 120 bytes.
std::string truncCtx(std::string_view text);

}  // namespace quarn::analyzers
