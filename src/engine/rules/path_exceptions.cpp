/*
 * Picks the path exception that applies to a request target. PreparePathExceptions has to run on a
 * list first, because the lookups return the first match and so depend on its order and its
 * compiled patterns. Both lookups share one template, which cleans the target once and then tests
 * the entries in turn.
 */
#include "engine/rules/path_exceptions.h"

#include <algorithm>

#include <re2/re2.h>

#include "common/path.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::engine {

std::string extractAndCleanPath(std::string_view target) {
  // The cuts come before percent-decoding, so an encoded "%3F" or "%23" stays part of the path.
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (size_t h = target.find('#'); h != std::string_view::npos) target = target.substr(0, h);
  if (!target.starts_with('/')) {
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      std::string_view rest = target.substr(scheme + 3);
      size_t slash = rest.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  if (target.empty()) target = "/";
  std::string cleaned = common::CleanPath(common::PathUnescapeOrKeep(target));
  if (!cleaned.starts_with('/')) cleaned.insert(0, 1, '/');
  return cleaned;
}

bool matchesPathException(std::string_view cleanPath, const PathExceptionConfig& exception) {
  if (exception.Match == "exact") return cleanPath == exception.Path;
  if (exception.Match == "regex") {
    return exception.compiledRegex != nullptr && RE2::PartialMatch(cleanPath, *exception.compiledRegex);
  }
  // Every Match value other than "exact" and "regex" is handled as a prefix, unknown ones
  // included.
  std::string_view prefix = exception.Path;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // A Path of "/" or "" is trimmed to nothing and covers every path.
  if (prefix.empty()) return true;
  if (!cleanPath.starts_with(prefix)) return false;
  // Only whole segments: "/ap" is no prefix of "/api".
  return cleanPath.size() == prefix.size() || cleanPath[prefix.size()] == '/';
}

namespace {

template <bool kNeedFieldRules>
const PathExceptionConfig* firstMatch(std::string_view target, const std::vector<PathExceptionConfig>& list) {
  if (list.empty()) return nullptr;
  const std::string path = extractAndCleanPath(target);
  for (const auto& e : list) {
    if (e.Disabled) continue;
    if (kNeedFieldRules && e.FieldRules.empty()) continue;
    if (matchesPathException(path, e)) return &e;
  }
  return nullptr;
}

}  // namespace

const PathExceptionConfig* MatchPathException(std::string_view target, const std::vector<PathExceptionConfig>& list) {
  return firstMatch<false>(target, list);
}

const PathExceptionConfig* MatchPathExceptionWithFieldRules(std::string_view target,
                                                            const std::vector<PathExceptionConfig>& list) {
  return firstMatch<true>(target, list);
}

void PreparePathExceptions(std::vector<PathExceptionConfig>& list) {
  for (auto& e : list) {
    e.ApplyDefaults();
    // Clearing first keeps a list that is prepared again from holding a pattern its entry no
    // longer has.
    e.compiledRegex.reset();
    if (e.Match != "regex") continue;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(e.Path, opts);
    if (re->ok()) e.compiledRegex = std::move(re);
  }
  // With first-match lookup this order makes the more specific entry win: prefix "/api/v1" (7
  // characters) is tried before "/api" (4), and an exact entry before both. Regex entries rank
  // among the prefixes by the length of their pattern text, and entries of equal rank keep their
  // document order.
  std::stable_sort(list.begin(), list.end(), [](const PathExceptionConfig& a, const PathExceptionConfig& b) {
    bool aExact = a.Match == "exact", bExact = b.Match == "exact";
    if (aExact != bExact) return aExact;
    return a.Path.size() > b.Path.size();
  });
}

bool MethodAllowed(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  const std::string want = common::ToUpperASCII(common::TrimSpace(method));
  return std::any_of(methods.begin(), methods.end(),
                     [&](const std::string& m) { return common::ToUpperASCII(common::TrimSpace(m)) == want; });
}

}  // namespace quarn::engine
