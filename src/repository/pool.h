#pragma once
// The server's PostgreSQL connection pool, shared by every store. Each store operation borrows
// one connection for one unit of work; the caller's context bounds both the wait for a
// connection and the statements (a deadline or stop request cancels the running statement on
// the server). Blocking store calls belong on the pool's own workers (Post, Async), never on
// an I/O thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "domain/context.h"

namespace pqxx {
class transaction_base;
}

namespace quarn::repository {

struct PoolOptions {
  std::string DSN;  // libpq connection text or "postgres://" URL
  size_t MaxConns = 0;  // 0: two per core, at least eight
  size_t Workers = 0;  // threads behind Post and Async; 0: MaxConns
  // Longest wait for a free connection when the context sets no earlier deadline.
  std::chrono::milliseconds AcquireTimeout{30'000};
};

class Pool {
 public:
  // Opens the pool and checks the server with a first connection, which stays in the pool.
  static Result<std::shared_ptr<Pool>> Open(const domain::Context& ctx, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Status Ping(const domain::Context& ctx);

  // Refuses further work, closes idle connections now and busy ones when they come back, and
  // runs what was already posted before its workers stop. Not from one of the pool's own jobs
  // (nor may a job drop the last reference to the pool).
  void Close();

  enum class Mode {
    Autocommit,  // every statement commits by itself: the form for single statements
    Transaction,  // one transaction, committed when the body returns, rolled back when it throws
  };
  // Runs body on a borrowed connection. Failures come back as values: server errors keep their
  // SQLSTATE in Error::code, NoRows() thrown by the body becomes the no-rows error, a lost
  // connection is dropped from the pool. Statement helpers are in repository/sql.h.
  Status Run(const domain::Context& ctx, Mode mode, const std::function<void(pqxx::transaction_base&)>& body);

  // Runs job on one of the pool's workers. After Close the job runs at once on the caller.
  void Post(std::function<void()> job);

  // Post with a result: pool->Async([&] { return repo.GetByID(ctx, id); }).get()
  template <class F>
  auto Async(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto result = task->get_future();
    Post([task] { (*task)(); });
    return result;
  }

  struct Stats {
    size_t Open = 0;  // connections made and not yet closed
    size_t Idle = 0;
    size_t MaxConns = 0;
  };
  Stats GetStats() const;

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::repository
