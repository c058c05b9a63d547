#include "analyzers/php/php_normalize.h"

#include <charconv>
#include <cstdint>

#include "analyzers/php/php_lexer.h"
#include "analyzers/php/php_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// Enough for three nested layers: "%252541" becomes "%2541", "%41" and then "A". A fourth layer
// would stay encoded.
constexpr int kMaxDecodePasses = 3;
constexpr int kMaxChrMatches = 128;

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string urlDecodePHP(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A cut or malformed escape such as "%4" or "%zz" is copied unchanged, and so is '+'. Decoded
    // bytes aren't read again: "%2541" gives "%41" and leaves the rest to another pass.
    if (s[i] == '%' && i + 2 < s.size() && isHexDigit(static_cast<unsigned char>(s[i + 1])) &&
        isHexDigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                               unhex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string phpDecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isHexDigit(static_cast<unsigned char>(s[i + 2])) &&
        isHexDigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(unhex(static_cast<unsigned char>(s[i + 2])) << 4 |
                               unhex(static_cast<unsigned char>(s[i + 3])));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string phpDecodeOctal(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 2 < s.size() && isOctal(s[i + 1])) {
      size_t j = i + 1;
      int value = 0;
      while (j < s.size() && j < i + 4 && isOctal(s[j])) value = value * 8 + (s[j++] - '0');
      // It takes two or three digits and a value that fits a byte: "\101" runs 1, 8, 65 and gives
      // "A". "\400" is 256, so the backslash is copied and its digits follow as plain characters.
      if (j - (i + 1) >= 2 && value < 256) {
        out += static_cast<char>(value);
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string phpDecodeUnicode(std::string_view match) {
  // match is «\u{hex}»
  if (match.size() < 5) return std::string(match);
  std::string_view digits = match.substr(3, match.size() - 4);
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // from_chars accepts a minus sign and stops at the first non-digit, hence the sign check and the
  // test that it used every digit.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value < 0 || value > 0x10FFFF)
    return std::string(match);
  char32_t cp = static_cast<char32_t>(value);
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  std::string out;
  common::AppendRune(out, cp);
  return out;
}

phpNormalized phpNormalize(std::string_view text) {
  phpNormalized r;
  std::string s(text.substr(0, kPHPMaxInput));
  if (s.find('\0') != std::string::npos) {
    std::erase(s, '\0');
    r.HadNull = true;
  }
  for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
    std::string next = urlDecodePHP(s);
    if (next == s) break;
    s = std::move(next);
    ++r.DecodePasses;
  }
  if (s.find("\\x") != std::string::npos) {
    s = phpDecodeHex(s);
    r.HadHex = true;
  }
  // Both escape patterns and the chr chain need a byte that plain text often lacks; test it first.
  const bool hasBackslash = s.find('\\') != std::string::npos;
  if (hasBackslash && RE2::PartialMatch(s, *kPHPOctalEscape)) {
    s = phpDecodeOctal(s);
    r.HadOctal = true;
  }
  // hasBackslash still holds after the octal step, which can use up backslashes but can't bring
  // one into text that had none.
  if (hasBackslash && RE2::PartialMatch(s, *kPHPUnicodeEscape)) {
    std::string out;
    out.reserve(s.size());
    std::string_view rest(s);
    re2::StringPiece m;
    size_t done = 0;
    // rest and m point into s, so the result grows in out and s is replaced only after the loop.
    while (kPHPUnicodeEscape->Match(rest, done, rest.size(), RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - rest.data());
      out.append(rest.substr(done, at - done));
      out += phpDecodeUnicode({m.data(), m.size()});
      done = at + m.size();
    }
    out.append(rest.substr(done));
    s = std::move(out);
    r.HadUnicode = true;
  }
  r.HadChrChain = s.find('(') != std::string::npos && RE2::PartialMatch(s, *kPHPChrChain);
  r.Text = std::move(s);
  return r;
}

std::string phpResolveChrChain(std::string_view text) {
  re2::StringPiece rest(text.data(), text.size()), digits;
  std::string out;
  int matches = 0;
  while (matches < kMaxChrMatches && RE2::FindAndConsume(&rest, *kPHPChrCall, &digits)) {
    ++matches;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value above 127 adds nothing but still counts as a match: 115 and 200 make two matches and
    // the text "s".
    if (ec == std::errc() && ptr == digits.data() + digits.size() && value <= 127) out += static_cast<char>(value);
  }
  if (matches < 2) return {};
  return out;
}

std::string phpDecodeBase64Content(std::string_view text) {
  re2::StringPiece piece;
  if (!RE2::PartialMatch(text, *kPHPBase64Literal, &piece)) return {};
  std::string_view captured(piece.data(), piece.size());
  auto decoded = common::Base64Decode(captured, common::Base64Alphabet::Standard, true);
  if (!decoded) decoded = common::Base64Decode(captured, common::Base64Alphabet::Standard, false);
  if (!decoded) return {};
  for (unsigned char c : *decoded) {
    // One control byte outside 0x09 to 0x0D rejects the whole payload as binary. Bytes from 0x80
    // up pass, so non-ASCII text is kept.
    if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F) return {};
  }
  return std::move(*decoded);
}

std::string truncCtx(std::string_view text) {
  std::string out;
  out.reserve(kPHPContextMax + 4);
  for (size_t i = 0; i < text.size() && out.size() < kPHPContextMax;) {
    char32_t cp = 0;
    int len = common::DecodeRune(text, i, cp);
    if (len <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(text.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  // The loop adds whole characters, so one starting at byte 119 can take out to 123 bytes; this
  // cuts it back to 120.
  if (out.size() > kPHPContextMax) out.resize(kPHPContextMax);
  return out;
}

}  // namespace quarn::analyzers
