/*
 * Holds the shared state through which agent events are taken in, batched and read back by several
 * threads. An agent ID leads through a loadOrStoreMap to that agent's ring, window or metrics
 * slot, each with its own mutex, so agents do not contend for one lock. Rows bound for storage
 * travel with their agent ID through a boundedQueue to a writer task, while the sweep tasks turn
 * the window accumulators into rollup rows. Ring reads are answered from memory, and the other
 * event queries go to the pool. The tasks use the pool too, so Close has to come before the pool
 * closes.
 */
#pragma once
// The host event store over PostgreSQL: per-agent rings and 30-second windows in memory, two
// bounded queues drained by COPY writers, and two sweeps that turn the windows into rollup
// rows. Intake never waits for the database; Close stops the four background tasks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "repository/host_event_store.h"
#include "repository/pool.h"

namespace quarn::repository {

// Intervals and sizes are plain values with defaults, so a caller sets just the ones it wants to
// change before handing them to NewHostEventStore.
struct HostEventStoreOptions {
  Clock Now = SystemClock();  // sweep times and the time of rows sent without one
  std::chrono::milliseconds FlushInterval{500};
  std::chrono::milliseconds SweepInterval{30'000};
  // Counted in rows, not bytes: with 4,096 waiting, boundedQueue::TryPush turns the next one away.
  size_t QueueCapacity = 4096;
};

// A thread-safe map whose entries are made on first use and never removed; the first of two
// racing creations wins.
template <class V>
class loadOrStoreMap {
 public:
  // Gives null for an unknown key and never creates an entry. The returned pointer stays valid
  // after the lock is released, but the lock covers only the map: the entry's contents need their
  // own protection.
  std::shared_ptr<V> Find(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  // Tries the shared lock first, so the usual case of an existing entry does not block other
  // readers.
  std::shared_ptr<V> LoadOrStore(const std::string& key) {
    if (auto found = Find(key)) return found;
    std::unique_lock lk(mu_);
    auto& slot = items_[key];
    // Another thread may have made the entry between Find releasing its lock and this one being
    // taken. Without the test the new object would replace that one, and whatever was counted in
    // it would be lost. A new atomic counter starts at 0.
    if (!slot) slot = std::make_shared<V>();
    return slot;
  }
  // A copy of the entries, so visiting them holds no lock.
  std::vector<std::pair<std::string, std::shared_ptr<V>>> Snapshot() const {
    // Copies keys and pointers, not the entries themselves, so a visitor works on the live objects
    // and must lock each one. Keys added later show up in the next snapshot.
    std::shared_lock lk(mu_);
    return {items_.begin(), items_.end()};
  }

 private:
  // Mutable because the const methods Find and Snapshot lock it too.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<V>> items_;
};

// Oldest-first order puts the events to be dropped at the front, where a deque removes them
// without shifting the rest. mu guards events.
struct fwRingBuffer {
  static constexpr size_t kCapacity = 1000;
  std::mutex mu;
  std::deque<fwEventInMem> events;  // oldest first

  // Takes the batch by value, so a caller that is done with it can move it in.
  void add(std::vector<fwEventInMem> batch);
  // Events after since (Unix seconds), newest first; limit <= 0 means all.
  std::vector<fwEventInMem> since(int64_t sinceUnix, int64_t limit);
};

// Drops by reason, used both for one source address and, as fwFeatureRow::sums, for a whole
// window.
struct fwIPAccEntry {
  int64_t blocklist = 0;
  int64_t rateLimit = 0;
  int64_t synFlood = 0;
  int64_t geoBlock = 0;
  int64_t portScan = 0;
  int64_t portPolicy = 0;
  int64_t egress = 0;
  int64_t other = 0;

  // Ranks the addresses for the top list, so a new counter has to be added here as well. Blocklist
  // 4, synFlood 3 and egress 1 give 8.
  int64_t total() const { return blocklist + rateLimit + synFlood + geoBlock + portScan + portPolicy + egress + other; }
};

// The open window of one agent. loadOrStoreMap never replaces an entry, so closing a window means
// emptying this object in place under mu, not swapping in a new one.
struct fwWindowAcc {
  std::mutex mu;
  int64_t dropCount = 0;
  int64_t allowCount = 0;
  std::unordered_map<std::string, fwIPAccEntry> srcIPs;

  void addEvent(const fwEventInMem& e);
};

// Security counterpart of fwWindowAcc, counting by name. Severities end up in five fixed columns
// and categories in one JSON object, so a new category needs no schema change.
struct secWindowAcc {
  std::mutex mu;
  int64_t totalEvents = 0;
  std::map<std::string, int64_t> sevCounts;
  std::map<std::string, int64_t> catCounts;

