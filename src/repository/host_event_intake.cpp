// Intake of the host event store: rings, windows and queues in memory, the two COPY writers
// and the two rollup sweeps.
#include <algorithm>
#include <ctime>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "repository/host_event_store_pg.h"
#include "repository/sql.h"

namespace quarn::repository {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A writer flushes as soon as it holds this many rows, so it caps the rows in one COPY and what a
// single refused batch can cost.
constexpr size_t kSecurityBatch = 200;
constexpr size_t kEnforcementBatch = 100;
// Also bounds shutdown: the batch a writer still holds when it is stopped is written under this
// deadline while Close waits to join the thread.
constexpr auto kCopyTimeout = std::chrono::seconds(10);
constexpr auto kRollupTimeout = std::chrono::seconds(5);
constexpr size_t kTopSrcIPs = 20;

// The order is a contract with the tuple in flushSecurityBatch, since COPY matches values to
// columns by position. The array size has to change with the list: a size left too large would pad
// the list with empty column names.
const std::array<std::string, 34> kSecurityColumns = {
    "agent_id",      "event_time",  "pid",          "tid",          "ppid",          "uid",
    "gid",           "event_type",  "event_name",   "category",     "severity",      "severity_name",
    "comm",          "filename",    "args",         "flags",        "ret_val",       "detail",
    "port",          "addr_family", "addr",         "description",  "action",        "action_name",
    "policy_id",     "parent_comm", "grandparent_comm", "container_id", "container_image", "container_name",
    "is_container",  "is_privileged", "k8s_pod",    "k8s_namespace"};

const std::array<std::string, 14> kEnforcementColumns = {
    "agent_id",  "event_time",     "policy_id",          "policy_name",          "action",
    "success",   "mode",           "failure_reason",     "event_data",           "mitre_technique_id",
    "mitre_technique_name", "mitre_tactic", "severity", "tags"};

// The deadline is an absolute time, so a fresh context is built for each write. One kept across
// batches would expire and fail every later write.
domain::Context deadlineIn(std::chrono::seconds d) {
  domain::Context ctx;
  ctx.deadline = std::chrono::system_clock::now() + d;
  return ctx;
}

bool isDrop(const std::string& action) { return action == "drop" || action == "DROP"; }

// Maps the spellings of a reason onto one counter and returns it by reference for the caller to
// increment. For example "ratelimit_pps" and "rate_limit" both raise rateLimit. An empty or
// unlisted reason goes to other, so each event with a source address is counted under exactly one
// reason.
int64_t& reasonCounter(fwIPAccEntry& e, const std::string& reason) {
  if (reason == "blocklist") return e.blocklist;
  if (reason == "rate_limit" || reason == "ratelimit_pps" || reason == "ratelimit_bps" ||
      reason == "rate_limit_pps" || reason == "rate_limit_bps")
    return e.rateLimit;
  if (reason == "synflood" || reason == "syn_flood") return e.synFlood;
  if (reason == "geoblock" || reason == "geo_block") return e.geoBlock;
  if (reason == "port_scan") return e.portScan;
  if (reason == "port_policy") return e.portPolicy;
  if (reason == "egress_ip" || reason == "egress_block") return e.egress;
  return e.other;
}

// int64_t may be long or long long depending on the platform. The cast gives the COPY tuples one
// integer type and keeps the value.
long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

// ---- in-memory state ----

void fwRingBuffer::add(std::vector<fwEventInMem> batch) {
  std::lock_guard lk(mu);
  // Trimming comes after the whole batch is appended, so the oldest entries go first, and a batch
  // larger than kCapacity leaves only its own last kCapacity events.
  for (auto& e : batch) events.push_back(std::move(e));
  while (events.size() > kCapacity) events.pop_front();
}

// Walks from the last event added to the first and returns copies in that order. The bound is
// exclusive and a limit of zero or less means no limit. With Ts 10, 30, 20 added in that order,
// since 15 yields 20 then 30, and with limit 1 only 20.
std::vector<fwEventInMem> fwRingBuffer::since(int64_t sinceUnix, int64_t limit) {
  std::lock_guard lk(mu);
  std::vector<fwEventInMem> out;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Ts <= sinceUnix) continue;  // rings are not in time order: keep walking
    out.push_back(*it);
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Counts one event into the agent's open window. Every action that isDrop does not recognise
// counts as allowed.
void fwWindowAcc::addEvent(const fwEventInMem& e) {
  std::lock_guard lk(mu);
  if (isDrop(e.Action)) ++dropCount;
  else ++allowCount;
  // An event without a source still counts as a drop or an allow but enters no per-address entry,
  // so the reason sums can be lower than dropCount plus allowCount. Allowed events that have a
  // source are counted by reason too.
  if (e.SrcIP.empty()) return;
  ++reasonCounter(srcIPs[e.SrcIP], e.Reason);
}

// The total rises even when both names are empty, so it can exceed the sum of either map.
// flushSecAccumulator also relies on it to tell an empty window from a used one.
void secWindowAcc::addEvent(const std::string& severityName, const std::string& category) {
  std::lock_guard lk(mu);
  ++totalEvents;
  if (!severityName.empty()) ++sevCounts[severityName];
  if (!category.empty()) ++catCounts[category];
}

// Turns one closed window into a row without touching shared state, so it needs no lock. The sums
// and uniqueSrc cover all sources, while the JSON list keeps only the busiest: with 50 sources,
// uniqueSrc is 50 and the list has 20 entries.
fwFeatureRow BuildFWFeatureRow(int64_t dropCount, int64_t allowCount,
                               const std::unordered_map<std::string, fwIPAccEntry>& srcIPs, TimePoint sweepTime) {
  fwFeatureRow row;
  row.dropCount = dropCount;
  row.allowCount = allowCount;
  row.uniqueSrc = static_cast<int64_t>(srcIPs.size());
  // Holds pointers into srcIPs to avoid copying addresses and counters while sorting. They stay
  // valid because the map is not changed during this function.
  std::vector<std::pair<const std::string*, const fwIPAccEntry*>> ranked;
  ranked.reserve(srcIPs.size());
  for (const auto& [ip, e] : srcIPs) {
    row.sums.blocklist += e.blocklist;
    row.sums.rateLimit += e.rateLimit;
    row.sums.synFlood += e.synFlood;
    row.sums.geoBlock += e.geoBlock;
    row.sums.portScan += e.portScan;
    row.sums.portPolicy += e.portPolicy;
    row.sums.egress += e.egress;
    row.sums.other += e.other;
    ranked.emplace_back(&ip, &e);
  }
  // With fewer than kTopSrcIPs sources the sort must stop at the end of the vector: 7 sources give
  // keep = 7. Only the first keep elements end up ordered, and sources with equal totals come in
  // no fixed order.
  size_t keep = std::min(kTopSrcIPs, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                    [](const auto& a, const auto& b) { return a.second->total() > b.second->total(); });
  auto top = nlohmann::ordered_json::array();
  for (size_t i = 0; i < keep; ++i) {
    const auto& e = *ranked[i].second;
    top.push_back({{"ip", *ranked[i].first},
                   {"blocklist", e.blocklist},
                   {"rate_limit", e.rateLimit},
                   {"syn_flood", e.synFlood},
                   {"geo_block", e.geoBlock},
                   {"port_scan", e.portScan},
                   {"port_policy", e.portPolicy},
                   {"egress", e.egress},
                   {"other", e.other},
                   {"total", e.total()}});
  }
  // Addresses come from agents: invalid UTF-8 is replaced rather than failing the row.
  row.topSrcIPs = top.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The hour is taken from the sweep time in UTC, 0 to 23, whatever the server's time zone.
  // gmtime_r fills a local struct, so the other threads of the store cannot overwrite it.
  std::time_t t = std::chrono::system_clock::to_time_t(sweepTime);
  std::tm utc{};
  gmtime_r(&t, &utc);
  row.peakHour = utc.tm_hour;
  return row;
}

// ---- life cycle ----

PostgresHostEventStore::PostgresHostEventStore(std::shared_ptr<Pool> p, HostEventStoreOptions options)
    : pool(std::move(p)), options_(std::move(options)), secCh(options_.QueueCapacity), enfCh(options_.QueueCapacity) {
  // The threads start in the constructor body, when all members are already built. Started from
  // the initializer list, they could run before the queues and maps they use exist.
  tasks_.emplace_back([this](std::stop_token st) { runSecurityWriter(st); });
  tasks_.emplace_back([this](std::stop_token st) { runEnforcementWriter(st); });
  tasks_.emplace_back([this](std::stop_token st) { runFirewallFeatureExtractor(st); });
  tasks_.emplace_back([this](std::stop_token st) { runSecurityFeatureExtractor(st); });
}

PostgresHostEventStore::~PostgresHostEventStore() { Close(); }

void PostgresHostEventStore::Close() {
  // Close may be called explicitly and again by the destructor; only the first call does the work,
  // and a concurrent caller waits until it is finished.
  std::call_once(once, [this] {
    // All tasks are told to stop before any is joined, so they wind down in parallel and the wait
    // is about that of the slowest one, not the sum of all.
    for (auto& t : tasks_) t.request_stop();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  });
}

// The tasks hold a plain this pointer and no share of ownership, so they do not keep the store
// alive. Releasing the last reference runs the destructor, which joins them.
std::shared_ptr<PostgresHostEventStore> NewHostEventStore(std::shared_ptr<Pool> pool, HostEventStoreOptions options) {
  return std::make_shared<PostgresHostEventStore>(std::move(pool), std::move(options));
}

// ---- intake ----

void PostgresHostEventStore::SetLatestMetrics(const std::string& agentID,
                                              std::shared_ptr<const EBPFMetricsRow> metrics) {
  // The slot has its own mutex, so agents do not block each other here. Only the pointer is
  // replaced: a reader that took the previous document keeps it intact.
  auto slot = latestMetrics.LoadOrStore(agentID);
  std::lock_guard lk(slot->mu);
  slot->row = std::move(metrics);
}

std::shared_ptr<const EBPFMetricsRow> PostgresHostEventStore::GetLatestMetrics(const std::string& agentID) {
  auto slot = latestMetrics.Find(agentID);
  // An agent with no slot yet gives null, so callers have to test the result.
  if (!slot) return nullptr;
  std::lock_guard lk(slot->mu);
  return slot->row;
}

void PostgresHostEventStore::InsertFirewallEvents(const std::string& agentID, std::vector<fwEventInMem> events) {
  if (events.empty()) return;
  // The window is fed before the ring because add takes the vector by move and leaves nothing to
  // count. The window lock is taken per event, so a sweep may split a batch over two windows, but
  // each event is counted in just one.
  auto acc = fwAccumulators.LoadOrStore(agentID);
  for (const auto& e : events) acc->addEvent(e);
  recentFwEvents.LoadOrStore(agentID)->add(std::move(events));
}

void PostgresHostEventStore::InsertSecurityEvents(const std::string& agentID, const std::vector<TraceEventRow>& rows) {
  if (rows.empty()) return;
  auto acc = secAccumulators.LoadOrStore(agentID);
  // The window counts every row, while the loop below queues only a sample. The rollup figures are
  // therefore complete and must not be compared one to one with the stored events.
  for (const auto& r : rows) acc->addEvent(r.SeverityName, r.Category);
  auto counter = secWriteCounter.LoadOrStore(agentID);
  for (const auto& r : rows) {
    // Queues each fifth row of an agent, counted across calls. From a counter at 0, a batch of 12
    // queues its 5th and 10th rows, and the next batch starts with its 3rd, the 15th overall. A
    // row the queue refuses is not retried, so intake never waits for the database.
    if ((counter->fetch_add(1, std::memory_order_relaxed) + 1) % 5 == 0) (void)secCh.TryPush({agentID, r});
  }
}

void PostgresHostEventStore::InsertEnforcementEntries(const std::string& agentID,
                                                      const std::vector<EnforcementLogRow>& rows) {
  // Unlike security events these are not sampled: each row is offered to the queue once, and a
  // refused one is dropped.
  for (const auto& r : rows) (void)enfCh.TryPush({agentID, r});
}

// ---- writers ----

template <class Entry, class Flush>
void PostgresHostEventStore::runWriter(std::stop_token st, boundedQueue<Entry>& queue, size_t batchSize,
                                       Flush flush) {
  std::vector<Entry> batch;
  batch.reserve(batchSize);
  // The queue lock is released during the write so intake can go on pushing while the database is
  // slow. The batch belongs to this thread alone and needs no lock. It is cleared whether or not
  // the write succeeded, so a failed batch is not tried again.
  auto flushOutsideLock = [&](std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    flush(batch);
    batch.clear();
    lk.lock();
  };
  auto nextTick = SteadyClock::now() + options_.FlushInterval;
  std::unique_lock lk(queue.mu_);
  while (!st.stop_requested()) {
    auto now = SteadyClock::now();
    // The tick is checked before the queue, so a steady trickle of entries cannot postpone the
    // flush of a partial batch.
    if (now >= nextTick) {
      nextTick += options_.FlushInterval;
      // With a 2 second interval, a tick due at 10 and noticed at 15 would move to 12, already
      // past, so the next one is set to 17. Noticed at 11, it stays at 12 and keeps the rhythm.
      if (nextTick <= now) nextTick = now + options_.FlushInterval;  // missed ticks are not made up
      if (!batch.empty()) flushOutsideLock(lk);
      continue;
    }
    if (!queue.items_.empty()) {
      batch.push_back(std::move(queue.items_.front()));
      queue.items_.pop_front();
      // A full batch is written without waiting for the tick. With a batch size of 200 and 450
      // entries queued, two writes go out at once and the last 50 wait for the tick or for more
      // entries.
      if (batch.size() >= batchSize) flushOutsideLock(lk);
      continue;
    }
    // Wakes on a new entry, on the tick or on a stop request. The loop then works out which it
    // was, so the result is not needed.
    queue.cv_.wait_until(lk, st, nextTick, [&] { return !queue.items_.empty(); });
  }
  lk.unlock();
  // Entries already moved out of the queue exist only in this batch, so it is written once more
  // after the stop.
  if (!batch.empty()) flush(batch);
}

void PostgresHostEventStore::runSecurityWriter(std::stop_token st) {
  runWriter(st, secCh, kSecurityBatch, [this](std::vector<secWriteEntry>& b) { flushSecurityBatch(b); });
}

void PostgresHostEventStore::runEnforcementWriter(std::stop_token st) {
  runWriter(st, enfCh, kEnforcementBatch, [this](std::vector<enfWriteEntry>& b) { flushEnforcementBatch(b); });
}

void PostgresHostEventStore::flushSecurityBatch(std::vector<secWriteEntry>& batch) {
  // One fallback time for the whole batch, used for rows that arrive without an event time.
  const TimePoint writeTime = now();
  auto st = pool->Run(deadlineIn(kCopyTimeout), Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    pqxx::stream_to copy(tx, "host_security_events", kSecurityColumns);
    for (const auto& [agentID, e] : batch) {
      // Values must follow kSecurityColumns exactly. DropNUL matters because PostgreSQL text
      // cannot hold a NUL byte, and one refused row fails the whole COPY with every other row in
      // the batch.
      copy << std::make_tuple(
          agentID, TimestampParam(IsZero(e.EventTime) ? writeTime : e.EventTime), ll(e.PID), ll(e.TID), ll(e.PPID),
          ll(e.UID), ll(e.GID), ll(e.EventType), DropNUL(e.EventName), DropNUL(e.Category), ll(e.Severity),
          DropNUL(e.SeverityName), DropNUL(e.Comm), DropNUL(e.Filename), DropNUL(e.Args), ll(e.Flags), ll(e.RetVal),
          ll(e.Detail), ll(e.Port), ll(e.AddrFamily), DropNUL(e.Addr), DropNUL(e.Description), ll(e.Action),
          DropNUL(e.ActionName), ll(e.PolicyID), DropNUL(e.ParentComm), DropNUL(e.GrandparentComm),
          DropNUL(e.ContainerID), DropNUL(e.ContainerImage), DropNUL(e.ContainerName), e.IsContainer,
          e.IsPrivileged, DropNUL(e.K8sPod), DropNUL(e.K8sNamespace));
    }
    // Ends the COPY inside the transaction, where a server error can still be thrown and stop the
    // commit. Leaving it to the destructor would not let the error reach Run.
    copy.complete();
  });
  if (!st) log::Printf("[host_store] security batch write error: {}", st.error().message);
}

