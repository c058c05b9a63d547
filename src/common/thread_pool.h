#pragma once
// A fixed pool of worker threads with fork-join. The caller of ForkJoin runs tasks too while it
// waits, so nested fork-joins (request parts, then analyzers per part) never starve the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::common {

// The CPUs this process may run on: its affinity mask (taskset, cgroup cpusets), not the
// machine's count; at least 1.
size_t UsableCPUs();

class ThreadPool {
 public:
  // threads == 0: one per usable CPU.
  explicit ThreadPool(size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs fn(0) .. fn(count-1), possibly in parallel, and returns when all have finished.
  // fn must not throw.
  void ForkJoin(size_t count, const std::function<void(size_t)>& fn);

  // Queues fn to run on a worker and returns at once. fn must not throw.
  void Post(std::function<void()> fn);

  size_t Size() const { return workers_.size(); }

  // The process-wide pool sized to the cores.
  static ThreadPool& Shared();

 private:
  struct Job;
  bool runOne(std::unique_lock<std::mutex>& lock);
  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace quarn::common
