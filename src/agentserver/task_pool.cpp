/*
 * Workers take tasks from one locked queue in arrival order and run them unlocked, so a task may
 * itself call Submit.
 */
#include "agentserver/task_pool.h"

namespace quarn::agentserver {

TaskPool::TaskPool(size_t threads, size_t capacity) : capacity_(capacity) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Running tasks have left the queue and don't count: at capacity 2, a third waiting one is
    // refused.
    if (stopping_ || (capacity_ && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping, so tasks accepted earlier still run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception escaping a task would end the process through std::terminate.
    task();
  }
}

}  // namespace quarn::agentserver