void PostgresHostEventStore::flushEnforcementBatch(std::vector<enfWriteEntry>& batch) {
  const TimePoint writeTime = now();
  auto st = pool->Run(deadlineIn(kCopyTimeout), Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    pqxx::stream_to copy(tx, "host_enforcement_events", kEnforcementColumns);
    for (const auto& [agentID, e] : batch) {
      // Follows the order of kEnforcementColumns. Empty event data and tags become the JSON texts
      // null and [], because an empty string is not a JSON document.
      copy << std::make_tuple(agentID, TimestampParam(IsZero(e.EventTime) ? writeTime : e.EventTime),
                              ll(e.PolicyID), DropNUL(e.PolicyName), DropNUL(e.Action), e.Success,
                              e.Mode.empty() ? std::string("userspace") : DropNUL(e.Mode), DropNUL(e.FailureReason),
                              e.EventData.empty() ? std::string("null") : DropNUL(e.EventData),
                              DropNUL(e.MITRETechniqueID), DropNUL(e.MITRETechniqueName), DropNUL(e.MITRETactic),
                              DropNUL(e.Severity), e.Tags.empty() ? std::string("[]") : DropNUL(e.Tags));
    }
    copy.complete();
  });
  if (!st) log::Printf("[host_store] enforcement batch write error: {}", st.error().message);
}

