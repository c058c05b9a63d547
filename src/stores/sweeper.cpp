/*
 * Runs the registered sweeps one after another, from its own thread or through a direct RunOnce,
 * and has memory given back after a large drop in held entries. mu_ guards the list for a whole
 * round, so a sweep must not register or unregister; stopMu_ only serves to end the thread. A
 * Registration points back at its sweeper, which therefore has to outlive it.
 */
#include "stores/sweeper.h"

#include <malloc.h>

#include <algorithm>

namespace quarn::stores {

Sweeper::Sweeper(Duration period, std::function<void()> release) : release_(std::move(release)) {
  if (!release_) release_ = [] { ::malloc_trim(0); };
  if (period <= Duration::zero()) return;
  thread_ = std::thread([this, period] {
    std::unique_lock lock(stopMu_);
    while (!stopCV_.wait_for(lock, period, [this] { return stopping_; })) {
      // Released during the round so the destructor can set stopping_ meanwhile; the wait then
      // sees it without sleeping another period.
      lock.unlock();
      RunOnce();
      lock.lock();
    }
  });
}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCV_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Sweeper& Sweeper::Shared() {
  static Sweeper shared(kDefaultPeriod);
  return shared;
}

Sweeper::Registration Sweeper::Register(std::function<size_t()> sweep) {
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  entries_.push_back(entry{id, std::move(sweep)});
  return Registration(this, id);
}

void Sweeper::RunOnce() {
  std::lock_guard lock(mu_);
  size_t held = 0;
  for (auto& e : entries_) held += e.sweep();
  // Both tests must hold: from a peak of 50,000 down to 20,000 releases and makes 20,000 the new
  // peak, while 30,000 down to 15,000 does not, as only 15,000 went.
  if (held * 2 <= peak_ && peak_ - held >= kReleaseAfter) {
    release_();
    peak_ = held;
  }
  peak_ = std::max(peak_, held);
}

void Sweeper::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.remove_if([id](const entry& e) { return e.id == id; });
}

Sweeper::Registration::Registration(Registration&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }

Sweeper::Registration& Sweeper::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    id_ = o.id_;
    o.owner_ = nullptr;
  }
  return *this;
}

Sweeper::Registration::~Registration() { reset(); }

void Sweeper::Registration::reset() {
  if (owner_) owner_->unregister(id_);
  owner_ = nullptr;
}

}  // namespace quarn::stores
