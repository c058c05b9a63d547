#pragma once
// The control server's writer of the decision log. Decisions wait as ready COPY lines (a few
// hundred bytes each) in a few lanes, each with its own thread and connection, and each lane
// stores its rows in batches: as many as have come, up to BatchRows, once the oldest has waited
// BatchDelay. Rows offered with the same order key (the server gives the agent's id) share a lane,
// so the database numbers them in the order offered; the lanes let the database insert on several
// cores at once. A batch the database cannot take stays at the head of its lane and is tried
// again, so an outage delays decisions and loses none; rows the database refuses for their values
// are found by halving the batch and dropped one by one, with a count and a log line. All lanes
// together are bounded in bytes: above the bound Offer says so, and the caller stops reading its
// agent's stream until WhenRoom calls back. Nothing is dropped for room.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/waf_repo.h"

namespace quarn::agentserver {

struct DecisionWriterOptions {
  // Lanes writing at once, each holding one database connection while it writes; 0: one per
  // usable core, at most four.
  size_t Lanes = 0;
  size_t BatchRows = 4000;
  std::chrono::milliseconds BatchDelay{100};
  // Above this the producers are held back; they go on once the queue is down to three quarters.
  size_t QueueBytes = size_t{256} << 20;
  std::chrono::milliseconds StatementLimit{30000};
  // Waits between attempts while the database fails: doubling from the first to the second.
  std::chrono::milliseconds RetryFirst{200};
  std::chrono::milliseconds RetryMost{2000};
};

class DecisionWriter {
 public:
  // Stores the rows all or none (WAFRepo::InsertDecisionRows).
  using InsertFunc =
      std::function<Status(const domain::Context&, repository::DecisionRowIter, repository::DecisionRowIter)>;

  DecisionWriter(InsertFunc insert, DecisionWriterOptions options = {});
  ~DecisionWriter();  // Close with no grace
  DecisionWriter(const DecisionWriter&) = delete;
  DecisionWriter& operator=(const DecisionWriter&) = delete;

  // Queues one row of repository::EncodeDecisionRow; rows of one orderKey are stored in the order
  // offered. False when the queue is over its bound now (the row is queued all the same): the
  // caller should send no more until WhenRoom calls back.
  bool Offer(std::string row, std::string_view orderKey = {});
  // Calls resume once, from the writer's thread, when the queue is below three quarters of its
  // bound; at once on the caller's thread when it is already (or the writer is closed).
  void WhenRoom(std::function<void()> resume);
  bool Full() const;
  // Waits until every queued row is stored (or refused), at most `limit`; true when done.
  bool Flush(std::chrono::milliseconds limit);
  // Takes no more rows, tries to store what is queued for up to `grace`, and logs how many were
  // given up. Resumes every waiting producer.
  void Close(std::chrono::milliseconds grace);

  struct Stats {
    uint64_t Queued = 0;  // rows waiting now, the batches being written included
    uint64_t QueuedBytes = 0;
    uint64_t Stored = 0;
    uint64_t Batches = 0;  // successful COPY statements
    uint64_t Retries = 0;  // attempts that failed and were made again
    uint64_t Refused = 0;  // rows the database refused for their values; dropped
    uint64_t HeldBack = 0;  // offers that found the queue over its bound
    uint64_t Lost = 0;  // rows given up at Close, or offered after it
  };
  Stats GetStats() const;

 private:
  struct Lane {
    std::condition_variable wake;  // rows came, or closing
    std::deque<std::string> queue;
    TimePoint oldestAt{};  // when the queue last went from empty to not empty
    size_t inFlight = 0;
    std::thread thread;
  };

  void run(Lane& lane);
  // Stores the rows, halving around rows the database refuses. False on any other failure, with
  // `done` rows at the front stored or refused by then.
  bool store(std::vector<std::string>& batch, size_t& done, Error& failure);
  Status insert(repository::DecisionRowIter first, repository::DecisionRowIter last);
  void release(Lane& lane, size_t rows, size_t bytes);
  // Under mu_.
  bool drained() const;
  size_t queuedRows() const;

  const InsertFunc insert_;
  const DecisionWriterOptions options_;

  mutable std::mutex mu_;
  std::condition_variable drained_;  // Flush: every lane went empty
  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t bytes_ = 0;  // queued and in-flight rows of all lanes
  std::vector<std::function<void()>> waiting_;
  bool closing_ = false;
  TimePoint closeBy_{};
  Stats stats_;
  TimePoint heldBackLogged_{}, failureLogged_{}, refusedLogged_{}, lateLogged_{};

  std::stop_source abort_;  // ends the statements in flight once the grace of Close is over
  bool joined_ = false;
};

// Roughly what a queued row costs in memory.
size_t QueuedRowBytes(const std::string& row);

}  // namespace quarn::agentserver
