#include "parsers/mysql/keywords.h"

#include <string>
#include <unordered_map>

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

const std::unordered_map<std::string_view, KeywordInfo>& table() {
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string_view, KeywordInfo>();
    m->reserve(std::size(kKeywords) * 2);
    for (const auto& e : kKeywords) {
      std::string_view name = e.name;
      if (name.ends_with('_')) name.remove_suffix(1);  // NULL_ stands for NULL, a C macro
      m->emplace(name, KeywordInfo{e.kw, e.reserved});
    }
    return m;
  }();
  return *t;
}

// Built with the other start-up tables rather than on the first request.
[[maybe_unused]] const auto& kWarm = table();

}  // namespace

KeywordInfo LookupKeyword(std::string_view word) {
  if (word.size() > kMaxKeywordLength || word.empty()) return {};
  char buf[kMaxKeywordLength];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  const auto& t = table();
  auto it = t.find(std::string_view(buf, word.size()));
  return it == t.end() ? KeywordInfo{} : it->second;
}

size_t KeywordCount() { return std::size(kKeywords); }

size_t ReservedKeywordCount() {
  size_t n = 0;
  for (const auto& e : kKeywords) n += e.reserved ? 1 : 0;
  return n;
}

}  // namespace quarn::parsers::mysql
