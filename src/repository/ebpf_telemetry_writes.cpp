// Telemetry an agent reports: small snapshots go into its row, bulk data to the host event
// store and the trace event cache.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "repository/records_json.h"
#include "repository/ebpf_repo.h"
#include "repository/host_facts_sql.h"
#include "repository/sql.h"

namespace quarn::repository {

namespace {
// The agent's latest snapshots, replaced by its next push seconds later: their commit does not
// wait for the WAL flush. It is still atomic and seen at once by every read; a crash of the
// database itself may lose the last fraction of a second of them, which the next push restores.
const std::string kSnapshotCommit = "SET LOCAL synchronous_commit = off";
const std::string kStatusUpdate =
    "UPDATE agents SET last_status_json = $2::json, last_state_at = now() WHERE id = $1";
const std::string kTraceStatsUpdate =
    "UPDATE agents SET last_trace_stats_json = $2::json, last_state_at = now() WHERE id = $1";
}  // namespace

// Writes metrics documents into their agents' rows off the request. One worker, and at most one
// waiting document per agent: a newer document replaces the one still waiting, so a burst of
// documents costs one row write per agent and memory stays bounded. The documents waiting are
// written together, up to kBatch rows in one statement, so a fleet's metrics cost a few commits
// a second rather than one per document.
class EBPFRepo::MetricsWriter {
 public:
  static constexpr size_t kBatch = 500;

  MetricsWriter(std::shared_ptr<Pool> pool, size_t capacity)
      : pool_(std::move(pool)), capacity_(capacity), worker_([this](std::stop_token st) { run(st); }) {}

  ~MetricsWriter() {
    worker_.request_stop();
    cv_.notify_all();
  }

  void Enqueue(const std::string& agentID, std::string document) {
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(agentID);
      if (it != waiting_.end()) {
        it->second = std::move(document);
        return;
      }
      if (waiting_.size() >= capacity_) {
        if (!warned_) log::Printf("[agents] metrics column writes fall behind; dropping documents of further agents");
        warned_ = true;
        return;
      }
      waiting_.emplace(agentID, std::move(document));
      order_.push_back(agentID);
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    std::vector<std::string> ids, documents;
    bool failing = false;
    for (;;) {
      cv_.wait(lk, st, [&] { return !order_.empty(); });
      if (order_.empty()) return;  // stopped with nothing waiting
      ids.clear();
      documents.clear();
      while (!order_.empty() && ids.size() < kBatch) {
        auto node = waiting_.extract(order_.front());
        order_.pop_front();
        ids.push_back(std::move(node.key()));
        documents.push_back(std::move(node.mapped()));
      }
      warned_ = false;
      lk.unlock();
      // Not bound to any request, and without a deadline while serving; at shutdown each of the
      // remaining writes gets a few seconds so a hung server cannot hold the process.
      domain::Context ctx;
      if (st.stop_requested()) ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
      auto written = Statement(*pool_, ctx,
                               "UPDATE agents AS a SET last_metrics_json = m.document::json, last_state_at = now() "
                               "FROM unnest($1::uuid[], $2::text[]) AS m(id, document) WHERE a.id = m.id",
                               ids, documents);
      // a store that is away is told once, not for every batch it refuses
      if (!written && !failing)
        log::Printf("[agents] metrics column write of {} agents failed: {}", ids.size(), written.error().message);
      failing = !written;
      lk.lock();
    }
  }

  std::shared_ptr<Pool> pool_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, std::string> waiting_;
  std::deque<std::string> order_;
  bool warned_ = false;
  std::jthread worker_;  // last: starts after the members it uses, stops before they go
};

EBPFRepo::EBPFRepo(std::shared_ptr<Pool> pool, EBPFRepoOptions options)
    : pool_(std::move(pool)),
      options_(std::move(options)),
      metricsWriter_(std::make_unique<MetricsWriter>(pool_, options_.MetricsQueueAgents)) {}

EBPFRepo::~EBPFRepo() = default;

EBPFRepo::AgentReportResult EBPFRepo::StoreAgentReport(const domain::Context& ctx, const std::string& agentID,
                                                       const AgentReport& report) {
  AgentReportResult out;
  if (!report.HostInfo && !report.Status && !report.TraceStats) return out;
  // Each part under its own savepoint, so a part the store refuses costs only itself, as
  // separate writes would; the commit is one.
  auto part = [](pqxx::transaction_base& tx, Status& result, const auto& write) {
    Exec(tx, "SAVEPOINT part");
    try {
      write(tx);
      Exec(tx, "RELEASE SAVEPOINT part");
      result = {};
    } catch (const pqxx::sql_error& e) {
      result = Fail(ServerError(e));
      Exec(tx, "ROLLBACK TO SAVEPOINT part");
    }
  };
  auto committed = pool_->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    Exec(tx, kSnapshotCommit);
    if (report.HostInfo) {
      part(tx, out.Facts, [&](pqxx::transaction_base& sub) {
        // the host's row before the agent's, the order every writer of both takes
        if (!report.HostID.empty()) {
          Params p;
          auto sql = HostRowFactsUpdate(p, report.HostID, *report.HostInfo);
          Exec(sub, sql, p);
        }
        Params p;
        auto sql = AgentRowFactsUpdate(p, agentID, *report.HostInfo);
        Exec(sub, sql, p);
      });
    }
    if (report.Status)
      part(tx, out.Status, [&](pqxx::transaction_base& sub) { Exec(sub, kStatusUpdate, agentID, *report.Status); });
    if (report.TraceStats)
      part(tx, out.TraceStats,
           [&](pqxx::transaction_base& sub) { Exec(sub, kTraceStatsUpdate, agentID, *report.TraceStats); });
  });
  if (!committed) {
    for (auto* st : {&out.Facts, &out.Status, &out.TraceStats}) *st = committed;
  }
  return out;
}