// ---- rollup sweeps ----

template <class Sweep>
void PostgresHostEventStore::runSweep(std::stop_token st, Sweep sweep) {
  // This mutex guards no data. It exists because the condition variable needs a lock to wait on,
  // and the wait is used only as a sleep that a stop request can cut short.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto next = SteadyClock::now() + options_.SweepInterval;
  for (;;) {
    // The predicate is never true and nothing notifies, so the wait ends only at the due time or
    // on a stop request.
    cv.wait_until(lk, st, next, [] { return false; });
    if (st.stop_requested()) return;  // open windows are not written
    auto at = SteadyClock::now();
    if (at < next) continue;
    next += options_.SweepInterval;
    // A sweep that overran its interval is followed by one a full interval later, not by a burst
    // of catch-up sweeps.
    if (next <= at) next = at + options_.SweepInterval;
    lk.unlock();
    sweep(now());
    lk.lock();
  }
}

void PostgresHostEventStore::runFirewallFeatureExtractor(std::stop_token st) {
  runSweep(st, [this](TimePoint sweepTime) {
    // All agents of one sweep share the same sweepTime, so their rows carry an identical ts and
    // can be grouped by it.
    for (const auto& [agentID, acc] : fwAccumulators.Snapshot()) flushFWAccumulator(agentID, *acc, sweepTime);
  });
}

