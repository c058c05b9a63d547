// Hash lookups over the generated tables, built once at start.
#include <unordered_map>
#include <unordered_set>

#include "analyzers/python/py_tables.h"

namespace quarn::analyzers {
namespace {

using FuncMap = std::unordered_map<std::string_view, pyFuncClass>;
using NameSet = std::unordered_set<std::string_view>;

// The keys are views into the table rows, so the tables must outlive the map; only the class value
// is copied. When two rows share a name, emplace keeps the first and drops the later one.
template <size_t N>
FuncMap makeFuncMap(const std::array<pyNamedFuncClass, N>& rows) {
  FuncMap m;
  m.reserve(N);
  for (const auto& r : rows) m.emplace(r.name, r.cls);
  return m;
}

template <size_t N>
NameSet makeNameSet(const std::array<std::string_view, N>& names) {
  return NameSet(names.begin(), names.end());
}

const FuncMap builtinFuncs = makeFuncMap(pyBuiltinFuncList);
const FuncMap dottedFuncs = makeFuncMap(pyDottedFuncList);
const FuncMap dunderAttrs = makeFuncMap(pyDunderAttrList);
const FuncMap importModules = makeFuncMap(pyImportModuleList);
const NameSet dangerNames = makeNameSet(pyDangerNameList);
const NameSet proseWords = makeNameSet(pyProseWordList);
const NameSet obfuscationNames = makeNameSet(pyObfuscationNameList);
const std::unordered_map<std::string_view, std::string_view> matchDetails(pyMatchDetailList.begin(),
                                                                          pyMatchDetailList.end());

// Returns a pointer into the map, or null when the name is not listed. The maps are const and last
// until the program ends, so callers may hold the pointer but do not own it.
const pyFuncClass* find(const FuncMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// These lookups compare bytes exactly and fold no case, so the caller has to lower-case the name
// first.
const pyFuncClass* pyLookupBuiltin(std::string_view lowerName) { return find(builtinFuncs, lowerName); }
const pyFuncClass* pyLookupDotted(std::string_view lowerName) { return find(dottedFuncs, lowerName); }
const pyFuncClass* pyLookupDunder(std::string_view lowerName) { return find(dunderAttrs, lowerName); }
const pyFuncClass* pyLookupImport(std::string_view lowerName) { return find(importModules, lowerName); }
bool pyIsDangerName(std::string_view lowerName) { return dangerNames.contains(lowerName); }
bool pyIsProseWord(std::string_view lowerName) { return proseWords.contains(lowerName); }
bool pyIsObfuscationName(std::string_view lowerName) { return obfuscationNames.contains(lowerName); }

// An unknown signal gives an empty view, so a signal without a detail needs no separate error
// path.
std::string_view pyLookupMatchDetail(std::string_view signal) {
  auto it = matchDetails.find(signal);
  return it == matchDetails.end() ? std::string_view() : it->second;
}

}  // namespace quarn::analyzers
