#pragma once
// Regular expressions compiled once when the process starts. Each analyzer declares its fixed
// patterns as namespace-scope StartupPattern objects; CheckStartupPatterns() reports any that
// failed to compile, and start-up stops on it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "common/error.h"

namespace quarn::analyzers {

class StartupPattern {
 public:
  // latin1: match bytes rather than UTF-8 code points.
  StartupPattern(std::string_view name, std::string_view pattern, bool latin1 = false);
  ~StartupPattern();
  StartupPattern(const StartupPattern&) = delete;
  StartupPattern& operator=(const StartupPattern&) = delete;

  const RE2& operator*() const { return *re_; }
  const RE2* operator->() const { return re_.get(); }
  const RE2& get() const { return *re_; }
  bool ok() const { return re_->ok(); }
  std::string_view name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<RE2> re_;
};

// Several start-up patterns in one automaton, so one pass over a text says which of them
// match. The patterns must share the set's encoding. Build it after the patterns exist (on
// first use, through a function-local static).
class StartupPatternSet {
 public:
  StartupPatternSet(std::vector<const StartupPattern*> patterns, bool latin1, int64_t maxMem = 8 << 20);
  ~StartupPatternSet();
  StartupPatternSet(const StartupPatternSet&) = delete;
  StartupPatternSet& operator=(const StartupPatternSet&) = delete;

  // Indices (in construction order) of the patterns that match, ascending. False when the
  // automaton could not be built or ran out of memory: the caller then matches one by one.
  bool Match(std::string_view text, std::vector<int>& matched) const;
  // Whether any pattern matches, without the list of which (no allocation, the faster automaton).
  // True when the automaton is unusable, so that the caller matches one by one.
  bool MatchesAny(std::string_view text) const;
  // The position of a pattern in the set, or -1.
  int IndexOf(const StartupPattern& pattern) const;
  bool ok() const { return ok_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

// Every pattern registered so far; an error names each one that does not compile.
Status CheckStartupPatterns();
size_t StartupPatternCount();

}  // namespace quarn::analyzers