void PostgresHostEventStore::runSecurityFeatureExtractor(std::stop_token st) {
  runSweep(st, [this](TimePoint sweepTime) {
    for (const auto& [agentID, acc] : secAccumulators.Snapshot()) flushSecAccumulator(agentID, *acc, sweepTime);
  });
}

void PostgresHostEventStore::flushFWAccumulator(const std::string& agentID, fwWindowAcc& acc, TimePoint sweepTime) {
  int64_t drops = 0, allows = 0;
  std::unordered_map<std::string, fwIPAccEntry> srcIPs;
  {
    std::lock_guard lk(acc.mu);
    // Each event raises one of the two counts, so both at zero means the address map is empty as
    // well. An idle agent gets no row for that window.
    if (acc.dropCount == 0 && acc.allowCount == 0) return;
    drops = std::exchange(acc.dropCount, 0);
    allows = std::exchange(acc.allowCount, 0);
    // Taking the counts and the map under one lock closes the window at a single point. Events
    // arriving during the insert go into the next window and never wait for the database.
    srcIPs.swap(acc.srcIPs);
  }
  auto row = BuildFWFeatureRow(drops, allows, srcIPs, sweepTime);
  auto st = Statement(*pool, deadlineIn(kRollupTimeout),
                      "INSERT INTO host_fw_features (agent_id, ts, drop_count, allow_count, unique_src, peak_hour, "
                      "r_blocklist, r_syn_flood, r_rate_limit, r_geo_block, r_port_scan, r_port_policy, r_egress, "
                      "r_other, top_src_ips) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
                      "$15::json)",
                      agentID, sweepTime, row.dropCount, row.allowCount, row.uniqueSrc, row.peakHour,
                      row.sums.blocklist, row.sums.synFlood, row.sums.rateLimit, row.sums.geoBlock, row.sums.portScan,
                      row.sums.portPolicy, row.sums.egress, row.sums.other, DropNUL(row.topSrcIPs));
  if (!st) log::Printf("[host_store] fw_features insert error (agent={}): {}", agentID, st.error().message);
}

