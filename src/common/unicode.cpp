/*
 * Decodes, checks, folds and trims UTF-8 text. DecodeRune is the base for the functions that walk
 * code points: they advance by the length it returns and decide for themselves what a 0 means, be
 * it failing, copying the byte or stopping. The ASCII paths avoid decoding, several of them by
 * testing the high bits of eight bytes at once. No state is kept between calls.
 */
#include "common/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quarn::common {

// pos must not exceed text.size(), as the remaining length is computed by subtraction. At the very
// end it returns 0, as for an invalid sequence, and out keeps its old value in both cases.
int DecodeRune(std::string_view text, size_t pos, char32_t& out) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) return 0;
  out = static_cast<char32_t>(cp);
  return static_cast<int>(n);
}

void AppendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  // A value above 0x10FFFF encodes to zero bytes, so nothing is appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Whole words ORed together, the tail read as one more (overlapping) word, so short texts cost
// no loop over bytes.
bool IsASCII(std::string_view text) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    // With 11 bytes the loop reads 0 to 7 and this read covers 3 to 10. Reading some bytes twice
    // does no harm to an OR.
    std::memcpy(&w, p + n - 8, 8);
    acc |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    // The two halves overlap for lengths below 8: with 6 bytes they cover 0 to 3 and 2 to 5.
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  }
  return (acc & kHigh) == 0;
}

bool IsValidUTF8(std::string_view text) {
  if (IsASCII(text)) return true;
  size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    if (uint64_t word; i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    int n = DecodeRune(text, i, c);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string NFKC(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);  // ASCII is already in NFKC
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // Invalid UTF-8 makes utf8proc_map return a negative error code.
  if (n < 0) return std::string(text);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc allocates the result with malloc and leaves it to the caller to free.
  std::free(out);
  return result;
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c;
    int n = DecodeRune(text, i, c);
    if (n == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length can change: the Kelvin sign U+212A takes three bytes and becomes the one-byte
    // "k", so the output cannot be written over the input position by position.
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += static_cast<size_t>(n);
  }
  return out;
}

void LowerASCIIInto(std::string_view text, char* out) {
  size_t i = 0;
  // Eight bytes at a time: a byte below 0x80 whose low seven bits lie in 'A'..'Z' gains 0x20.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kEach = 0x0101010101010101ull;
  for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // With the high bits cleared, no sum below exceeds 0xBE, so no byte carries into its
    // neighbour.
    const uint64_t low7 = w & ~kHigh;
    const uint64_t fromA = low7 + kEach * (0x80 - 'A');
    const uint64_t pastZ = low7 + kEach * (0x7F - 'Z');
    // A byte's high bit is set in fromA from 'A' on and in pastZ after 'Z', so the XOR leaves it
    // set just for the letters. 'G' (0x47) gives 0x86 and 0x6C, which differ; '[' (0x5B) gives
    // 0x9A and 0x80, which cancel. ~w drops bytes that were 0x80 or above.
    const uint64_t upper = ~w & (fromA ^ pastZ) & kHigh;
    // 0x80 shifted right by two is 0x20, the distance between the cases.
    w |= upper >> 2;
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text.size(), '\0');
  LowerASCIIInto(text, out.data());
  return out;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // Most texts begin and end with a printable ASCII byte: nothing to trim, nothing to decode.
  auto plainASCII = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (text.empty() || (plainASCII(static_cast<unsigned char>(text.front())) &&
                       plainASCII(static_cast<unsigned char>(text.back()))))
    return text;
  size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    int n = DecodeRune(text, start, c);
    // An undecodable byte counts as content and ends the trimming.
    if (n == 0 || !IsUnicodeSpace(c)) break;
    start += static_cast<size_t>(n);
  }
  size_t end = text.size();
  while (end > start) {
    // step back over one code point
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t c;
    int n = DecodeRune(text, k, c);
    // The decoded length must reach end exactly. In "a \x80" the step back from the stray last
    // byte lands on the space, whose length of 1 stops short of end, so nothing is trimmed.
    if (n == 0 || k + static_cast<size_t>(n) != end || !IsUnicodeSpace(c)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so different sizes cannot match. Bytes from 0x80 up
  // must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace quarn::common
