#include "parsers/mysql/keywords.h"

#include <array>

namespace quarn::parsers::mysql {
namespace {

struct Entry {
  std::string_view name;
  Kw kw;
  bool reserved;
};

constexpr Entry kKeywords[] = {
#define QUARN_KW_ENTRY(name, reserved) {#name, Kw::name, reserved != 0},
    QUARN_MYSQL_KEYWORDS(QUARN_KW_ENTRY)
#undef QUARN_KW_ENTRY
};

constexpr size_t kMaxKeywordLength = 24;

// Every word of a text is looked up, most of them no keyword: an open-addressing table over the
// upper-cased words, compared without copying the word.
class keywordTable {
 public:
  keywordTable() {
    for (const auto& e : kKeywords) {
      std::string_view name = e.name;
      if (name.ends_with('_')) name.remove_suffix(1);  // NULL_ stands for NULL, a C macro
      size_t at = hash(name) & kMask;
      while (slots_[at].size != 0) at = (at + 1) & kMask;
      slots_[at] = {name.data(), static_cast<uint8_t>(name.size()), KeywordInfo{e.kw, e.reserved}};
      firstLetters_[name.size()] |= 1u << (name[0] - 'A');
    }
  }

  KeywordInfo Find(std::string_view word) const {
    if (word.size() > kMaxKeywordLength || word.empty()) return {};
    // Most words are names: no keyword of their length starts with their letter.
    const char first = upper(word[0]);
    if (first < 'A' || first > 'Z' || (firstLetters_[word.size()] & (1u << (first - 'A'))) == 0) return {};
    for (size_t at = hash(word) & kMask;; at = (at + 1) & kMask) {
      const slot& s = slots_[at];
      if (s.size == 0) return {};
      if (s.size == word.size() && sameUpper(word, s.name)) return s.info;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;  // a power of two, about three times the keywords
  static constexpr size_t kMask = kSlots - 1;
  static_assert(std::size(kKeywords) * 2 < kSlots);

  static char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

  // The length and three letters, upper-cased: cheap, and few keywords share all four.
  static uint32_t hash(std::string_view w) {
    const size_t n = w.size();
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(static_cast<unsigned char>(upper(w[0]))) * 0x85EBCA77u;
    h ^= static_cast<uint32_t>(static_cast<unsigned char>(upper(w[n / 2]))) * 0xC2B2AE3Du;
    h ^= static_cast<uint32_t>(static_cast<unsigned char>(upper(w[n - 1]))) * 0x27D4EB2Fu;
    return h ^ (h >> 15);
  }

  static bool sameUpper(std::string_view word, const char* name) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (upper(word[i]) != name[i]) return false;
    }
    return true;
  }

  struct slot {
    const char* name = nullptr;
    uint8_t size = 0;
    KeywordInfo info;
  };
  std::array<slot, kSlots> slots_{};
  std::array<uint32_t, kMaxKeywordLength + 1> firstLetters_{};  // by length: a bit per first letter
};

const keywordTable& table() {
  static const keywordTable t;
  return t;
}

// Built with the other start-up tables rather than on the first request.
[[maybe_unused]] const auto& kWarm = table();

}  // namespace

KeywordInfo LookupKeyword(std::string_view word) { return table().Find(word); }

size_t KeywordCount() { return std::size(kKeywords); }

size_t ReservedKeywordCount() {
  size_t n = 0;
  for (const auto& e : kKeywords) n += e.reserved ? 1 : 0;
  return n;
}

}  // namespace quarn::parsers::mysql