void PostgresHostEventStore::flushSecAccumulator(const std::string& agentID, secWindowAcc& acc, TimePoint sweepTime) {
  int64_t total = 0;
  std::map<std::string, int64_t> sev, cat;
  {
    std::lock_guard lk(acc.mu);
    if (acc.totalEvents == 0) return;
    total = std::exchange(acc.totalEvents, 0);
    sev.swap(acc.sevCounts);
    cat.swap(acc.catCounts);
  }
  // Looks up a severity without inserting it; a missing one counts as zero. Names outside the five
  // columns show only in the total: 3 events of "high" and 1 of another name store sev_high 3 and
  // total_events 4.
  auto count = [&](const char* name) {
    auto it = sev.find(name);
    return it == sev.end() ? int64_t{0} : it->second;
  };
  // std::map keeps the categories in byte order, and so does the object built from it.
  std::string cats = nlohmann::json(cat).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto st = Statement(*pool, deadlineIn(kRollupTimeout),
                      "INSERT INTO host_sec_features (agent_id, ts, total_events, sev_info, sev_low, sev_medium, "
                      "sev_high, sev_critical, cat_counts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::json)",
                      agentID, sweepTime, total, count("info"), count("low"), count("medium"), count("high"),
                      count("critical"), DropNUL(cats));
  // The window was already emptied, so after a failed insert its counts are not carried into the
  // next row.
  if (!st) log::Printf("[host_store] sec_features insert error (agent={}): {}", agentID, st.error().message);
}

}  // namespace quarn::repository
