/*
 * Answers the analyzer's word lookups from hash tables filled once at start from the constant
 * arrays. A query is folded to the letter case of the table's keys and then looked up, so "EVAL"
 * and "eval" reach the same entry. Match details are the exception: their signal is compared as
 * given.
 */
#include "analyzers/php/php_tables.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quarn::analyzers {
namespace {

// Every key of the tables fits; a longer name can't be one of them, so lookups fold case into
// a stack buffer instead of allocating.
constexpr size_t kMaxKey = 32;

struct FoldBuf {
  char data[kMaxKey];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// Folds ASCII letters only and copies other bytes unchanged, so "$_get" becomes "$_GET". A name
// over kMaxKey bytes gives nullopt, which callers treat as not listed.
std::optional<FoldBuf> fold(std::string_view s, bool upper) {
  if (s.size() > kMaxKey) return std::nullopt;
  FoldBuf b;
  for (char c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    b.data[b.size++] = c;
  }
  return b;
}

template <size_t N>
std::unordered_set<std::string_view> setOf(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

// The keys are views into the row arrays, not copies, so those arrays must outlive the map and be
// initialised before it. For a repeated name emplace keeps the first row.
const std::unordered_map<std::string_view, phpFuncClass> kFuncClassMap = [] {
  std::unordered_map<std::string_view, phpFuncClass> m;
  for (const auto& row : kPHPFuncClassRows) m.emplace(row.name, row.cls);
  return m;
}();
const std::unordered_set<std::string_view> kIncludeSet = setOf(kPHPIncludeWords);
const std::unordered_set<std::string_view> kSuperglobalSet = setOf(kPHPSuperglobals);
const std::unordered_set<std::string_view> kCallbackSet = setOf(kPHPCallbackFuncs);
const std::unordered_set<std::string_view> kDecodingSet = setOf(kPHPDecodingFuncs);
const std::unordered_set<std::string_view> kProseSet = setOf(kPHPProseWords);
const std::unordered_map<std::string_view, std::string_view> kDetailMap = [] {
  std::unordered_map<std::string_view, std::string_view> m;
  for (const auto& row : kPHPMatchDetails) m.emplace(row.signal, row.detail);  // first row wins
  return m;
}();

// The view points into f's own buffer, so f has to live until the search is done.
bool inSet(const std::unordered_set<std::string_view>& set, std::string_view s, bool upper) {
  auto f = fold(s, upper);
  return f && set.contains(f->view());
}

}  // namespace

// The result points into the map, not the fold buffer, and stays valid because the map never
// changes after start.
const phpFuncClass* phpFuncClasses(std::string_view name) {
  auto f = fold(name, false);
  if (!f) return nullptr;
  auto it = kFuncClassMap.find(f->view());
  return it == kFuncClassMap.end() ? nullptr : &it->second;
}

bool phpIncludeWords(std::string_view name) { return inSet(kIncludeSet, name, false); }
bool phpSuperglobals(std::string_view variable) { return inSet(kSuperglobalSet, variable, true); }
bool isDynamicCallFunc(std::string_view name) { return inSet(kCallbackSet, name, false); }
bool phpIsDecodingFunc(std::string_view name) { return inSet(kDecodingSet, name, false); }
bool phpIsProseWord(std::string_view word) { return inSet(kProseSet, word, false); }

std::string_view phpMatchDetailOf(std::string_view signal) {
  auto it = kDetailMap.find(signal);
  return it == kDetailMap.end() ? std::string_view() : it->second;
}

}  // namespace quarn::analyzers
