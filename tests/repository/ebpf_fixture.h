/*
 * Provides the fixture for tests of the agents store. The store runs against the suite's database,
 * and its cache time comes from a manual clock. The in-memory event store stands beside it for
 * tests that need one: writes are kept per agent in maps behind one mutex, and reads answer from
 * those maps, from values a test sets, or with fixed numbers. Two of its reads wait for each
 * other, which lets a test see whether the caller runs them in parallel. Fixture helpers insert
 * hosts and agents, either through the store or by direct SQL.
 */
#pragma once
// The agents store over the suite's database, with an injected clock, and a small in-memory
// host event store that records what the store hands it and answers what a test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "repository/ebpf_repo.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {

// Methods that touch the maps lock the mutex themselves. The preset answers (severities,
// categories, topIPs, severityFails) are read without it, so a test must set them before it starts
// any concurrent call.
class MemoryHostEventStore : public HostEventStore {
 public:
  // Replaces the agent's previous metrics. Readers that already hold the old pointer keep a valid
  // object, because ownership is shared and the row is const.
  void SetLatestMetrics(const std::string& agentID, std::shared_ptr<const EBPFMetricsRow> m) override {
    std::lock_guard lk(mu);
    metrics[agentID] = std::move(m);
  }
  // Returns null for an agent without metrics; find is used so that asking does not create an
  // entry.
  std::shared_ptr<const EBPFMetricsRow> GetLatestMetrics(const std::string& agentID) override {
    std::lock_guard lk(mu);
    auto it = metrics.find(agentID);
    return it == metrics.end() ? nullptr : it->second;
  }