  void addEvent(const std::string& severityName, const std::string& category);
};

// One queue serves all agents, so each row has to carry its agent ID along.
struct secWriteEntry {
  std::string agentID;
  TraceEventRow e;
};

struct enfWriteEntry {
  std::string agentID;
  EnforcementLogRow e;
};

// The rollup row of one closed firewall window, built outside the window's lock.
struct fwFeatureRow {
  int64_t dropCount = 0;
  int64_t allowCount = 0;
  // Counts the addresses of this window only; sums over several rows can count an address more
  // than once.
  int64_t uniqueSrc = 0;
  // Taken from the sweep, not from the events: a 30-second window closed at 14:00:10 gets 14,
  // although 20 of its seconds lay in hour 13.
  int peakHour = 0;
  fwIPAccEntry sums;
  std::string topSrcIPs;  // JSON array of at most 20 addresses
};
// Sums, the top 20 by total and the UTC hour of the sweep.
fwFeatureRow BuildFWFeatureRow(int64_t dropCount, int64_t allowCount,
                               const std::unordered_map<std::string, fwIPAccEntry>& srcIPs, TimePoint sweepTime);

// A queue of fixed capacity: offers never wait, one writer takes.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t capacity) : capacity_(capacity) {}
  // False means the queue was full. The item was taken by value, so a caller that moved it in no
  // longer has it and cannot offer it again.
  bool TryPush(T item) {
    {
      // The inner block releases the lock before notify_one, so the woken writer does not at once
      // wait for the same mutex.
      std::lock_guard lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Public because the class has no take operation: the writer loop waits on cv_ and empties
  // items_ itself, and must hold mu_ while it does.
  std::mutex mu_;
  // The _any variant can wait with a stop_token, so a stop request also wakes a writer whose queue
  // is empty.
  std::condition_variable_any cv_;
  std::deque<T> items_;

 private:
  const size_t capacity_;
};

class PostgresHostEventStore final : public HostEventStore {
 public:
  PostgresHostEventStore(std::shared_ptr<Pool> pool, HostEventStoreOptions options);
  ~PostgresHostEventStore() override;  // Close
  // The background tasks work on this very object, so it must not be copied. Declaring these also
  // keeps the compiler from adding moves.
  PostgresHostEventStore(const PostgresHostEventStore&) = delete;
  PostgresHostEventStore& operator=(const PostgresHostEventStore&) = delete;

  // Stops the four tasks and waits for them: the writers write the batch they hold, the
  // sweeps end without writing the open windows, rows still queued are dropped. Later calls
  // do nothing. Call before the pool closes.
  void Close();

  void SetLatestMetrics(const std::string& agentID, std::shared_ptr<const EBPFMetricsRow> metrics) override;
  std::shared_ptr<const EBPFMetricsRow> GetLatestMetrics(const std::string& agentID) override;

  void InsertFirewallEvents(const std::string& agentID, std::vector<fwEventInMem> events) override;
  std::vector<fwEventInMem> RecentFirewallEventsAll(const std::string& agentID, int64_t limit) override;
  std::vector<fwEventInMem> RecentFirewallEventsSince(const std::string& agentID, int64_t sinceUnix,
                                                      int64_t limit) override;
  std::vector<fwEventInMem> RecentFirewallEventsMultiRing(const std::vector<std::string>& agentIDs,
                                                          int64_t limit) override;

  // The snapshot calls run their statement directly instead of going through a queue, so the
  // caller waits for the database and gets its error.
  Status SaveConnectionsSnapshot(const domain::Context& ctx, const std::string& agentID,
                                 const std::vector<EBPFConnectionRow>& rows) override;
  Result<std::vector<EBPFConnectionRow>> LoadConnectionsSnapshot(const domain::Context& ctx,
                                                                 const std::string& agentID) override;
  Status SaveBandwidthSnapshot(const domain::Context& ctx, const std::string& agentID,
                               const std::vector<EBPFBandwidthRow>& rows) override;
  Result<std::vector<EBPFBandwidthRow>> LoadBandwidthSnapshot(const domain::Context& ctx,
                                                              const std::string& agentID) override;

  void InsertSecurityEvents(const std::string& agentID, const std::vector<TraceEventRow>& rows) override;
  void InsertEnforcementEntries(const std::string& agentID, const std::vector<EnforcementLogRow>& rows) override;

  Result<std::vector<TraceEventRow>> QuerySecurityEvents(const domain::Context& ctx, const std::string& agentID,
                                                         int64_t limit) override;
  Result<std::vector<TraceEventRow>> QuerySecurityEventsByCategory(const domain::Context& ctx,
                                                                   const std::string& agentID,
                                                                   const std::string& category,
                                                                   int64_t limit) override;
  Result<std::vector<TraceEventRow>> QuerySecurityEventsSince(const domain::Context& ctx, const std::string& agentID,
                                                              TimePoint since, int64_t limit,
                                                              int64_t minSeverity) override;
  Result<std::vector<TraceEventRow>> QuerySecurityEventsMulti(const domain::Context& ctx,
                                                              const std::vector<std::string>& agentIDs,
                                                              int64_t minSeverity, int64_t limit) override;
  Result<SeverityCounts> QuerySecFeatureSeverityCounts(const domain::Context& ctx, const std::string& agentID,
                                                       int64_t minutes) override;
  Result<SeverityCounts> QuerySecFeatureSeverityCountsMulti(const domain::Context& ctx,
                                                            const std::vector<std::string>& agentIDs,
                                                            int64_t minutes) override;
  Result<std::map<std::string, int64_t>> QuerySecFeatureCategoriesMulti(const domain::Context& ctx,
                                                                        const std::vector<std::string>& agentIDs,
                                                                        int64_t minutes) override;
  Result<std::vector<EnforcementLogRow>> QueryEnforcementLog(const domain::Context& ctx, const std::string& agentID,
                                                             int64_t limit) override;
  Result<std::vector<EnforcementLogRow>> QueryEnforcementLogSince(const domain::Context& ctx,
                                                                  const std::string& agentID, TimePoint since,
                                                                  int64_t limit) override;
  Result<DropsSummary> QueryFWFeatureDropsSummaryRange(const domain::Context& ctx,
                                                       const std::vector<std::string>& agentIDs, int64_t since,
                                                       int64_t until) override;
  Result<PeakHours> QueryFWFeaturePeakHours(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                            int64_t since) override;
  Result<std::vector<FirewallTopIPEntry>> QueryFWFeatureTopIPsRange(const domain::Context& ctx,
                                                                    const std::vector<std::string>& agentIDs,
                                                                    int64_t since, int64_t limit) override;
  Result<int64_t> QueryFWFeatureUniqueIPCount(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                              int64_t since) override;
  Result<int64_t> CountFWFeatureDropsSince(const domain::Context& ctx, const std::vector<std::string>& agentIDs,
                                           int64_t minutes) override;

 private:
  // The mutex covers only the pointer. A reader that copied it keeps its record, which is const,
  // even after a newer one replaces it here.
  struct metricsSlot {
    std::mutex mu;
    std::shared_ptr<const EBPFMetricsRow> row;
  };

  TimePoint now() const { return options_.Now(); }
  // One loop serves both writers; the row type, the batch size and the flush function are what
  // differ.
  template <class Entry, class Flush>
  void runWriter(std::stop_token st, boundedQueue<Entry>& queue, size_t batchSize, Flush flush);
  template <class Sweep>
  void runSweep(std::stop_token st, Sweep sweep);
  void runSecurityWriter(std::stop_token st);
  void runEnforcementWriter(std::stop_token st);
  void runFirewallFeatureExtractor(std::stop_token st);
  void runSecurityFeatureExtractor(std::stop_token st);
  // The batch comes as a non-const reference, which allows its rows to be moved out.
  void flushSecurityBatch(std::vector<secWriteEntry>& batch);
  void flushEnforcementBatch(std::vector<enfWriteEntry>& batch);
  // The time is passed in rather than read here, so all rows of one sweep can carry the same
  // stamp.
  void flushFWAccumulator(const std::string& agentID, fwWindowAcc& acc, TimePoint sweepTime);
  void flushSecAccumulator(const std::string& agentID, secWindowAcc& acc, TimePoint sweepTime);

  std::shared_ptr<Pool> pool;
  // Declared ahead of the queues: members are initialised in this order, so their capacity can be
  // taken from it.
  HostEventStoreOptions options_;
  loadOrStoreMap<fwRingBuffer> recentFwEvents;
  loadOrStoreMap<fwWindowAcc> fwAccumulators;
  loadOrStoreMap<secWindowAcc> secAccumulators;
  // Counting per agent keeps the one-in-five sampling of one agent independent of how much the
  // others send.
  loadOrStoreMap<std::atomic<uint64_t>> secWriteCounter;
  loadOrStoreMap<metricsSlot> latestMetrics;
  // Separate queues, so a burst of security events cannot take the room of enforcement records.
  boundedQueue<secWriteEntry> secCh;
  boundedQueue<enfWriteEntry> enfCh;
  // Lets the shutdown run a single time, although both Close and the destructor ask for it.
  std::once_flag once;
  // Being last, they are also destroyed first: a jthread requests stop and joins in its
  // destructor, while the maps and queues its task uses still exist.
  std::vector<std::jthread> tasks_;  // last: they start after everything they use
};

// Creates the store and starts its four background tasks.
std::shared_ptr<PostgresHostEventStore> NewHostEventStore(std::shared_ptr<Pool> pool,
                                                          HostEventStoreOptions options = {});

}  // namespace quarn::repository
