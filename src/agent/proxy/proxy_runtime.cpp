#include "agent/proxy/proxy_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/thread_pool.h"

namespace quarn::agent {
namespace {

namespace asio = boost::asio;

struct ioRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ioRuntime() {
    size_t n = std::max<size_t>(2, common::UsableCPUs());
    for (size_t i = 0; i < n; ++i) std::thread([this] { io.run(); }).detach();
  }
};

// Every queued call has a thread: one that waits, or one just made for it.
class elasticPool {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() <= waiting_ + starting_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      queue_.pop_back();  // the caller answers the request itself
      throw;
    }
    ++starting_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++waiting_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --waiting_;
      if (!got) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t waiting_ = 0;
  size_t starting_ = 0;
};

// Both live until the process ends: requests in flight at exit must not find them destroyed.
ioRuntime& runtime() {
  static auto* r = new ioRuntime();
  return *r;
}

elasticPool& blocking() {
  static auto* p = new elasticPool();
  return *p;
}

}  // namespace

asio::io_context& proxyIO() { return runtime().io; }

void postToProxyIO(std::function<void()> fn) { asio::post(runtime().io, std::move(fn)); }

void postBlocking(std::function<void()> fn) { blocking().post(std::move(fn)); }

}  // namespace quarn::agent