Status EBPFRepo::InsertStatus(const domain::Context& ctx, const std::string& agentID, const std::string& document) {
  return Statement(*pool_, ctx, kStatusUpdate, agentID, document);
}

Status EBPFRepo::InsertMetrics(const domain::Context&, const std::string& agentID, EBPFMetricsRow metrics) {
  if (IsZero(metrics.RecordedAt)) metrics.RecordedAt = now();
  auto shared = std::make_shared<const EBPFMetricsRow>(std::move(metrics));
  if (events_) events_->SetLatestMetrics(agentID, shared);
  std::string document;
  try {
    document = nlohmann::json(*shared).dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // a record that cannot be encoded only misses the column write
  }
  metricsWriter_->Enqueue(agentID, std::move(document));
  return {};
}

Status EBPFRepo::InsertEvents(const domain::Context&, const std::string& agentID,
                              const std::vector<EBPFEventRow>& rows) {
  if (rows.empty() || !events_) return {};
  const int64_t receivedAt =
      std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  std::vector<fwEventInMem> events;
  events.reserve(rows.size());
  for (const auto& r : rows) {
    fwEventInMem e;
    e.Ts = std::chrono::floor<std::chrono::seconds>(r.EventTime.time_since_epoch()).count();
    if (e.Ts <= 0) e.Ts = receivedAt;
    e.SrcIP = r.SrcIP;
    e.DstIP = r.DstIP;
    e.SrcPort = r.SrcPort;
    e.DstPort = r.DstPort;
    e.Proto = r.Proto;
    e.Action = r.Action;
    e.Reason = r.Reason;
    e.TCPFlags = r.TCPFlags;
    e.PktLen = r.PktLen;
    e.RuleID = r.RuleID;
    events.push_back(std::move(e));
  }
  events_->InsertFirewallEvents(agentID, std::move(events));
  return {};
}

Status EBPFRepo::InsertConnections(const domain::Context& ctx, const std::string& agentID,
                                   const std::vector<EBPFConnectionRow>& rows) {
  if (!rows.empty() && events_) (void)events_->SaveConnectionsSnapshot(ctx, agentID, rows);
  return {};
}

Status EBPFRepo::InsertBandwidth(const domain::Context& ctx, const std::string& agentID,
                                 const std::vector<EBPFBandwidthRow>& rows) {
  if (!rows.empty() && events_) (void)events_->SaveBandwidthSnapshot(ctx, agentID, rows);
  return {};
}

Status EBPFRepo::InsertTraceEvents(const domain::Context&, const std::string& agentID,
                                   const std::vector<TraceEventRow>& rows) {
  if (rows.empty()) return {};
  if (events_) events_->InsertSecurityEvents(agentID, rows);
  traces_.push(agentID, rows);
  return {};
}

Status EBPFRepo::InsertTraceStats(const domain::Context& ctx, const std::string& agentID,
                                  const std::string& document) {
  return Statement(*pool_, ctx, kTraceStatsUpdate, agentID, document);
}

Status EBPFRepo::InsertEnforcementLog(const domain::Context&, const std::string& agentID,
                                      const std::vector<EnforcementLogRow>& rows) {
  if (!rows.empty() && events_) events_->InsertEnforcementEntries(agentID, rows);
  return {};
}

Status EBPFRepo::ClearEnforcementLog(const domain::Context& ctx, const std::string& agentID) {
  if (!events_) return {};
  return Statement(*pool_, ctx, "DELETE FROM host_enforcement_events WHERE agent_id = $1", agentID);
}

}  // namespace quarn::repository
