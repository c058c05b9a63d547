#pragma once
// Small matching helpers over the start-up patterns, shared by the phase files.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "analyzers/java/java_phases.h"
#include "analyzers/scheme/patterns.h"
#include "analyzers/scheme/scheme.h"

namespace quarn::analyzers {

namespace javadetail {

inline bool matches(const StartupPattern& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

// Index of a pattern in the combined set, or -1.
int javaPatternSetIndex(const StartupPattern& pattern);

// Answers "does this pattern match the normalised text" from the one-pass scan when it can.
class JavaMatcher {
 public:
  JavaMatcher(std::string_view normalized, const JavaPatternHits* hits) : text_(normalized), hits_(hits) {}
  bool operator()(const StartupPattern& pattern) const {
    if (hits_ && hits_->Valid) {
      int i = javaPatternSetIndex(pattern);
      if (i >= 0) return hits_->Hit.test(static_cast<size_t>(i));
    }
    return matches(pattern, text_);
  }

 private:
  std::string_view text_;
  const JavaPatternHits* hits_;
};

// Calls fn(whole match, first group) for each non-overlapping match in text order until fn
// returns false. The group is empty when the pattern has none.
template <typename Fn>
void forEachMatch(const StartupPattern& pattern, std::string_view text, Fn&& fn) {
  const RE2& re = *pattern;
  const int groups = std::min(re.NumberOfCapturingGroups(), 1);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece sub[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, sub, groups + 1)) {
    std::string_view whole(sub[0].data(), sub[0].size());
    std::string_view group = groups > 0 && sub[1].data() ? std::string_view(sub[1].data(), sub[1].size())
                                                         : std::string_view();
    if (!fn(whole, group)) return;
    size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    pos = sub[0].empty() ? end + 1 : end;
  }
}

inline size_t countMatches(const StartupPattern& pattern, std::string_view text, size_t limit) {
  size_t n = 0;
  forEachMatch(pattern, text, [&](std::string_view, std::string_view) { return ++n < limit; });
  return n;
}

inline size_t countSubstring(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

inline bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

inline JavaSemanticEvidence javaRecord(std::string signal, double confidence, double weight, std::string_view location,
                                       std::string_view context) {
  return JavaSemanticEvidence{std::move(signal), confidence, weight, std::string(location), std::string(context)};
}

}  // namespace javadetail
}  // namespace quarn::analyzers
