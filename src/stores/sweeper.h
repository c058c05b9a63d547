#pragma once
// Drops what in-memory stores hold past its time on one background thread, so entries of clients
// that went away are freed as time passes, not only when new clients happen to arrive. When the
// stores have shrunk to half of what they held (a flood of clients is over), the allocator is asked
// to hand its free pages back to the system: freed entries otherwise keep the resident size at the
// flood's peak.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace quarn::stores {

class Sweeper {
 public:
  static constexpr Duration kDefaultPeriod = std::chrono::seconds(5);
  // Fewer entries than this dropped since the peak are not worth a release.
  static constexpr size_t kReleaseAfter = 20'000;

  // A zero period starts no thread: RunOnce is then called by hand (tests). release hands free
  // memory back (malloc_trim when empty).
  explicit Sweeper(Duration period, std::function<void()> release = {});
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // The process's sweeper every store uses by default.
  static Sweeper& Shared();

  // Holds a sweep on the list; destroying it takes the sweep off and waits out a sweep running.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    friend class Sweeper;
    Registration(Sweeper* owner, uint64_t id) : owner_(owner), id_(id) {}
    void reset();
    Sweeper* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // sweep drops what has expired and returns the entries still held.
  [[nodiscard]] Registration Register(std::function<size_t()> sweep);
  // Runs every registered sweep once.
  void RunOnce();

 private:
  struct entry {
    uint64_t id;
    std::function<size_t()> sweep;
  };
  void unregister(uint64_t id);

  // Held while sweeps run, so an unregistering store waits for its sweep to end.
  std::mutex mu_;
  std::list<entry> entries_;
  uint64_t nextID_ = 1;
  std::function<void()> release_;
  size_t peak_ = 0;  // entries held at most since the last release

  std::mutex stopMu_;
  std::condition_variable stopCV_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quarn::stores
