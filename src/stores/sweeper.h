#pragma once
// Drops what in-memory stores hold past its time on one background thread, so entries of clients
// that went away are freed as time passes, not only when new clients happen to arrive.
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

  // A zero period starts no thread: RunOnce is then called by hand (tests).
  explicit Sweeper(Duration period);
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

  [[nodiscard]] Registration Register(std::function<void()> sweep);
  // Runs every registered sweep once.
  void RunOnce();

 private:
  struct entry {
    uint64_t id;
    std::function<void()> sweep;
  };
  void unregister(uint64_t id);

  // Held while sweeps run, so an unregistering store waits for its sweep to end.
  std::mutex mu_;
  std::list<entry> entries_;
  uint64_t nextID_ = 1;

  std::mutex stopMu_;
  std::condition_variable stopCV_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quarn::stores
