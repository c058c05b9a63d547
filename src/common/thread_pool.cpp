/*
 * Runs tasks from one queue, guarded by mu_, on a fixed set of threads. Post and ForkJoin append
 * tasks and signal cv_; workers and callers waiting in ForkJoin take them from the front through
 * runOne, which gives up the lock while a task runs. Each fork-join counts its unfinished tasks in
 * a Job on the caller's stack.
 */
#include "common/thread_pool.h"

#include <sched.h>

#include <atomic>

namespace quarn::common {

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

struct ThreadPool::Job {
  std::atomic<size_t> remaining;
  std::mutex mu;
  std::condition_variable done;
};

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = UsableCPUs();
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a worker that has just found nothing to do cannot miss the wake-up before
    // it sleeps.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

ThreadPool& ThreadPool::Shared() {
  static ThreadPool pool;
  return pool;
}

bool ThreadPool::runOne(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  task();
  lock.lock();
  return true;
}

void ThreadPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Workers leave only once the queue is empty, so tasks queued before destruction still run.
    if (stopping_ && queue_.empty()) return;
    runOne(lock);
  }
}

void ThreadPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void ThreadPool::ForkJoin(size_t count, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  if (count == 1) {
    fn(0);
    return;
  }
  Job job;
  job.remaining = count;
  // The count drops under the job's mutex so the waiter cannot free the job while the last
  // finisher still touches it.
  auto finish = [&job] {
    std::lock_guard<std::mutex> lock(job.mu);
    if (job.remaining.fetch_sub(1) == 1) job.done.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 1; i < count; ++i) {
      queue_.emplace_back([&fn, &finish, i] {
        fn(i);
        finish();
      });
    }
  }
  cv_.notify_all();
  fn(0);
  finish();
  // Help with queued work (ours or anyone's) until our tasks are done.
  std::unique_lock<std::mutex> lock(mu_);
  while (job.remaining.load() > 0) {
    if (runOne(lock)) continue;
    // With the queue empty, this job's unfinished tasks are already running on other threads, so
    // sleeping here strands none of them.
    lock.unlock();
    {
      std::unique_lock<std::mutex> jl(job.mu);
      job.done.wait(jl, [&job] { return job.remaining.load() == 0; });
    }
    lock.lock();
  }
  lock.unlock();
  // The count can read 0 while the last finisher still holds job.mu; taking it once more delays
  // the destruction of job until that thread lets go.
  std::lock_guard<std::mutex> last(job.mu);
}

}  // namespace quarn::common
