/*
 * Peels layered text encodings off an input in a fixed order and decodes text hidden in chr calls
 * and base64 literals. pyNormalize cuts the input, drops zero bytes, then runs percent, hex, octal
 * and unicode decoding, each step reading the output of the one before and recording in the result
 * that it ran. The escape decoders copy what they can't decode unchanged instead of failing. The
 * last two functions prepare text for evidence records and for pattern matching, replacing bytes
 * that are not valid UTF-8.
 */
#include "analyzers/python/py_normalize.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "analyzers/python/py_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

void appendReplacement(std::string& out) { common::AppendRune(out, 0xFFFD); }

}  // namespace

std::string pyURLDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign, so a cut-off "%4" at the end is copied as it
    // stands, and so is "%zz", whose digits give negative values.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = common::HexDigitValue(text[i + 1]);
      int lo = common::HexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string pyDecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int hi = common::HexDigitValue(text[i + 2]);
      int lo = common::HexDigitValue(text[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string pyDecodeOctal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      size_t j = i + 1;
      int value = 0;
      // Reads at most three digits: "\141" gives 1*64 + 4*8 + 1 = 97, the letter a.
      while (j < text.size() && j < i + 4 && isOctal(text[j])) {
        value = value * 8 + (text[j] - '0');
        ++j;
      }
      size_t digits = j - i - 1;
      // A single digit, as in "\7", and a value that does not fit a byte, such as "\400" = 256,
      // stay as written.
      if (digits >= 2 && value <= 255) {
        out += static_cast<char>(value);
        // Stops on the last digit because the loop's own increment then moves past it.
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string pyDecodeUnicode(std::string_view escape) {
  // Six bytes are a backslash, one letter and four digits; the check also keeps substr(2) within
  // range.
  if (escape.size() < 6 || escape[0] != '\\') return std::string(escape);
  std::string_view digits = escape.substr(2);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // The whole rest must be digits. A value too large for int32_t, as in "\UFFFFFFFF", sets ec, and
  // the sign test is needed because from_chars accepts a leading minus.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0 || value > 0x10FFFF)
    return std::string(escape);
  std::string out;
  // Surrogates are not characters on their own and have no valid UTF-8 form, so each becomes
  // U+FFFD.
  if (value >= 0xD800 && value <= 0xDFFF) value = 0xFFFD;
  common::AppendRune(out, static_cast<char32_t>(value));
  return out;
}

namespace {

// Replaces every unicode-escape match; returns false when there was none.
bool replaceUnicodeEscapes(std::string& text) {
  const RE2& re = pyUnicodeEscapeRE.get();
  // Both pieces point into text, so text must stay untouched until the loop is done; the result
  // grows in out and is moved over at the end.
  re2::StringPiece input(text);
  re2::StringPiece match;
  size_t pos = 0;
  std::string out;
  bool any = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t at = static_cast<size_t>(match.data() - text.data());
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, pos, at - pos);
    out += pyDecodeUnicode(std::string_view(match.data(), match.size()));
    pos = at + match.size();
  }
  if (!any) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

pyNormalization pyNormalize(std::string_view input) {
  pyNormalization r;
  // The limit counts raw bytes before any decoding; whatever lies beyond it is never looked at.
  std::string_view bounded = input.substr(0, kPyMaxInput);
  // Zero bytes go first because one placed inside an escape would hide it: "%", a zero byte and
  // "27" close up to "%27" for the next step.
  if (bounded.find('\0') != std::string_view::npos) {
    r.NullBytes = true;
    r.Text.reserve(bounded.size());
    for (char c : bounded)
      if (c != '\0') r.Text += c;
  } else {
    r.Text.assign(bounded);
  }
  // Nested encoding takes one pass per layer: "%2527" becomes "%27" and then a quote, so URLPasses
  // is 2. A pass that changes nothing, as with "100%", ends the loop uncounted.
  for (int pass = 0; pass < 3; ++pass) {
    if (r.Text.find('%') == std::string::npos) break;
    std::string next = pyURLDecode(r.Text);
    if (next == r.Text) break;
    r.Text = std::move(next);
    ++r.URLPasses;
  }
  // Comes after percent decoding so that "%5Cx41" turns into "\x41" and then "A". The flag says
  // that "\x" was present, even if no valid digits followed.
  if (r.Text.find("\\x") != std::string::npos) {
    r.Text = pyDecodeHex(r.Text);
    r.HexEscapes = true;
  }
  if (r.Text.find('\\') != std::string::npos && RE2::PartialMatch(r.Text, pyOctalEscapeRE.get())) {
    r.Text = pyDecodeOctal(r.Text);
    r.OctalEscapes = true;
  }
  if (r.Text.find('\\') != std::string::npos) r.UnicodeEscapes = replaceUnicodeEscapes(r.Text);
  // The chain is only reported here and the text keeps its calls; pyResolveChrChain does the
  // joining.
  if (RE2::PartialMatch(r.Text, pyChrChainRE.get())) r.ChrChain = true;
  return r;
}

// Joins the characters of successive calls, so "chr(111)+chr(115)" gives "os". FindAndConsume
// moves input past each match, and the call limit bounds the work on long input.
std::string pyResolveChrChain(std::string_view text) {
  constexpr int kMaxCalls = 128;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece digits;
  std::string out;
  int matches = 0;
  while (matches < kMaxCalls && RE2::FindAndConsume(&input, pyChrCallRE.get(), &digits)) {
    ++matches;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Numbers that overflow or lie above 127 add no character but still count as matches.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 127) continue;
    out += static_cast<char>(value);
  }
  // One call is not a chain, so it yields an empty string.
  if (matches < 2) return {};
  return out;
}

namespace {

// Python's decoder, like the standard one, ignores the unused low bits of the last character;
// the shared strict decoder refuses them, so they are cleared first.
std::string clearTrailingBits(std::string_view encoded) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(encoded);
  size_t n = out.size();
  while (n > 0 && out[n - 1] == '=') --n;
  if (n == 0) return out;
  // The position in the alphabet is the character's six-bit value, which the masks below work on.
  size_t at = kAlphabet.find(out[n - 1]);
  if (at == std::string_view::npos) return out;
  // Two characters carry 12 bits for one byte, leaving 4 unused; three carry 18 bits for two
  // bytes, leaving 2. In "QR==", R is 17, and 17 & 0x30 = 16 turns it into Q.
  if (n % 4 == 2) out[n - 1] = kAlphabet[at & 0x30];
  if (n % 4 == 3) out[n - 1] = kAlphabet[at & 0x3C];
  return out;
}

// Tries the text as given first and clears the unused bits only when that fails.
std::optional<std::string> decodeStandardBase64(std::string_view encoded, bool pad) {
  auto decoded = common::Base64Decode(encoded, common::Base64Alphabet::Standard, pad);
  if (decoded) return decoded;
  return common::Base64Decode(clearTrailingBits(encoded), common::Base64Alphabet::Standard, pad);
}

}  // namespace

// Only the first matching call is decoded. An empty result stands for no match, failed decoding
// and rejected content alike.
std::string pyDecodeBase64Content(std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pyBase64CallRE.get(), &group)) return {};
  std::string_view encoded(group.data(), group.size());
  auto decoded = decodeStandardBase64(encoded, true);
  if (!decoded) decoded = decodeStandardBase64(encoded, false);
  if (!decoded) return {};
  for (unsigned char c : *decoded) {
    // Control bytes mark the result as binary rather than text; 0x09 to 0x0D, which include tab
    // and line breaks, and bytes from 0x80 up are let through.
    if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F) return {};
  }
  return std::move(*decoded);
}

