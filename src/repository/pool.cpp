/*
 * Lends PostgreSQL connections to callers, runs a body on one of them in a transaction or in
 * autocommit, and turns exceptions into error values. A run borrows a connection, registers it
 * with a watchdog if its context can end, executes the body, then unregisters before giving the
 * connection back. A separate set of worker threads runs posted jobs. Connections, jobs and the
 * watchdog each have their own lock. Closing finishes the queued jobs first and drops the idle
 * connections afterwards.
 */
#include "repository/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "repository/sql.h"

namespace quarn::repository {

namespace {

class TrackedPolicy;
// The connection object builds its policy internally, so the policy's constructor leaves its
// address here for connect() to pick up. Being thread-local, it keeps simultaneous connects on
// different threads apart.
thread_local TrackedPolicy* tlNewPolicy = nullptr;

// Keeps the live libpq handle of its connection, so that a deadline can cancel a running
// statement from another thread.
class TrackedPolicy : public pqxx::connect_direct {
 public:
  explicit TrackedPolicy(const std::string& opts) : connect_direct(opts) { tlNewPolicy = this; }
  handle do_startconnect(handle orig) override {
    handle_ = connect_direct::do_startconnect(orig);
    return handle_;
  }
  handle do_disconnect(handle orig) noexcept override {
    // Cleared before the disconnect, so that Handle() does not return a handle that is being
    // closed.
    handle_ = nullptr;
    return connect_direct::do_disconnect(orig);
  }
  handle Handle() const { return handle_; }

 private:
  handle handle_ = nullptr;
};

using Connection = pqxx::basic_connection_base<TrackedPolicy>;

// db owns the policy object; the policy pointer is valid only as long as db lives.
struct Conn {
  std::unique_ptr<Connection> db;
  TrackedPolicy* policy = nullptr;
};


Error deadlineError() { return Error("context deadline exceeded", std::string(kDeadlineCode)); }
Error canceledError() { return Error("context canceled", std::string(kCanceledCode)); }

Error contextError(const domain::Context& ctx) {
  // A stop request wins when the deadline has passed as well.
  return ctx.stop.stop_requested() ? canceledError() : deadlineError();
}

// An unreachable host must not hold a caller for the system's TCP time-out.
std::string withConnectTimeout(const std::string& dsn) {
  if (dsn.find("connect_timeout") != std::string::npos) return dsn;
  bool url = dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0;
  if (!url) return dsn + (dsn.empty() ? "" : " ") + "connect_timeout=10";
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=10";
}

// Cancels statements whose context reached its deadline or was stopped.
class Watchdog {
 public:
  // One running statement's registration. It lives on the stack of Pool::Run, so it has to be
  // removed before that function returns.
  struct Watch {
    TimePoint deadline{};
    PGcancel* cancel = nullptr;
    bool done = false;  // guarded by the watchdog's lock
    Error why;
    bool fired = false;
  };

