/*
 * Takes encoded decision rows from producers and stores them in batches through the given insert
 * function. Offer puts a row in the lane picked by its order key; that lane's thread, in run,
 * moves rows into a batch, store writes them, and release gives their bytes back and resumes
 * held-back producers. One mutex, mu_, guards the queues, byte count, statistics and callbacks of
 * all lanes. It is free while a statement runs or a resume callback is called, so producers can go
 * on offering meanwhile. Close ends the threads and counts what is left.
 */
#include "agentserver/decision_writer.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/thread_pool.h"
#include "repository/errors.h"

namespace quarn::agentserver {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

// The database refuses the row for what it holds: a value of the wrong form or encoding (class
// 22), a missing value, or an agent that was deleted meanwhile. Trying again cannot help. Every
// other failure (connection, time-out, lock, schema) is worth another attempt.
bool refusedForValues(const Error& e) {
  auto state = repository::SQLState(e);
  return state.starts_with("22") || state == "23502" || state == "23503";
}

// True at most once per minute for each limiter.
bool due(TimePoint& last, TimePoint now) {
  // A limiter starts at the epoch, so the first event is logged at once. Callers hold mu_, because
  // all lanes share the limiters.
  if (now - last < kLogEvery) return false;
  last = now;
  return true;
}

double mebibytes(size_t bytes) { return static_cast<double>(bytes) / double(1 << 20); }

}  // namespace

// Counts the reserved capacity rather than the length, since that is what the row occupies: with a
// 32-byte string object, a capacity of 300 gives 348.
size_t QueuedRowBytes(const std::string& row) { return row.capacity() + sizeof(std::string) + 16; }

DecisionWriter::DecisionWriter(InsertFunc insert, DecisionWriterOptions options)
    : insert_(std::move(insert)), options_(options) {
  size_t lanes = options_.Lanes ? options_.Lanes : std::min<size_t>(common::UsableCPUs(), 4);
  // All lanes exist before the first thread starts: release walks the whole of lanes_ through
  // drained, so the vector must not grow under a running thread.
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { run(*l); });
}

DecisionWriter::~DecisionWriter() { Close(std::chrono::milliseconds(0)); }

bool DecisionWriter::Offer(std::string row, std::string_view orderKey) {
  std::unique_lock lock(mu_);
  auto now = std::chrono::system_clock::now();
  if (closing_) {
    stats_.Lost++;
    if (due(lateLogged_, now))
      log::Printf("[agentserver] decision not stored: the server is stopping ({} so far)", stats_.Lost);
    return true;
  }
  // The same key hashes to the same lane for the writer's whole life, as the number of lanes is
  // fixed after construction; this is what keeps an agent's rows in order.
  Lane& lane = *lanes_[std::hash<std::string_view>{}(orderKey) % lanes_.size()];
  if (lane.queue.empty()) lane.oldestAt = now;
  bytes_ += QueuedRowBytes(row);
  lane.queue.push_back(std::move(row));
  // The first row ends the lane's wait for work and a full batch ends its wait for company; rows
  // in between need no wake-up.
  if (lane.queue.size() == 1 || lane.queue.size() >= options_.BatchRows) lane.wake.notify_one();
  if (bytes_ < options_.QueueBytes) return true;
  stats_.HeldBack++;
  if (due(heldBackLogged_, now))
    log::Printf("[agentserver] decision queue full: {} decisions ({:.0f} MiB) wait for the database; agents are held "
                "back until it drains ({} times since start)",
                queuedRows(), mebibytes(bytes_), stats_.HeldBack);
  return false;
}

void DecisionWriter::WhenRoom(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    // Check and registration share one lock, so release cannot free the room in between and leave
    // the callback waiting. With the default bound of 256 MiB, producers stop at 256 and go on
    // below 192, which avoids switching at every row.
    if (!closing_ && bytes_ >= options_.QueueBytes / 4 * 3) {
      waiting_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

bool DecisionWriter::Full() const {
  std::lock_guard lock(mu_);
  return bytes_ >= options_.QueueBytes;
}

bool DecisionWriter::drained() const {
  return std::all_of(lanes_.begin(), lanes_.end(),
                     [](const auto& lane) { return lane->queue.empty() && lane->inFlight == 0; });
}

size_t DecisionWriter::queuedRows() const {
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane->queue.size() + lane->inFlight;
  return n;
}

bool DecisionWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, limit, [&] { return drained(); });
}

void DecisionWriter::Close(std::chrono::milliseconds grace) {
  std::vector<std::function<void()>> resume;
  {
    std::unique_lock lock(mu_);
    if (closing_) return;
    closing_ = true;
    closeBy_ = std::chrono::system_clock::now() + grace;
    for (auto& lane : lanes_) lane->wake.notify_all();
    // Closing_ has already cut short the batch delay, so the lanes write at once. Only when the
    // grace is over does the stop request end running statements and the waits between attempts.
    drained_.wait_until(lock, closeBy_, [&] { return drained(); });
    abort_.request_stop();
    for (auto& lane : lanes_) lane->wake.notify_all();
  }
  // Joined without mu_, which the lanes need in order to finish. Afterwards no thread touches the
  // lanes, so the rows left in queues and unfinished batches can be counted and cleared.
  for (auto& lane : lanes_) lane->thread.join();
  {
    std::lock_guard lock(mu_);
    size_t left = queuedRows();
    if (left > 0) {
      stats_.Lost += left;
      log::Printf("[agentserver] {} decisions not stored: the database did not take them before the server stopped",
                  left);
    }
    for (auto& lane : lanes_) {
      lane->queue.clear();
      lane->inFlight = 0;
    }
    bytes_ = 0;
    resume.swap(waiting_);
  }
  drained_.notify_all();
  for (auto& fn : resume) fn();
}