std::string pyTruncCtx(std::string_view text) {
  bool clean = true;
  for (size_t i = 0; i < text.size() && clean;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) clean = false;
      ++i;
      continue;
    }
    char32_t rune;
    int n = common::DecodeRune(text, i, rune);
    if (n == 0 || (rune >= 0x80 && rune <= 0x9F)) clean = false;
    i += n == 0 ? 1 : static_cast<size_t>(n);
    if (i >= kPyContextMax) break;  // only the first 120 bytes are kept
  }
  // Nothing needs replacing, so a plain cut is enough and the rebuilding loop is skipped.
  if (clean) return std::string(text.substr(0, kPyContextMax));
  std::string out;
  out.reserve(kPyContextMax + 4);
  for (size_t i = 0; i < text.size() && out.size() < kPyContextMax;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t rune;
    int n = common::DecodeRune(text, i, rune);
    if (n == 0) {
      appendReplacement(out);
      ++i;
      continue;
    }
    if (rune <= 0x9F) {
      out += ' ';
    } else {
      out.append(text, i, static_cast<size_t>(n));
    }
    i += static_cast<size_t>(n);
  }
  // The last character appended can overshoot the limit by up to three bytes, hence this cut and
  // the spare room reserved above.
  if (out.size() > kPyContextMax) out.resize(kPyContextMax);
  return out;
}

// The result views either text or scratch, so both must outlive it and scratch must not be changed
// meanwhile. Once scratch is used, offsets no longer match text, since one invalid byte grows to
// three.
std::string_view pyPatternText(std::string_view text, std::string& scratch) {
  if (common::IsValidUTF8(text)) return text;
  scratch.clear();
  scratch.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      scratch += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t rune;
    int n = common::DecodeRune(text, i, rune);
    if (n == 0) {
      appendReplacement(scratch);
      ++i;
    } else {
      scratch.append(text, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return scratch;
}

}  // namespace quarn::analyzers