  ~Watchdog() {
    {
      // The lock is released before the join, because the loop needs it to notice stopping_ and
      // leave.
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Watch* w) {
    std::lock_guard lk(mu_);
    // The thread starts with the first deadline; a pool that sees none does without it.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    byDeadline_.emplace(w->deadline, w);
    // The new deadline may be earlier than the one the loop is sleeping toward, so it has to wake
    // and look again.
    cv_.notify_all();
  }

  void Fire(Watch* w, Error why) {
    std::lock_guard lk(mu_);
    fireLocked(w, std::move(why));
  }

  // Once this returns, no cancel request can start for w: firing checks done under the same lock,
  // and a request in progress holds that lock until PQcancel is back.
  void Remove(Watch* w) {
    std::lock_guard lk(mu_);
    w->done = true;
    // Several watches can share a deadline, so the entry is found by pointer. There is none if the
    // deadline already fired or was not set.
    auto [b, e] = byDeadline_.equal_range(w->deadline);
    for (auto it = b; it != e; ++it) {
      if (it->second == w) {
        byDeadline_.erase(it);
        break;
      }
    }
  }

 private:
  void fireLocked(Watch* w, Error why) {
    if (w->done || w->fired) return;
    w->fired = true;
    w->why = std::move(why);
    char buf[256];
    PQcancel(w->cancel, buf, sizeof buf);
  }

  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (byDeadline_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byDeadline_.begin();
      if (std::chrono::system_clock::now() >= first->first) {
        Watch* w = first->second;
        // Taken out before firing, otherwise the loop would find the same expired entry again.
        byDeadline_.erase(first);
        fireLocked(w, deadlineError());
        continue;
      }
      cv_.wait_until(lk, first->first);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, Watch*> byDeadline_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace

// libpq's messages start with the severity and may run over several lines (DETAIL, HINT):
// callers get the first line, and the SQLSTATE where the server sent one.
static std::string primaryMessage(std::string_view what) {
  for (std::string_view sev : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (what.substr(0, sev.size()) == sev) {
      what.remove_prefix(sev.size());
      break;
    }
  }
  auto nl = what.find('\n');
  if (nl != std::string_view::npos) what = what.substr(0, nl);
  return std::string(what);
}

// Keeps the SQLSTATE both in the text and as the error code, for instance "ERROR: division by zero
// (SQLSTATE 22012)" with code "22012". Without a state only the message is left.
Error ServerError(const pqxx::sql_error& e) {
  std::string state = e.sqlstate();
  std::string msg = primaryMessage(e.what());
  if (state.empty()) return Error(msg);
  return Error("ERROR: " + msg + " (SQLSTATE " + state + ")", state);
}

struct Pool::Impl {
  PoolOptions options;
  std::string dsn;

  mutable std::mutex mu;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any freed;
  std::vector<Conn*> idle;
  // Counts idle, borrowed and still connecting connections together, and is what MaxConns limits.
  // Each deleted Conn has to lower it by one.
  size_t open = 0;
  bool closed = false;

  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> workers;
  bool jobsClosed = false;

  Watchdog watchdog;

  ~Impl() {
    for (Conn* c : idle) delete c;
  }

  // Opens a connection and passes ownership to the caller as a raw pointer. It does not touch
  // open; acquire() reserves the slot beforehand.
  Result<Conn*> connect() {
    try {
      auto c = std::make_unique<Conn>();
      tlNewPolicy = nullptr;
      c->db = std::make_unique<Connection>(dsn);
      c->policy = tlNewPolicy;
      // Times are read back as text; one zone makes them unambiguous.
      pqxx::nontransaction tx(*c->db);
      tx.exec("SET TIME ZONE 'UTC'");
      tx.commit();
      return c.release();
    } catch (const pqxx::sql_error& e) {
      return Fail(ServerError(e));
    } catch (const std::exception& e) {
      return Fail(Error(primaryMessage(e.what())));
    }
  }

  // Waits for a connection until the acquire time-out or the context's deadline, whichever is
  // earlier. byDeadline remembers which one applied, so that the right error is reported.
  Result<Conn*> acquire(const domain::Context& ctx) {
    auto limit = std::chrono::system_clock::now() + options.AcquireTimeout;
    bool byDeadline = false;
    if (!IsZero(ctx.deadline) && ctx.deadline < limit) {
      limit = ctx.deadline;
      byDeadline = true;
    }
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return Fail(Error("pool closed"));
      if (!idle.empty()) {
        // The most recently returned connection goes first. A closed one is deleted and the loop
        // tries again, with a free slot at the least.
        Conn* c = idle.back();
        idle.pop_back();
        if (c->db->is_open()) return c;
        delete c;
        --open;
        continue;
      }
      if (open < options.MaxConns) {
        // The slot is reserved before the lock is dropped, so other threads cannot exceed the
        // limit while this one connects, and they need not wait for the connect either.
        ++open;
        lk.unlock();
        auto c = connect();
        if (!c) {
          lk.lock();
          --open;
          // The failed connect gives its slot back, and a waiter may now try its own.
          freed.notify_one();
        }
        return c;
      }
      bool ready = freed.wait_until(lk, ctx.stop, limit, [&] { return closed || !idle.empty() || open < options.MaxConns; });
      if (!ready) {
        if (ctx.stop.stop_requested()) return Fail(canceledError());
        if (byDeadline) return Fail(deadlineError());
        return Fail(Error("acquire connection: none free within " +
                          std::to_string(options.AcquireTimeout.count()) + " ms"));
      }
    }
  }

  void release(Conn* c, bool discard) {
    std::lock_guard lk(mu);
    // Connections still borrowed when the pool closes are deleted here, on their return.
    if (discard || closed || !c->db->is_open()) {
      delete c;
      --open;
    } else {
      idle.push_back(c);
    }
    // Either branch helps a waiter: it finds an idle connection or room to open a new one.
    freed.notify_one();
  }

  void workerLoop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(jobsMu);
        jobsCv.wait(lk, [&] { return jobsClosed || !jobs.empty(); });
        // The wait ends with an empty queue only when the queue is closed, so jobs posted before
        // closing still run.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const domain::Context& ctx, PoolOptions options) {
  // As many as the request workers (two per core): with one per core, a fleet's requests queued
  // for a connection while the cores idled, each statement's round trip being mostly waiting.
  if (options.MaxConns == 0) options.MaxConns = std::max<size_t>(8, 2 * std::thread::hardware_concurrency());
  if (options.Workers == 0) options.Workers = options.MaxConns;
  auto impl = std::make_unique<Impl>();
  // Has to come before the move below, which empties options.
  impl->dsn = withConnectTimeout(options.DSN);
  impl->options = std::move(options);
  std::shared_ptr<Pool> pool(new Pool(std::move(impl)));
  // Makes bad credentials or an unreachable server fail here; on success the connection used stays
  // idle for the first caller.
  if (auto st = pool->Ping(ctx); !st) return Fail(st.error());
  return pool;
}

Status Pool::Ping(const domain::Context& ctx) {
  return Run(ctx, Mode::Autocommit, [](pqxx::transaction_base& tx) { tx.exec("SELECT 1"); });
}

Status Pool::Run(const domain::Context& ctx, Mode mode, const std::function<void(pqxx::transaction_base&)>& body) {
  if (ctx.Done()) return Fail(contextError(ctx));
  auto acquired = impl_->acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  Conn* conn = *acquired;

  Watchdog::Watch watch;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  // Without a deadline or a stop source nothing can cancel the statement, so the bookkeeping is
  // skipped.
  bool watched = (!IsZero(ctx.deadline) || ctx.stop.stop_possible()) && conn->policy && conn->policy->Handle();
  if (watched) {
    watch.deadline = ctx.deadline;
    // libpq's cancel object is separate from the connection and may be used from another thread
    // while the statement runs.
    watch.cancel = PQgetCancel(conn->policy->Handle());
    if (!IsZero(ctx.deadline)) impl_->watchdog.Add(&watch);
    if (ctx.stop.stop_possible()) {
      // If the stop was requested in the meantime, the callback runs right here in the constructor
      // and the cancel is sent before the body starts.
      onStop.emplace(ctx.stop, std::function<void()>([&] { impl_->watchdog.Fire(&watch, canceledError()); }));
    }
  }

  std::optional<Error> failure;
  bool discard = false;
  try {
    if (mode == Mode::Transaction) {
      // If the body throws, tx is destroyed without a commit and rolls back. In the autocommit
      // branch, statements that already ran keep their effect.
      pqxx::work tx(*conn->db);
      body(tx);
      tx.commit();
    } else {
      pqxx::nontransaction tx(*conn->db);
      body(tx);
      tx.commit();
    }
  } catch (const NoRows&) {
    failure = NoRowsError();
  } catch (const pqxx::broken_connection& e) {
    failure = Error(primaryMessage(e.what()));
    discard = true;
  } catch (const pqxx::in_doubt_error& e) {
    failure = Error(primaryMessage(e.what()));
    // The connection was lost during the commit, so whether it took effect is unknown; the
    // connection is not reused.
    discard = true;
  } catch (const pqxx::sql_error& e) {
    failure = ServerError(e);
  } catch (const std::exception& e) {
    failure = Error(primaryMessage(e.what()));
  }

  if (watched) {
    onStop.reset();  // waits for a stop callback that is running right now
    impl_->watchdog.Remove(&watch);
    PQfreeCancel(watch.cancel);
    if (watch.fired) {
      // A cancel request that arrives late could hit the next borrower's statement.
      discard = true;
      // The server reports only a cancelled statement, so the reason is put back here. A body that
      // finished before the cancel arrived still counts as a success.
      if (failure) failure = watch.why;
    }
  }
  impl_->release(conn, discard);
  if (failure) return Fail(std::move(*failure));
  return {};
}

// Queues a job for the workers, which are started by the first call. After Close() the job runs on
// the calling thread instead, outside the lock.
void Pool::Post(std::function<void()> job) {
  {
    std::lock_guard lk(impl_->jobsMu);
    if (!impl_->jobsClosed) {
      if (impl_->workers.empty()) {
        for (size_t i = 0; i < impl_->options.Workers; ++i) impl_->workers.emplace_back([this] { impl_->workerLoop(); });
      }
      impl_->jobs.push_back(std::move(job));
      impl_->jobsCv.notify_one();
      return;
    }
  }
  job();
}

void Pool::Close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->jobsMu);
    impl_->jobsClosed = true;
  }
  impl_->jobsCv.notify_all();
  // Read without the lock: jobsClosed is set, so Post() no longer adds threads.
  for (auto& w : impl_->workers) {
    if (w.joinable()) w.join();
  }
  // The pool is marked closed only after the workers are joined, since queued jobs may still need
  // connections.
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  for (Conn* c : impl_->idle) {
    delete c;
    --impl_->open;
  }
  impl_->idle.clear();
  impl_->freed.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(impl_->mu);
  return Stats{impl_->open, impl_->idle.size(), impl_->options.MaxConns};
}

Error NoRowsError() { return Error("no rows in result set", std::string(kNoRowsCode)); }

std::string_view SQLState(const Error& e) {
  // Tells server codes from the pool's own by shape: five digits or capital letters, such as
  // "23505". The view points into e.code and must not outlive e.
  if (e.code.size() != 5) return {};
  for (char c : e.code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return {};
  }
  return e.code;
}

}  // namespace quarn::repository
