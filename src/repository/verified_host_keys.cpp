/*
 * A least-recently-used cache: order_ holds the entries by last use and index_ maps each tag to
 * its list node, so both change together under mu_. A caller takes Generation before reading the
 * database and hands it to Store, which discards the result if a drop has raised the number since.
 */
#include "repository/verified_host_keys.h"

#include <algorithm>
#include <cstring>

namespace quarn::repository {

size_t VerifiedHostKeys::tagHash::operator()(const keyauth::KeyTag& t) const {
  size_t h;
  std::memcpy(&h, t.data(), sizeof h);  // a keyed MAC: any of its words is already uniform
  return h;
}

// At least 1, because Store evicts order_.back() when full, which needs an existing entry.
VerifiedHostKeys::VerifiedHostKeys(size_t capacity, clock::duration fresh)
    : capacity_(std::max<size_t>(capacity, 1)), fresh_(fresh) {}

VerifiedHostKeys& VerifiedHostKeys::Shared() {
  static VerifiedHostKeys keys;
  return keys;
}

uint64_t VerifiedHostKeys::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<VerifiedHostKeys::Entry> VerifiedHostKeys::Find(const keyauth::KeyTag& tag) {
  std::lock_guard lock(mu_);
  auto it = index_.find(tag);
  if (it == index_.end()) return std::nullopt;
  // splice moves the node without invalidating the iterator kept in index_.
  order_.splice(order_.begin(), order_, it->second);
  // Stale entries are returned too; the caller has to compare freshUntil.
  return it->second->second;
}

void VerifiedHostKeys::Store(const keyauth::KeyTag& tag, const Host& host, const std::string& matchedHash,
                             bool previous, clock::duration freshAtMost, uint64_t generation) {
  // With 10 seconds of grace left and a fresh time of 60, the entry is fresh for 10.
  Entry e{host, matchedHash, previous, clock::now() + std::min(fresh_, freshAtMost)};
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (auto it = index_.find(tag); it != index_.end()) {
    it->second->second = std::move(e);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index goes first, as its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(tag, std::move(e));
  index_.emplace(tag, order_.begin());
}

template <class Pred>
void VerifiedHostKeys::dropIf(Pred pred) {
  std::lock_guard lock(mu_);
  // Raised even when nothing matches: a check still under way may hold the old row.
  ++generation_;
  for (auto it = order_.begin(); it != order_.end();) {
    if (pred(it->second)) {
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

void VerifiedHostKeys::DropHost(const std::string& hostID) {
  dropIf([&](const Entry& e) { return e.host.ID == hostID; });
}

void VerifiedHostKeys::DropPrevious(const std::string& hostID) {
  dropIf([&](const Entry& e) { return e.previous && e.host.ID == hostID; });
}

void VerifiedHostKeys::DropProject(const std::string& projectID) {
  dropIf([&](const Entry& e) { return e.host.ProjectID == projectID; });
}

void VerifiedHostKeys::MarkStale() {
  std::lock_guard lock(mu_);
  for (auto& [_, e] : order_) e.freshUntil = clock::time_point::min();
}

size_t VerifiedHostKeys::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace quarn::repository
