#include "stores/sweeper.h"

namespace quarn::stores {

Sweeper::Sweeper(Duration period) {
  if (period <= Duration::zero()) return;
  thread_ = std::thread([this, period] {
    std::unique_lock lock(stopMu_);
    while (!stopCV_.wait_for(lock, period, [this] { return stopping_; })) {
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

Sweeper::Registration Sweeper::Register(std::function<void()> sweep) {
  std::lock_guard lock(mu_);
  uint64_t id = nextID_++;
  entries_.push_back(entry{id, std::move(sweep)});
  return Registration(this, id);
}

void Sweeper::RunOnce() {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) e.sweep();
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
