#include "analyzers/scheme/patterns.h"

#include <mutex>
#include <vector>

namespace quarn::analyzers {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const StartupPattern*> patterns;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

StartupPattern::StartupPattern(std::string_view name, std::string_view pattern, bool latin1) : name_(name) {
  RE2::Options opts;
  opts.set_log_errors(false);
  if (latin1) opts.set_encoding(RE2::Options::EncodingLatin1);
  re_ = std::make_unique<RE2>(pattern, opts);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.patterns.push_back(this);
}

StartupPattern::~StartupPattern() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.patterns, this);
}

Status CheckStartupPatterns() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::string bad;
  for (const auto* p : r.patterns) {
    if (p->ok()) continue;
    if (!bad.empty()) bad += "; ";
    bad += std::string(p->name()) + ": " + p->get().error();
  }
  if (!bad.empty()) return Fail("compile start-up patterns: " + bad);
  return {};
}

size_t StartupPatternCount() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.patterns.size();
}

}  // namespace quarn::analyzers
