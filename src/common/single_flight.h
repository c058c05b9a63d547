#pragma once
// Duplicate-call suppression: callers that ask for the same key while a call for it is under
// way wait for that call and share its result instead of running their own.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quarn::common {

template <class T>
class SingleFlight {
 public:
  // fn's result, from this caller's run or from the run under way for key. An exception of
  // fn reaches every caller that shared the run.
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto call = it->second;
      ++call->sharers;
      cv_.wait(lock, [&] { return call->done; });
      if (call->error) std::rethrow_exception(call->error);
      return *call->result;
    }
    auto call = std::make_shared<flight>();
    calls_.emplace(key, call);
    lock.unlock();
    try {
      call->result.emplace(fn());
    } catch (...) {
      call->error = std::current_exception();
    }
    lock.lock();
    call->done = true;
    calls_.erase(key);
    cv_.notify_all();
    lock.unlock();
    if (call->error) std::rethrow_exception(call->error);
    return *call->result;
  }

  // Callers beyond the first that share the run under way for key; 0 when none runs.
  size_t Sharers(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->sharers;
  }

 private:
  struct flight {
    bool done = false;
    size_t sharers = 0;
    std::optional<T> result;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<flight>> calls_;
};

}  // namespace quarn::common