  void InsertFirewallEvents(const std::string& agentID, std::vector<fwEventInMem> events) override {
    std::lock_guard lk(mu);
    // Events are appended in the order they arrive and never trimmed, so the newest arrival is at
    // the back.
    auto& ring = rings[agentID];
    ring.insert(ring.end(), events.begin(), events.end());
  }
  std::vector<fwEventInMem> RecentFirewallEventsAll(const std::string& agentID, int64_t limit) override {
    // A since of 0 leaves out events with a timestamp of 0 or less. The lock is taken in the
    // called method; taking it here as well would deadlock, since std::mutex is not recursive.
    return RecentFirewallEventsSince(agentID, 0, limit);
  }
  // Walks from the last arrival to the first and keeps events strictly later than since. With
  // timestamps 1, 2, 3, a since of 1 and a limit of 1, the answer is just 3. A limit of 0 or less
  // means no limit.
  std::vector<fwEventInMem> RecentFirewallEventsSince(const std::string& agentID, int64_t since,
                                                      int64_t limit) override {
    std::lock_guard lk(mu);
    std::vector<fwEventInMem> out;
    auto it = rings.find(agentID);
    if (it == rings.end()) return out;
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
      // Skips and does not stop, because the events are kept in arrival order, which need not be
      // timestamp order.
      if (e->Ts <= since) continue;
      out.push_back(*e);
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit) break;
    }
    return out;
  }
  std::vector<fwEventInMem> RecentFirewallEventsMultiRing(const std::vector<std::string>& agentIDs,
                                                          int64_t limit) override {
    std::vector<fwEventInMem> out;
    for (const auto& id : agentIDs) {
      // Takes each ring without a limit, since the cut may only be made after all of them are
      // merged and sorted.
      auto some = RecentFirewallEventsAll(id, 0);
      out.insert(out.end(), some.begin(), some.end());
    }
    // Newest first; events with equal timestamps keep the order of the agent IDs given.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Ts > b.Ts; });
    // Unlike the single-agent reads, a limit of 0 or less means 100 here.
    if (limit <= 0) limit = 100;
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
  }

  Status SaveConnectionsSnapshot(const domain::Context&, const std::string& agentID,
                                 const std::vector<EBPFConnectionRow>& rows) override {
    std::lock_guard lk(mu);
    // A snapshot replaces the one before it; nothing is merged.
    connections[agentID] = rows;
    return {};
  }
  Result<std::vector<EBPFConnectionRow>> LoadConnectionsSnapshot(const domain::Context&,
                                                                 const std::string& agentID) override {
    std::lock_guard lk(mu);
    // An unknown agent gets an empty list and no error, because operator[] creates the entry.
    return connections[agentID];
  }
  Status SaveBandwidthSnapshot(const domain::Context&, const std::string& agentID,
                               const std::vector<EBPFBandwidthRow>& rows) override {
    std::lock_guard lk(mu);
    bandwidth[agentID] = rows;
    return {};
  }
  Result<std::vector<EBPFBandwidthRow>> LoadBandwidthSnapshot(const domain::Context&,
                                                              const std::string& agentID) override {
    std::lock_guard lk(mu);
    return bandwidth[agentID];
  }

  void InsertSecurityEvents(const std::string& agentID, const std::vector<TraceEventRow>& rows) override {
    std::lock_guard lk(mu);
    // Rows accumulate over calls, in contrast to the snapshots above.
    auto& stored = security[agentID];
    stored.insert(stored.end(), rows.begin(), rows.end());
  }
  void InsertEnforcementEntries(const std::string& agentID, const std::vector<EnforcementLogRow>& rows) override {
    std::lock_guard lk(mu);
    auto& stored = enforcement[agentID];
    stored.insert(stored.end(), rows.begin(), rows.end());
  }

  // The stored security events answer newest first, as the table would.
  Result<std::vector<TraceEventRow>> QuerySecurityEvents(const domain::Context&, const std::string& agentID,
                                                         int64_t) override {
    std::lock_guard lk(mu);
    // Counted here alone. The variants by category, by time and for several agents all call this
    // method, so each of them adds one as well.
    ++tableReads;
    // Works on a copy, so reversing it leaves the stored rows in arrival order for the next read.
    auto rows = security[agentID];
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
  Result<std::vector<TraceEventRow>> QuerySecurityEventsByCategory(const domain::Context& ctx,
                                                                   const std::string& agentID, const std::string&,
                                                                   int64_t limit) override {
    // The category is not applied; the answer holds all rows of the agent.
    return QuerySecurityEvents(ctx, agentID, limit);
  }
  Result<std::vector<TraceEventRow>> QuerySecurityEventsSince(const domain::Context& ctx, const std::string& agentID,
                                                              TimePoint, int64_t limit, int64_t) override {
    return QuerySecurityEvents(ctx, agentID, limit);
  }
  Result<std::vector<TraceEventRow>> QuerySecurityEventsMulti(const domain::Context& ctx,
                                                              const std::vector<std::string>& agentIDs, int64_t,
                                                              int64_t limit) override {
    // Only the first agent's rows are returned, and the list must not be empty, since front() on
    // an empty vector is undefined.
    return QuerySecurityEvents(ctx, agentIDs.front(), limit);
  }

  Result<SeverityCounts> QuerySecFeatureSeverityCounts(const domain::Context&, const std::string&, int64_t) override {
    return severities;
  }
  // Both windowed reads wait here for each other (or give up after a while), so a test sees
  // whether they ran at the same time.
  void meet() {
    std::unique_lock lk(mu);
    // The first caller makes the count 1 and waits; the second makes it 2 and sets the flag, which
    // releases both. The flag is not cleared here, so later calls pass straight through.
    if (++inside == 2) overlapped = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second caller in. If the reads run one after the
    // other, each waits out its 10 seconds alone and the flag stays false.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return overlapped; });
    --inside;
  }
  Result<SeverityCounts> QuerySecFeatureSeverityCountsMulti(const domain::Context&, const std::vector<std::string>&,
                                                            int64_t) override {
    // Meets first and fails afterwards, so a test can have this read fail while the other one is
    // running.
    meet();
    if (severityFails) return Fail("severity read failed");
    return severities;
  }
  Result<std::map<std::string, int64_t>> QuerySecFeatureCategoriesMulti(const domain::Context&,
                                                                        const std::vector<std::string>&,
                                                                        int64_t) override {
    meet();
    return categories;
  }

  Result<std::vector<EnforcementLogRow>> QueryEnforcementLog(const domain::Context&, const std::string& agentID,
                                                             int64_t) override {
    std::lock_guard lk(mu);
    // Returned in insertion order, unlike the security events, and without applying the limit.
    return enforcement[agentID];
  }
  Result<std::vector<EnforcementLogRow>> QueryEnforcementLogSince(const domain::Context& ctx,
                                                                  const std::string& agentID, TimePoint,
                                                                  int64_t limit) override {
    return QueryEnforcementLog(ctx, agentID, limit);
  }

  Result<DropsSummary> QueryFWFeatureDropsSummaryRange(const domain::Context&, const std::vector<std::string>&,
                                                       int64_t since, int64_t until) override {
    std::lock_guard lk(mu);
    // Kept so that a test can check which window the caller worked out.
    lastRange = {since, until};
    return DropsSummary{{"blocklist", 0}, {"syn_flood", 0}, {"rate_limit", 0}, {"geo_block", 0},
                        {"port_scan", 0}, {"port_policy", 0}, {"egress", 0},    {"other", 0}};
  }
  Result<PeakHours> QueryFWFeaturePeakHours(const domain::Context&, const std::vector<std::string>&,
                                            int64_t) override {
    // Value initialisation sets the whole result to zero, so only index 3 carries a count.
    PeakHours h{};
    h[3] = 9;
    return h;
  }
  Result<std::vector<FirewallTopIPEntry>> QueryFWFeatureTopIPsRange(const domain::Context&,
                                                                    const std::vector<std::string>&, int64_t,
                                                                    int64_t) override {
    return topIPs;
  }
  Result<int64_t> QueryFWFeatureUniqueIPCount(const domain::Context&, const std::vector<std::string>&,
                                              int64_t) override {
    // Differs from the 6 returned by the drops count below, so a caller that mixes up the two
    // results is noticed.
    return int64_t{5};
  }
  Result<int64_t> CountFWFeatureDropsSince(const domain::Context&, const std::vector<std::string>&,
                                           int64_t) override {
    return int64_t{6};
  }

  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool overlapped = false;
  bool severityFails = false;
  int tableReads = 0;
  std::map<std::string, std::shared_ptr<const EBPFMetricsRow>> metrics;
  std::map<std::string, std::vector<fwEventInMem>> rings;
  std::map<std::string, std::vector<EBPFConnectionRow>> connections;
  std::map<std::string, std::vector<EBPFBandwidthRow>> bandwidth;
  std::map<std::string, std::vector<TraceEventRow>> security;
  std::map<std::string, std::vector<EnforcementLogRow>> enforcement;
  SeverityCounts severities;
  std::map<std::string, int64_t> categories;
  std::vector<FirewallTopIPEntry> topIPs;
  // The pair of -1 values stands until a drops summary is asked for, so a test can tell "not
  // called" from a range starting at 0.
  std::pair<int64_t, int64_t> lastRange{-1, -1};
};

class EBPFRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setUpStore();
  }

  // Called again by tests that move to a database of their own.
  void setUpStore() {
    // The project needs its owner first, and later helpers use both IDs. On a repeated call the
    // assignment to repo destroys the earlier store.
    user = NewUser();
    project = NewProject(user);
    EBPFRepoOptions options;
    options.Now = clock.AsClock();
    repo = std::make_unique<EBPFRepo>(pool, options);
  }

  std::string newHost(const std::string& name) {
    // The name is pasted into the SQL text, so it must not contain a single quote.
    return SQL("INSERT INTO hosts (user_id, project_id, name, host_key_prefix, host_key_hash) VALUES ('" + user +
               "', '" + project + "', '" + name + "', 'vuvo_none', 'x') RETURNING id");
  }

  // An agent row written directly, for the states the store itself never writes.
  std::string insertAgent(const std::string& name, const std::string& kindSQL, const std::string& lastSeenSQL = "NULL",
                          const std::string& projectID = "") {
    // The kind and last-seen arguments are SQL expressions and not values: a text needs its own
    // quotes, as in "'host'", while NULL and now() are passed bare. The name is quoted here. An
    // empty project ID means the fixture's project.
    return SQL("INSERT INTO agents (user_id, project_id, name, kind, last_seen) VALUES ('" + user + "', '" +
               (projectID.empty() ? project : projectID) + "', '" + name + "', " + kindSQL + ", " + lastSeenSQL +
               ") RETURNING id");
  }

  // Goes through the store and returns an empty ID if registration fails, after recording the
  // failure.
  std::string registered(const std::string& name, const std::string& kind = "ebpf") {
    auto a = repo->RegisterAgentKind(ctx, user, project, name, "", kind);
    EXPECT_TRUE(a) << a.error().message;
    return a ? a->ID : std::string();
  }

  ManualClock clock;
  std::string user, project;
  std::unique_ptr<EBPFRepo> repo;
};

}  // namespace quarn::repository::testing
