#pragma once
// A fixed set of worker threads. Bounded pools refuse work when their queue is full, so a slow
// database costs dropped background updates instead of memory; unbounded ones are for work
// that must run and is limited by its callers (one step per control session at a time).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::agentserver {

class TaskPool {
 public:
  // capacity 0: unbounded queue.
  TaskPool(size_t threads, size_t capacity);
  ~TaskPool();  // runs what is queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the queue is full or the pool is stopping; the task is then dropped.
  bool Submit(std::function<void()> task);

 private:
  void work();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::agentserver
