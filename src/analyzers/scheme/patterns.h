#pragma once
// Regular expressions compiled once when the process starts. Each analyzer declares its fixed
// patterns as namespace-scope StartupPattern objects; CheckStartupPatterns() reports any that
// failed to compile, and start-up stops on it.
#include <memory>
#include <string>
#include <string_view>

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

// Every pattern registered so far; an error names each one that does not compile.
Status CheckStartupPatterns();
size_t StartupPatternCount();

}  // namespace quarn::analyzers
