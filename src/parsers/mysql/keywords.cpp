#include "parsers/mysql/keywords.h"

#include <array>
#include <cstring>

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
// upper-cased word, hashed while it is upper-cased, rejects one in a probe or two.
class keywordTable {
 public:
  keywordTable() {
    for (const auto& e : kKeywords) {
      std::string_view name = e.name;
      if (name.ends_with('_')) name.remove_suffix(1);  // NULL_ stands for NULL, a C macro
      size_t at = hash(name.data(), name.size()) & kMask;
      while (slots_[at].size != 0) at = (at + 1) & kMask;
      slots_[at] = {name.data(), static_cast<uint8_t>(name.size()), KeywordInfo{e.kw, e.reserved}};
    }
  }

  KeywordInfo Find(std::string_view word) const {
    if (word.size() > kMaxKeywordLength || word.empty()) return {};
    char buf[kMaxKeywordLength];
    uint32_t h = kBasis;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      buf[i] = c;
      h = (h ^ static_cast<unsigned char>(c)) * kPrime;
    }
    for (size_t at = h & kMask;; at = (at + 1) & kMask) {
      const slot& s = slots_[at];
      if (s.size == 0) return {};
      if (s.size == word.size() && std::memcmp(s.name, buf, word.size()) == 0) return s.info;
    }
  }

 private:
  static constexpr uint32_t kBasis = 2166136261u;  // FNV-1a
  static constexpr uint32_t kPrime = 16777619u;
  static constexpr size_t kSlots = 1024;  // a power of two, about three times the keywords
  static constexpr size_t kMask = kSlots - 1;
  static_assert(std::size(kKeywords) * 2 < kSlots);

  static uint32_t hash(const char* s, size_t n) {
    uint32_t h = kBasis;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * kPrime;
    return h;
  }

  struct slot {
    const char* name = nullptr;
    uint8_t size = 0;
    KeywordInfo info;
  };
  std::array<slot, kSlots> slots_{};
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
