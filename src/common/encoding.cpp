/*
 * Converts bytes to and from Base64 and hexadecimal text, and escapes text for HTML. The Base64
 * alphabets and their reverse tables are compile-time constants, so each result depends on the
 * arguments alone and calls may run concurrently. Decoders return nullopt for bad input and drop
 * what they had decoded so far; empty input is valid and gives an empty string.
 */
#include "common/encoding.h"

#include <array>

namespace quarn::common {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse of an alphabet: byte to 6-bit value, with -1 for bytes outside it. '=' is in neither
// alphabet, so padding left inside the text fails like a stray byte.
struct DecodeTable {
  std::array<signed char, 256> v{};
  explicit constexpr DecodeTable(std::string_view alphabet) {
    for (auto& x : v) x = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};

constexpr DecodeTable kStdTable(kStd);
constexpr DecodeTable kURLTable(kURL);

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  std::string_view a = alphabet == Base64Alphabet::Standard ? kStd : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One leftover byte fills two characters and two leftover bytes fill three, with zero bits
  // making up the last one.
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad) {
  const auto& table = alphabet == Base64Alphabet::Standard ? kStdTable.v : kURLTable.v;
  size_t n = text.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    while (padding < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++padding;
    }
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  // "TQ==" leaves n = 2 and needs (4 - 2) % 4 = 2 signs. "TWFu====" passes here with n = 6, then
  // fails at the '=' left at index 4.
  if (pad && padding != (4 - n % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // acc is not cleared: old bits shift out of the top, and only the low ones are read. "TQ"
    // gives 19 * 64 + 16 = 1232, the byte 1232 >> 4 = 77 ('M') and four zero bits left over; "TR"
    // leaves 0001 and is refused.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Trailing bits must be zero, as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quarn::common
