#pragma once
// Whether a text holds any of a few bytes or any of a few words, in one pass over its bytes and
// without a copy: what an analyzer's gate needs before it pays for a pattern or a parse. The
// table is built at compile time.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::common {

template <size_t N>
class ByteWordGate {
  static_assert(N < 64, "one bit per word and one for the bytes");

 public:
  // bytes: any of them answers yes. words: with foldCase, lower-case ASCII matched in any letter
  // case; else matched as written; two bytes long at least. highBytes: any byte from 0x80 up
  // answers yes.
  constexpr ByteWordGate(std::string_view bytes, std::array<std::string_view, N> words, bool foldCase,
                         bool highBytes = false)
      : words_(words), fold_(foldCase) {
    for (size_t i = 0; i < N; ++i) {
      if (words_[i].size() < 2) throw "a word of two bytes at least";  // refused at compile time
      const uint64_t bit = uint64_t{1} << i;
      for (size_t k = 0; k < 2; ++k) {
        auto c = static_cast<unsigned char>(words_[i][k]);
        auto& table = k == 0 ? table_ : second_;
        table[c] |= bit;
        if (fold_ && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] |= bit;
      }
    }
    for (size_t c = 0x80; highBytes && c < 256; ++c) table_[c] |= kByte;
    for (char c : bytes) table_[static_cast<unsigned char>(c)] |= kByte;
  }

  bool Hits(std::string_view text) const {
    for (size_t i = 0; i < text.size(); ++i) {
      uint64_t candidates = table_[static_cast<unsigned char>(text[i])];
      if (candidates == 0) continue;
      if (candidates & kByte) return true;
      if (i + 1 >= text.size()) break;
      candidates &= second_[static_cast<unsigned char>(text[i + 1])];
      for (; candidates != 0; candidates &= candidates - 1)
        if (restMatches(text, i, words_[static_cast<size_t>(std::countr_zero(candidates))])) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kByte = uint64_t{1} << 63;

  static constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

  // The first two bytes are known to match.
  bool restMatches(std::string_view text, size_t at, std::string_view word) const {
    if (text.size() - at < word.size()) return false;
    for (size_t k = 2; k < word.size(); ++k) {
      auto c = static_cast<unsigned char>(text[at + k]);
      if ((fold_ ? lower(c) : c) != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }

  std::array<std::string_view, N> words_;
  bool fold_;
  std::array<uint64_t, 256> table_{};   // per byte: the words it begins, and kByte
  std::array<uint64_t, 256> second_{};  // per byte: the words it is the second byte of
};

}  // namespace quarn::common