DecisionWriter::Stats DecisionWriter::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.Queued = queuedRows();
  s.QueuedBytes = bytes_;
  return s;
}

void DecisionWriter::run(Lane& lane) {
  std::vector<std::string> batch;
  for (;;) {
    size_t batchBytes = 0;
    {
      std::unique_lock lock(mu_);
      lane.wake.wait(lock, [&] { return closing_ || !lane.queue.empty(); });
      // Closing alone does not end the thread: it keeps taking batches until its queue is empty or
      // the stop request comes.
      if (lane.queue.empty()) return;  // closing with nothing left
      // Company for the first row: a full batch, the delay, or the end.
      lane.wake.wait_until(lock, lane.oldestAt + options_.BatchDelay,
                           [&] { return closing_ || lane.queue.size() >= options_.BatchRows; });
      if (abort_.stop_requested()) return;
      size_t n = std::min(lane.queue.size(), options_.BatchRows);
      batch.clear();
      for (size_t i = 0; i < n; ++i) {
        batchBytes += QueuedRowBytes(lane.queue.front());
        batch.push_back(std::move(lane.queue.front()));
        lane.queue.pop_front();
      }
      // Set under the same lock that emptied the queue, so Flush cannot see the rows in neither
      // place and report them stored too early.
      lane.inFlight = n;
    }
    auto wait = options_.RetryFirst;
    size_t failures = 0;
    for (;;) {
      size_t done = 0;
      Error failure;
      bool ok = store(batch, done, failure);
      size_t doneBytes = 0;
      for (size_t i = 0; i < done; ++i) doneBytes += QueuedRowBytes(batch[i]);
      // Settled rows leave the batch before the next attempt; trying them again would store them
      // twice.
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
      batchBytes -= doneBytes;
      release(lane, done, doneBytes);
      if (ok) {
        if (failures > 0)
          log::Printf("[agentserver] decisions stored again after {} failed attempts", failures);
        break;
      }
      std::unique_lock lock(mu_);
      failures++;
      stats_.Retries++;
      if (due(failureLogged_, std::chrono::system_clock::now()))
        log::Printf("[agentserver] store decisions failed, {} waiting, trying again: {}", queuedRows(),
                    failure.message);
      // Only the stop request ends this wait early; a wake-up from Offer does not. By default the
      // waits are 200, 400, 800, 1600 and then 2000 ms. Rows still in the batch stay counted in
      // inFlight, where Close finds them.
      if (lane.wake.wait_for(lock, wait, [&] { return abort_.stop_requested(); })) return;
      wait = std::min(wait * 2, options_.RetryMost);
    }
  }
}

bool DecisionWriter::store(std::vector<std::string>& batch, size_t& done, Error& failure) {
  // Halving keeps the order: the left part is settled before the right one is tried.
  std::function<bool(size_t, size_t)> range = [&](size_t lo, size_t hi) {
    auto st = insert(batch.begin() + static_cast<std::ptrdiff_t>(lo), batch.begin() + static_cast<std::ptrdiff_t>(hi));
    if (st) {
      std::lock_guard lock(mu_);
      stats_.Stored += hi - lo;
      stats_.Batches++;
      done = hi;
      return true;
    }
    if (!refusedForValues(st.error())) {
      failure = st.error();
      return false;
    }
    if (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      // The right half is skipped when the left fails for another reason, so done marks an
      // unbroken front part. With four rows and the third refused, 0-4 fails, 0-2 is stored, 2-4
      // fails, 2-3 is dropped and 3-4 is stored, leaving done at 4.
      return range(lo, mid) && range(mid, hi);
    }
    std::lock_guard lock(mu_);
    stats_.Refused++;
    if (due(refusedLogged_, std::chrono::system_clock::now()))
      log::Printf("[agentserver] decision refused by the database, dropped ({} so far): {}", stats_.Refused,
                  st.error().message);
    done = hi;
    return true;
  };
  return range(done, batch.size());
}

Status DecisionWriter::insert(repository::DecisionRowIter first, repository::DecisionRowIter last) {
  // Each statement gets its own full time limit, also each part of a halved batch.
  auto deadline = std::chrono::system_clock::now() + options_.StatementLimit;
  return insert_(domain::Context{abort_.get_token(), deadline}, first, last);
}

void DecisionWriter::release(Lane& lane, size_t rows, size_t bytes) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mu_);
    bytes_ -= bytes;
    lane.inFlight -= rows;
    // The callbacks are taken out under the lock, so each runs once, and called after it: a
    // resumed producer may call Offer, which locks mu_ again.
    if (bytes_ < options_.QueueBytes / 4 * 3) resume.swap(waiting_);
    if (drained()) drained_.notify_all();
  }
  for (auto& fn : resume) fn();
}

}  // namespace quarn::agentserver
