/*
 * Compiles RE2 expressions as their objects are constructed and keeps a mutex-guarded list of the
 * live ones, so one check can report those that failed. A set joins several of these patterns into
 * one RE2::Set and answers with positions in the list it was built from. A failed compile throws
 * nothing here: it stays readable in the RE2 object, or leaves the set marked not ok.
 */
#include "analyzers/scheme/patterns.h"

#include <re2/set.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quarn::analyzers {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const StartupPattern*> patterns;
};

// Built on first call, so a namespace-scope pattern can register whatever order the source files
// initialise in. The pattern's constructor makes that call, so the registry is complete before the
// pattern is, and static patterns are destroyed before it.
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

struct StartupPatternSet::Impl {
  std::vector<const StartupPattern*> members;
  std::unordered_map<const StartupPattern*, int> index;
  std::unique_ptr<RE2::Set> set;
};

StartupPatternSet::StartupPatternSet(std::vector<const StartupPattern*> patterns, bool latin1, int64_t maxMem)
    : impl_(std::make_unique<Impl>()) {
  impl_->members = std::move(patterns);
  // RE2::Set numbers patterns in the order of Add, so the loop below must follow the same order
  // for these indices to agree with Match.
  for (size_t i = 0; i < impl_->members.size(); ++i) impl_->index.emplace(impl_->members[i], static_cast<int>(i));
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(maxMem);
  if (latin1) opts.set_encoding(RE2::Options::EncodingLatin1);
  auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
  for (const auto* p : impl_->members) {
    // a pattern that does not compile is reported at start; the set then stays unusable
    if (!p->ok() || set->Add(p->get().pattern(), nullptr) < 0) return;
  }
  if (!set->Compile()) return;
  impl_->set = std::move(set);
  ok_ = true;
}

StartupPatternSet::~StartupPatternSet() = default;

bool StartupPatternSet::Match(std::string_view text, std::vector<int>& matched) const {
  matched.clear();
  if (!ok_) return false;
  RE2::Set::ErrorInfo info{};
  // RE2 returns false both for no match and for a failure such as running out of memory; only the
  // error kind tells them apart.
  if (!impl_->set->Match(re2::StringPiece(text.data(), text.size()), &matched, &info)) {
    matched.clear();
    return info.kind == RE2::Set::kNoError;  // no match at all is a valid answer
  }
  std::sort(matched.begin(), matched.end());
  return true;
}

bool StartupPatternSet::MatchesAny(std::string_view text) const {
  if (!ok_) return true;
  RE2::Set::ErrorInfo info{};
  return impl_->set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &info) ||
         info.kind != RE2::Set::kNoError;
}

int StartupPatternSet::IndexOf(const StartupPattern& pattern) const {
  auto it = impl_->index.find(&pattern);
  return it == impl_->index.end() ? -1 : it->second;
}

Status CheckStartupPatterns() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::string bad;
  // Goes on past the first failure, so one start-up run names them all, joined by "; ".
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
