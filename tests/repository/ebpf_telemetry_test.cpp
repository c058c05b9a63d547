/*
 * Checks how telemetry reported by agents is stored, read back and summed. Metrics reach the host
 * event store at once and a JSON column of the agent's row through a background writer, so the
 * column is polled rather than read once. Trace events go to the store and to a per-agent cache,
 * and the store's tableReads counter tells which of them answered. Each database test starts with
 * one registered agent and calls attach() when it wants a store; leaving that call out exercises
 * the answers given without one. The plain TEST cases cover the cache and the JSON forms without a
 * database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <thread>

#include "repository/ebpf_fixture.h"
#include "repository/records_json.h"
#include "repository/errors.h"
#include "repository/pg_text.h"
#include "repository/trace_event_cache.h"

namespace quarn::repository::testing {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so the argument has to be a valid RFC 3339
// literal.
TimePoint at(const std::string& rfc3339) { return *ParseTimestamp(rfc3339); }

// The comm doubles as a label: tests give each row a distinct one and recognise rows by it.
TraceEventRow traceEvent(TimePoint t, const std::string& comm) {
  TraceEventRow r;
  r.EventTime = t;
  r.Comm = comm;
  r.SeverityName = "high";
  return r;
}

// Reduces rows to their labels in order, so one comparison checks both which rows came back and
// their sequence.
std::vector<std::string> comms(const std::vector<TraceEventRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Comm);
  return out;
}

TEST(TraceEventCacheTest, KeepsTheNewestTwoHundredPerAgent) {
  traceEventCache cache;
  EXPECT_FALSE(cache.recent("a", 0).Found);
  cache.push("a", {});
  EXPECT_FALSE(cache.recent("a", 0).Found) << "an empty push makes no ring";

  TimePoint t0 = at("2026-12-16T12:00:00Z");
  // 250 rows one second apart, labelled 0 to 249, arrive in pushes of 100 and 150. The second push
  // overflows the ring part way through, so the 50 oldest fall out and 249 down to 50 remain.
  std::vector<TraceEventRow> rows;
  for (int i = 0; i < 250; ++i) rows.push_back(traceEvent(t0 + std::chrono::seconds(i), std::to_string(i)));
  cache.push("a", std::vector<TraceEventRow>(rows.begin(), rows.begin() + 100));
  cache.push("a", std::vector<TraceEventRow>(rows.begin() + 100, rows.end()));
  // A second agent shows that the bound and the contents are kept per agent: its single row
  // survives the 250 of the first.
  cache.push("b", {rows[0]});

  auto all = cache.recent("a", 0);
  ASSERT_TRUE(all.Found);
  ASSERT_EQ(all.Rows.size(), 200u);
  EXPECT_EQ(all.Rows.front().Comm, "249");
  EXPECT_EQ(all.Rows.back().Comm, "50");
  // A limit of 0 means no limit, a smaller one cuts from the newest end, and one above the ring
  // size returns what is there.
  EXPECT_EQ(comms(cache.recent("a", 3).Rows), (std::vector<std::string>{"249", "248", "247"}));
  EXPECT_EQ(cache.recent("a", 500).Rows.size(), 200u);
  EXPECT_EQ(comms(cache.recent("b", 0).Rows), (std::vector<std::string>{"0"}));

  struct Case {
    TimePoint since;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The bound is exclusive: since t0 + 246s starts at row 247, while t0 + 245.5s still admits row
  // 246. The limit then keeps the newest of the matches.
  for (const auto& c : std::vector<Case>{
           {t0 + 246s, 0, {"249", "248", "247"}},
           {t0 + 246s, 2, {"249", "248"}},
           {t0 + 249s, 0, {}},  // nothing after the newest
           {t0 + 245500ms, 0, {"249", "248", "247", "246"}},
       }) {
    auto got = cache.since("a", c.since, c.limit);
    EXPECT_EQ(comms(got.Rows), c.want);
    // Found is false when nothing is newer, even though the agent has a ring. The repository
    // relies on this to send such a read to the table.
    EXPECT_EQ(got.Found, !c.want.empty());
  }
  // the walk follows push order and stops at the first row that is not newer
  cache.push("c", {traceEvent(t0 + 10s, "late"), traceEvent(t0, "old"), traceEvent(t0 + 20s, "new")});
  // Walking back from the last push, "new" at 20s passes and "old" at 0s ends the walk, so "late"
  // is not reached although its 10s is newer than the 5s bound.
  EXPECT_EQ(comms(cache.since("c", t0 + 5s, 0).Rows), (std::vector<std::string>{"new"}));
}

// Adds a registered agent to the database fixture. The store member stays null until attach() is
// called, so a test that reads through it has to attach first.
class TelemetryTest : public EBPFRepoTest {
 protected:
  void SetUp() override {
    EBPFRepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before registering an agent against a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    agent = registered("telemetry", "host");
  }

  void attach() {
    // The test keeps a shared pointer to the same store the repository uses, which lets it inspect
    // rings and counters directly and plant answers or failures.
    store = std::make_shared<MemoryHostEventStore>();
    repo->SetHostEventStore(store);
  }

  // Waits for a background write to show, without timing the write itself.
  std::string pollColumn(const std::string& sql, const std::string& notWanted) {
    // Tries up to 500 times with 20 ms pauses, about 10 seconds. On timeout it returns the last
    // value read, which may still be notWanted, so the caller has to compare the result itself.
    std::string got;
    for (int i = 0; i < 500; ++i) {
      got = SQL(sql);
      if (got != notWanted) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

  std::string agent;
  std::shared_ptr<MemoryHostEventStore> store;
};

TEST_F(TelemetryTest, MetricsAreInMemoryAtOnceAndInTheColumnSoonAfter) {
  attach();
  EBPFMetricsRow m;
  m.RxPackets = 10;
  m.DropRatePct = 2.5f;
  ASSERT_TRUE(repo->InsertMetrics(ctx, agent, m));
  auto mem = store->GetLatestMetrics(agent);
  ASSERT_TRUE(mem) << "held in memory before the call returns";
  EXPECT_EQ(mem->RecordedAt, clock.Now()) << "an unset time becomes now";
  auto latest = repo->LatestMetrics(ctx, agent);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->RxPackets, 10);

  // The coalesce turns a NULL column into the empty string, which is the value pollColumn waits to
  // see replaced.
  auto column = pollColumn("SELECT coalesce(last_metrics_json::text, '') FROM agents WHERE id = '" + agent + "'", "");
  ASSERT_NE(column, "");
  auto doc = nlohmann::json::parse(column);
  EXPECT_EQ(doc["rx_packets"], 10);
  EXPECT_EQ(doc["tx_bytes"], 0) << "no key is left out";
  // Only two of the counters were set, yet the document has all 19 keys: zero values are written
  // out, so a reader need not tell zero from absent.
  EXPECT_EQ(doc.size(), 19u);
  EXPECT_EQ(*ParseTimestamp(doc["timestamp"].get<std::string>()), clock.Now());
  EXPECT_EQ(SQL("SELECT last_state_at IS NOT NULL FROM agents WHERE id = '" + agent + "'"), "t");

  // a newer document of the same agent replaces the older one, in memory and in the column
  for (int i = 1; i <= 50; ++i) {
    m.RxPackets = 100 + i;
    ASSERT_TRUE(repo->InsertMetrics(ctx, agent, m));
  }
  // Memory holds the last of the 50 inserts immediately, 100 + 50 = 150, with no polling.
  EXPECT_EQ(store->GetLatestMetrics(agent)->RxPackets, 150);
  std::string last;
  // pollColumn does not fit here, because it would stop at the first changed value and the column
  // may pass through some of 101 to 149 on the way. The loop waits for the final value itself.
  for (int i = 0; i < 500 && last != "150"; ++i) {
    last = SQL("SELECT last_metrics_json->>'rx_packets' FROM agents WHERE id = '" + agent + "'");
    if (last != "150") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last, "150");
}

// While the writer is held up, a waiting agent's newer document replaces its older one and the
// documents of agents beyond the bound are dropped (memory keeps them all).
TEST_F(TelemetryTest, MetricsWaitingForTheColumnAreBounded) {
  // A separate repository on the same pool, with room for one waiting agent, so that the second
  // agent to queue is already beyond the bound.
  EBPFRepoOptions options;
  options.Now = clock.AsClock();
  options.MetricsQueueAgents = 1;
  EBPFRepo bounded(pool, options);
  auto store = std::make_shared<MemoryHostEventStore>();
  bounded.SetHostEventStore(store);
  auto b = registered("b", "host"), c = registered("c", "host");
  auto metrics = [](int64_t rx) {
    EBPFMetricsRow m;
    m.RxPackets = rx;
    return m;
  };

  // The lock needs a connection of its own that stays in a transaction. Both objects are declared
  // after the repository, so an early return from a failed assertion releases the row before the
  // repository is destroyed.
  pqxx::connection other(db_->DSN());
  pqxx::work hold(other);
  hold.exec("SELECT 1 FROM agents WHERE id = '" + agent + "' FOR UPDATE");
  ASSERT_TRUE(bounded.InsertMetrics(ctx, agent, metrics(1)));
  // The writer has to be seen blocked before more documents are queued. By then it has taken the
  // first document out of the queue, so the one waiting place is free for b; otherwise b itself
  // could be dropped.
  std::string waiting;
  for (int i = 0; i < 1000 && waiting != "1"; ++i) {
    waiting = SQL("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'");
    if (waiting != "1") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(waiting, "1") << "the writer waits on the held row";
  ASSERT_TRUE(bounded.InsertMetrics(ctx, b, metrics(2)));
  // The insert still reports success: dropping the column write is not an error to the caller, and
  // the store has the document.
  ASSERT_TRUE(bounded.InsertMetrics(ctx, c, metrics(3)));  // beyond the bound
  ASSERT_TRUE(bounded.InsertMetrics(ctx, b, metrics(4)));  // replaces b's waiting document
  EXPECT_EQ(store->GetLatestMetrics(c)->RxPackets, 3);
  hold.commit();

  // Waiting for b's document also orders the checks below. The value has to be 4, because 2 was
  // replaced while it waited.
  EXPECT_EQ(pollColumn("SELECT coalesce(last_metrics_json->>'rx_packets', '') FROM agents WHERE id = '" + b + "'", ""),
            "4");
  EXPECT_EQ(SQL("SELECT last_metrics_json->>'rx_packets' FROM agents WHERE id = '" + agent + "'"), "1");
  // The column stays NULL since b held the only waiting place when c's document came.
  EXPECT_EQ(SQL("SELECT last_metrics_json IS NULL FROM agents WHERE id = '" + c + "'"), "t");
}

// Documents of many agents that waited together are written together, none lost, each agent's
// newest in its own row.
TEST_F(TelemetryTest, MetricsOfManyWaitingAgentsReachTheirRowsTogether) {
  attach();
  std::vector<std::string> agents;
  for (int i = 0; i < 30; ++i) agents.push_back(registered("many-" + std::to_string(i), "host"));
  pqxx::connection other(db_->DSN());
  // Locking the first agent's row stalls the writer on that agent, so the documents of the other
  // 30 pile up behind it and are waiting when the lock goes.
  pqxx::work hold(other);
  hold.exec("SELECT 1 FROM agents WHERE id = '" + agent + "' FOR UPDATE");
  EBPFMetricsRow m;
  m.RxPackets = 1;
  ASSERT_TRUE(repo->InsertMetrics(ctx, agent, m));
  std::string waiting;
  for (int i = 0; i < 1000 && waiting != "1"; ++i) {
    waiting = SQL("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'");
    if (waiting != "1") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(waiting, "1") << "the writer waits on the held row";
  // Two rounds give each agent an older document, 0 to 29, and a newer one, 100 to 129. The queue
  // must admit 30 waiting agents for none to be lost.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < agents.size(); ++i) {
      m.RxPackets = static_cast<int64_t>(100 * round + i);
      ASSERT_TRUE(repo->InsertMetrics(ctx, agents[i], m));
    }
  }
  hold.commit();
  std::string sum;
  // The second round sums to 30 * 100 + (0 + 1 + ... + 29) = 3000 + 435 = 3435. A lost agent or a
  // surviving first-round document would make the sum smaller.
  const std::string want = std::to_string(30 * 100 + 29 * 30 / 2);
  for (int i = 0; i < 500 && sum != want; ++i) {
    sum = SQL("SELECT coalesce(sum((last_metrics_json->>'rx_packets')::bigint), 0) FROM agents WHERE name LIKE 'many-%'");
    if (sum != want) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sum, want) << "each agent's second document, 100 + its number";
  EXPECT_EQ(SQL("SELECT last_metrics_json->>'rx_packets' FROM agents WHERE id = '" + agent + "'"), "1");
}

TEST_F(TelemetryTest, LatestMetricsAfterARestartReadsTheColumn) {
  // A registered agent that has not reported yet gives the no-rows error, the same one an unknown
  // agent id gives at the end of this test.
  auto none = repo->LatestMetrics(ctx, agent);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error())) << "NULL column";
  // Writing the column by SQL stands for a document left by an earlier process: the store knows
  // nothing of it, so the read has to fall through to the column. The half second checks that
  // fractions survive decoding.
  SQL("UPDATE agents SET last_metrics_json = '{\"rx_packets\": 7, \"timestamp\": \"2026-12-16T12:00:00.5Z\"}' WHERE "
      "id = '" + agent + "'");
  attach();  // a store that holds nothing yet
  auto stored = repo->LatestMetrics(ctx, agent);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->RxPackets, 7);
  EXPECT_EQ(stored->RecordedAt, at("2026-12-16T12:00:00.5Z"));

  // Valid JSON with a wrong type must stay distinguishable from no data, so callers that treat
  // no-rows as normal do not swallow it.
  SQL("UPDATE agents SET last_metrics_json = '{\"rx_packets\": \"many\"}' WHERE id = '" + agent + "'");
  auto broken = repo->LatestMetrics(ctx, agent);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsNoRows(broken.error())) << "a decoding error, not the no-rows error";
  auto missing = repo->LatestMetrics(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(TelemetryTest, FirewallEventsKeepWholeSeconds) {
  attach();
  // Four cases of event time: one with a fraction, one on a whole second, one unset and one before
  // 1970. The last two are both replaced by the current time.
  EBPFEventRow e;
  e.SrcIP = "198.51.100.4";
  e.Action = "drop";
  e.EventTime = at("2026-12-16T12:00:00.900Z");
  EBPFEventRow later = e;
  later.EventTime = at("2026-12-16T12:00:01Z");
  EBPFEventRow unset = e;
  unset.EventTime = TimePoint{};
  EBPFEventRow before1970 = e;
  before1970.EventTime = TimePoint(-5s);
  ASSERT_TRUE(repo->InsertEvents(ctx, agent, {e, later, unset, before1970}));
  ASSERT_TRUE(repo->InsertEvents(ctx, agent, {}));

  const auto& ring = store->rings[agent];
  ASSERT_EQ(ring.size(), 4u);
  int64_t noon = std::chrono::floor<std::chrono::seconds>(at("2026-12-16T12:00:00Z").time_since_epoch()).count();
  int64_t now = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // 12:00:00.900 is cut down, not rounded up, so it lands on 12:00:00.
  EXPECT_EQ(ring[0].Ts, noon);
  EXPECT_EQ(ring[1].Ts, noon + 1);
  EXPECT_EQ(ring[2].Ts, now);
  EXPECT_EQ(ring[3].Ts, now);

  // The first event really happened at .900, after the bound, but its stored second 12:00:00 is
  // not newer than .700. The rows stamped with the current time are absent too, which needs the
  // test clock to stand no later than the bound.
  auto since = repo->RecentEventsSince(ctx, agent, at("2026-12-16T12:00:00.700Z"), 0);
  std::vector<TimePoint> times;
  for (const auto& r : since) times.push_back(r.EventTime);
  EXPECT_EQ(times, (std::vector<TimePoint>{at("2026-12-16T12:00:01Z")}))
      << "12:00:00.700 leaves out the events of 12:00:00";
  auto recent = repo->RecentEvents(ctx, agent, 0);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.back().EventTime, at("2026-12-16T12:00:00Z"));
  EXPECT_EQ(repo->RecentEventsMulti(ctx, {agent}, 0).size(), 4u);
  // An empty agent list means no agents, not all of them.
  EXPECT_TRUE(repo->RecentEventsMulti(ctx, {}, 0).empty());
}

TEST_F(TelemetryTest, TraceEventsGoToTheStoreAndTheCache) {
  attach();
  TimePoint t0 = at("2026-12-16T12:00:00Z");
  // Inserting nothing must not create a cache entry, or the read below would be answered as an
  // empty list without asking the table.
  ASSERT_TRUE(repo->InsertTraceEvents(ctx, agent, {}));
  auto none = repo->RecentTraceEvents(ctx, agent, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(store->tableReads, 1) << "an empty cache sends the read to the table";

  ASSERT_TRUE(repo->InsertTraceEvents(ctx, agent, {traceEvent(t0, "sh"), traceEvent(t0 + 1s, "curl")}));
  EXPECT_EQ(store->security[agent].size(), 2u);
  auto recent = repo->RecentTraceEvents(ctx, agent, 0);
  ASSERT_TRUE(recent);
  EXPECT_EQ(comms(*recent), (std::vector<std::string>{"curl", "sh"}));
  EXPECT_EQ(store->tableReads, 1) << "the cache answered";

  // The bound is exclusive here as well: "sh" happened exactly at t0 and is left out, and since
  // "curl" is newer the cache can answer.
  auto since = repo->RecentTraceEventsSince(ctx, agent, t0, 0);
  ASSERT_TRUE(since);
  EXPECT_EQ(comms(*since), (std::vector<std::string>{"curl"}));
  EXPECT_EQ(store->tableReads, 1);
  // a minimum severity, or nothing newer in the cache, sends the read to the table
  ASSERT_TRUE(repo->RecentTraceEventsSince(ctx, agent, t0, 0, 3));
  EXPECT_EQ(store->tableReads, 2);
  // The newest cached row is at t0 + 1s, so the cache reports nothing found and the table is
  // asked, which may know more than the cache does.
  ASSERT_TRUE(repo->RecentTraceEventsSince(ctx, agent, t0 + 5s, 0));
  EXPECT_EQ(store->tableReads, 3);
  ASSERT_TRUE(repo->RecentTraceEventsByCategory(ctx, agent, "process", 0));
  EXPECT_EQ(store->tableReads, 4) << "by category never asks the cache";
  // An empty agent list is answered without a table read, so the counter stays at 4.
  auto multi = repo->RecentTraceEventsMulti(ctx, {}, 0, 0);
  ASSERT_TRUE(multi);
  EXPECT_TRUE(multi->empty());
  EXPECT_EQ(store->tableReads, 4);
}

TEST_F(TelemetryTest, SnapshotsAndEnforcementGoToTheStore) {
  attach();
  EBPFConnectionRow c;
  c.SrcIP = "192.0.2.1";
  // Two identical connections are both kept: a snapshot is stored as given, without merging
  // duplicates.
  ASSERT_TRUE(repo->InsertConnections(ctx, agent, {c, c}));
  ASSERT_TRUE(repo->InsertConnections(ctx, agent, {}));
  auto conns = repo->ListConnections(ctx, agent, 1);
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->size(), 2u) << "an empty list keeps the snapshot; the limit is not applied";
  EBPFBandwidthRow b;
  b.IP = "192.0.2.2";
  ASSERT_TRUE(repo->InsertBandwidth(ctx, agent, {b}));
  EXPECT_EQ(repo->ListBandwidth(ctx, agent, 0)->size(), 1u);

  EnforcementLogRow row;
  row.PolicyName = "kill-shell";
  ASSERT_TRUE(repo->InsertEnforcementLog(ctx, agent, {row}));
  EXPECT_EQ(repo->RecentEnforcementLog(ctx, agent, 0)->size(), 1u);

  // These rows go straight into the table because the in-memory store does not write there. They
  // give the clear something to delete.
  SQL("INSERT INTO host_enforcement_events (agent_id, event_time) VALUES ('" + agent + "', now()), ('" + agent +
      "', now())");
  ASSERT_TRUE(repo->ClearEnforcementLog(ctx, agent));
  EXPECT_EQ(SQL("SELECT count(*) FROM host_enforcement_events WHERE agent_id = '" + agent + "'"), "0");
  EXPECT_FALSE(repo->ClearEnforcementLog(ctx, "not-a-uuid")) << "the statement's error comes back";
}

// Without a host event store the reads that need one answer empty and the column reads work.
TEST_F(TelemetryTest, WithoutAHostEventStore) {
  // Writes without a store succeed, so a caller need not know whether one is configured.
  ASSERT_TRUE(repo->InsertEvents(ctx, agent, {EBPFEventRow{}}));
  ASSERT_TRUE(repo->InsertConnections(ctx, agent, {EBPFConnectionRow{}}));
  ASSERT_TRUE(repo->InsertEnforcementLog(ctx, agent, {EnforcementLogRow{}}));
  ASSERT_TRUE(repo->InsertTraceEvents(ctx, agent, {traceEvent(at("2026-12-16T12:00:00Z"), "sh")}));
  SQL("INSERT INTO host_enforcement_events (agent_id, event_time) VALUES ('" + agent + "', now())");
  ASSERT_TRUE(repo->ClearEnforcementLog(ctx, agent));
  // Clearing reports success but leaves the row in place, whereas with a store attached the same
  // call deletes it.
  EXPECT_EQ(SQL("SELECT count(*) FROM host_enforcement_events WHERE agent_id = '" + agent + "'"), "1");

  std::vector<std::string> ids = {agent};
  EXPECT_TRUE(repo->RecentEvents(ctx, agent, 0).empty());
  EXPECT_TRUE(repo->RecentEventsSince(ctx, agent, TimePoint{}, 0).empty());
  EXPECT_TRUE(repo->RecentEventsMulti(ctx, ids, 0).empty());
  EXPECT_TRUE(repo->ListConnections(ctx, agent, 0)->empty());
  EXPECT_TRUE(repo->ListBandwidth(ctx, agent, 0)->empty());
  EXPECT_TRUE(repo->RecentTraceEventsByCategory(ctx, agent, "x", 0)->empty());
  // The minimum severity bypasses the cache, so the answer is empty although the "sh" event
  // inserted above is cached.
  EXPECT_TRUE(repo->RecentTraceEventsSince(ctx, agent, TimePoint{}, 0, 2)->empty());
  EXPECT_TRUE(repo->RecentTraceEventsMulti(ctx, ids, 0, 0)->empty());
  EXPECT_TRUE(repo->RecentEnforcementLog(ctx, agent, 0)->empty());
  EXPECT_TRUE(repo->RecentEnforcementLogSince(ctx, agent, TimePoint{}, 0)->empty());
  EXPECT_TRUE(repo->AdjustedSeverityStats(ctx, agent, 5)->Counts.empty());
  EXPECT_TRUE(repo->FirewallDropsSummary(ctx, ids)->empty());
  EXPECT_TRUE(repo->FirewallDropsSummaryByMinutes(ctx, ids, 5)->empty());
  EXPECT_EQ(*repo->FirewallPeakHours(ctx, ids, 0), PeakHours{});
  EXPECT_TRUE(repo->FirewallTopIPs(ctx, ids, 0)->empty());
  EXPECT_EQ(*repo->FirewallUniqueIPCount(ctx, ids, 0), 0);
  EXPECT_EQ(*repo->CountFirewallDropsSince(ctx, ids, 5), 0);
  // trace events still reach the cache
  auto cached = repo->RecentTraceEvents(ctx, agent, 0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(comms(*cached), (std::vector<std::string>{"sh"}));

  // the column reads
  EBPFMetricsRow m;
  m.RxPackets = 3;
  ASSERT_TRUE(repo->InsertMetrics(ctx, agent, m));
  ASSERT_NE(pollColumn("SELECT coalesce(last_metrics_json::text, '') FROM agents WHERE id = '" + agent + "'", ""), "");
  auto latest = repo->LatestMetrics(ctx, agent);
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(latest->RxPackets, 3);
  auto sum = repo->AggregateMetrics(ctx, ids);
  // Two levels to check: the outer result says the call worked, the inner one that at least one
  // usable document was found.
  ASSERT_TRUE(sum && *sum);
  EXPECT_EQ((*sum)->RxPackets, 3);
  ASSERT_TRUE(repo->InsertStatus(ctx, agent, R"({"ebpf": {"attached": true}})"));
  EXPECT_EQ(repo->LatestStatus(ctx, agent)->Document, R"({"ebpf": {"attached": true}})");
}

TEST_F(TelemetryTest, StatusAndTraceStatsDocuments) {
  // An existing agent without a status is a success with an empty document, while an agent id that
  // does not exist gives the no-rows error.
  auto never = repo->LatestStatus(ctx, agent);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->Document, "");
  EXPECT_EQ(never->At, clock.Now()) << "now when nothing was ever stored";
  auto missing = repo->LatestTraceStats(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));

  // The double space is deliberate: parsing and writing the document again would normalise it, so
  // equality shows the text is kept as sent.
  std::string doc = R"({"trace":  {"events": 3}, "ebpf": null})";
  ASSERT_TRUE(repo->InsertStatus(ctx, agent, doc));
  auto got = repo->LatestStatus(ctx, agent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Document, doc) << "read back unchanged";
  // The time of a stored status does not come from the test clock, unlike the fallback time above.
  EXPECT_NE(got->At, clock.Now());
  EXPECT_FALSE(repo->InsertStatus(ctx, agent, "{cut")) << "not JSON";

  auto batch = repo->BatchLatestStatus(ctx, {agent, registered("silent", "host")});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 1u) << "agents without a document are left out";
  EXPECT_EQ(batch->at(agent), doc);
}

class AggregateTest : public TelemetryTest {
 protected:
  // Writes the column directly, which avoids the background writer and allows documents
  // InsertMetrics could not produce. The JSON is pasted into a quoted SQL literal, so it must not
  // contain a single quote.
  std::string withMetrics(const std::string& name, const std::string& json) {
    auto id = registered(name, "host");
    SQL("UPDATE agents SET last_metrics_json = '" + json + "' WHERE id = '" + id + "'");
    return id;
  }
  // Goes through the repository's own insert, which accepts valid JSON whatever the types of its
  // fields. That is how the undecodable "lots" document gets in.
  std::string withStats(const std::string& name, const std::string& json) {
    auto id = registered(name, "host");
    EXPECT_TRUE(repo->InsertTraceStats(ctx, id, json));
    return id;
  }
};

TEST_F(AggregateTest, MetricsAreSummedWithTheLatestTime) {
  auto a = withMetrics("a", R"({"rx_packets": 10, "dropped_packets": 1, "pps": 1, "drop_rate_pct": 10,
                                "timestamp": "2026-12-16T12:00:00Z"})");
  auto b = withMetrics("b", R"({"rx_packets": 32, "pps": 2, "drop_rate_pct": 0, "timestamp": "2026-12-16T12:05:00Z"})");
  auto broken = withMetrics("c", R"({"rx_packets": "x"})");
  auto empty = registered("d", "host");
  // The undecodable document and the agent without one are skipped instead of failing the sum,
  // leaving 10 + 32 packets and 1 + 2 pps.
  auto sum = repo->AggregateMetrics(ctx, {a, b, broken, empty});
  ASSERT_TRUE(sum);
  ASSERT_TRUE(*sum);
  EXPECT_EQ((*sum)->RxPackets, 42);
  EXPECT_EQ((*sum)->PPS, 3);
  EXPECT_EQ((*sum)->RecordedAt, at("2026-12-16T12:05:00Z"));
  // 1 dropped of 42 packets: the rate comes from the summed counters rather than adding up
  EXPECT_NEAR((*sum)->DropRatePct, 100.0 / 42.0, 1e-4);

  // No agents, no usable document and a read that fails on a malformed id all give a success that
  // holds no sum.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {broken, empty}, {"not-a-uuid"}}) {
    auto none = repo->AggregateMetrics(ctx, ids);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

// The agents' own rates are dropped over packets seen (received and sent); the sum's rate is
// the same ratio over the summed counters, so it never passes 100.
TEST_F(AggregateTest, DropRateComesFromSummedCounters) {
  // Worked by hand: 150 dropped of 200 is 75, where adding the rates would give 150. Then 10 of 30
  // + 10 + 60 is 10, where averaging 25 and 0 would give 12.5. With no packets the rate is 0
  // whatever the documents claim, which also avoids dividing by zero.
  struct Case {
    const char* name;
    std::vector<std::string> docs;
    double want;
  } cases[] = {
      {"50 and 100 percent of equal traffic",
       {R"({"rx_packets": 100, "dropped_packets": 50, "drop_rate_pct": 50})",
        R"({"rx_packets": 100, "dropped_packets": 100, "drop_rate_pct": 100})"},
       75},
      {"sent packets count as seen",
       {R"({"rx_packets": 30, "tx_packets": 10, "dropped_packets": 10, "drop_rate_pct": 25})",
        R"({"rx_packets": 0, "tx_packets": 60, "dropped_packets": 0, "drop_rate_pct": 0})"},
       10},
      {"no traffic at all", {R"({"drop_rate_pct": 40})", R"({"drop_rate_pct": 90})"}, 0},
  };
  // Runs on across the cases so that each registered agent gets its own name.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& d : c.docs) ids.push_back(withMetrics("rate-" + std::to_string(++n), d));
    auto sum = repo->AggregateMetrics(ctx, ids);
    ASSERT_TRUE(sum) << c.name;
    ASSERT_TRUE(*sum) << c.name;
    EXPECT_NEAR((*sum)->DropRatePct, c.want, 1e-4) << c.name;
  }
}

TEST_F(AggregateTest, TraceStatsMergeByKey) {
  auto a = withStats("a", R"({"total_events": 4, "uptime_ms": 500, "buffer_used": 1, "buffer_total": 8,
                              "by_severity": {"high": 2}, "event_counts": {"execve": 4}, "extra": true})");
  auto b = withStats("b", R"({"total_events": 6, "uptime_ms": 900, "buffer_used": 2, "buffer_total": 8,
                              "by_severity": {"high": 3, "low": 1}, "by_category": {"process": 6}})");
  auto bad = withStats("c", R"({"total_events": "lots"})");
  auto sum = repo->AggregateTraceStats(ctx, {a, b, bad});
  ASSERT_TRUE(sum);
  // Counters and maps are added key by key, but uptime is the larger of 500 and 900, not their
  // sum. The unknown key "extra" is dropped, and a map present in one document only is carried
  // over. The comparison is on text, so the key order is part of what is checked.
  EXPECT_EQ(*sum,
            R"({"total_events":10,"event_counts":{"execve":4},"by_severity":{"high":5,"low":1},)"
            R"("by_category":{"process":6},"buffer_used":3,"buffer_total":16,"uptime_ms":900})");
  EXPECT_EQ(*repo->AggregateTraceStats(ctx, {}), "{}");
  EXPECT_EQ(*repo->AggregateTraceStats(ctx, {bad}), "{}");
  EXPECT_EQ(*repo->AggregateTraceStats(ctx, {"not-a-uuid"}), "{}") << "a failed read is not reported";

  // minutes 0, or no store: the sum of the stored documents
  EXPECT_EQ(*repo->AggregateTraceStatsSince(ctx, {a, b}, 30), *sum);
  attach();
  EXPECT_EQ(*repo->AggregateTraceStatsSince(ctx, {a, b}, 0), *sum);
  EXPECT_EQ(*repo->AggregateTraceStatsSince(ctx, {}, 30), "{}");
}

TEST_F(AggregateTest, WindowedTraceStatsRunBothReadsAtOnce) {
  auto a = withStats("a", R"({"total_events": 4})");
  attach();
  // The planted total of 3 differs from the 4 in the stored document, so the answer shows which
  // source was used. The categories also add up to 3.
  store->severities = {{{"info", 1}, {"low", 0}, {"medium", 0}, {"high", 2}, {"critical", 0}}, 3};
  store->categories = {{"file", 2}, {"process", 1}};
  auto doc = repo->AggregateTraceStatsSince(ctx, {a}, 15);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(store->overlapped) << "the two reads waited for each other";
  // total_events comes from the severity read, levels with a zero count stay in, and event_counts
  // is empty because neither read supplies it.
  EXPECT_EQ(*doc, R"({"total_events":3,"by_severity":{"critical":0,"high":2,"info":1,"low":0,"medium":0},)"
                  R"("event_counts":{},"by_category":{"file":2,"process":1}})");

  store->severityFails = true;
  auto fallback = repo->AggregateTraceStatsSince(ctx, {a}, 15);
  ASSERT_TRUE(fallback);
  // The 4 is the stored document's total, so the failure is hidden from the caller and the window
  // is no longer applied.
  EXPECT_EQ(nlohmann::json::parse(*fallback)["total_events"], 4) << "a failed severity read falls back";
}

TEST_F(AggregateTest, FirewallWrappers) {
  attach();
  std::vector<std::string> ids = {agent};
  EXPECT_EQ(repo->FirewallDropsSummary(ctx, ids)->size(), 8u);
  EXPECT_EQ(store->lastRange, (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_TRUE(repo->FirewallDropsSummaryByMinutes(ctx, ids, 5));
  int64_t now = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // Five minutes become a start 300 seconds before the current whole second; an end of 0 is passed
  // when none is given, as in the call without a window.
  EXPECT_EQ(store->lastRange, (std::pair<int64_t, int64_t>{now - 300, 0}));
  ASSERT_TRUE(repo->FirewallDropsSummaryRange(ctx, ids, 10, 20));
  EXPECT_EQ(store->lastRange, (std::pair<int64_t, int64_t>{10, 20}));
  EXPECT_TRUE(repo->FirewallDropsSummaryRange(ctx, {}, 10, 20)->empty()) << "no agents: no keys, not eight zeros";
  // The test inserts no drops, so the 9 here and the 5 and 6 below are answers the in-memory store
  // gives by itself; the checks show that they pass through unchanged.
  EXPECT_EQ((*repo->FirewallPeakHours(ctx, ids, 0))[3], 9);
  EXPECT_EQ(*repo->FirewallPeakHours(ctx, {}, 0), PeakHours{});

  // Seven distinct counts, 1 to 7 with total 28, so that two swapped fields would show in the JSON
  // below. The country keys appear there as empty strings because the row supplies none.
  store->topIPs = {{"203.0.113.5", 1, 2, 3, 4, 5, 6, 7, 28}};
  auto top = repo->FirewallTopIPsRange(ctx, ids, 0, 0);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(nlohmann::json(top->front()),
            (nlohmann::json{{"src_ip", "203.0.113.5"}, {"country_code", ""}, {"country_name", ""}, {"blocklist", 1},
                            {"rate_limit", 2}, {"syn_flood", 3}, {"geo_block", 4}, {"port_scan", 5},
                            {"port_policy", 6}, {"other", 7}, {"total", 28}}));
  EXPECT_EQ(*repo->FirewallUniqueIPCount(ctx, ids, 0), 5);
  EXPECT_EQ(*repo->CountFirewallDropsSince(ctx, ids, 1), 6);
  EXPECT_EQ(repo->AdjustedSeverityStats(ctx, agent, 0)->Total, 0);
}

// Lists of agents that are empty are answered without a statement: the pool below refuses all.
TEST_F(AggregateTest, EmptyAgentListsNeedNoStatement) {
  // Closing the pool makes a statement fail, and the call with one agent confirms that first. A
  // success for an empty list therefore means the pool was not needed.
  auto closed = Pool::Open(ctx, PoolOptions{db_->DSN(), 1});
  ASSERT_TRUE(closed);
  (*closed)->Close();
  EBPFRepo r(*closed);
  ASSERT_FALSE(r.BatchLatestStatus(ctx, {agent})) << "the pool is closed";
  // Both batch reads go through one loop by member pointer, which requires them to keep the same
  // signature.
  for (auto batch : {&EBPFRepo::BatchLatestStatus, &EBPFRepo::BatchLatestTraceStats}) {
    auto got = (r.*batch)(ctx, {});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
  }
  EXPECT_FALSE(*r.AggregateMetrics(ctx, {}));
  EXPECT_EQ(*r.AggregateTraceStats(ctx, {}), "{}");
  EXPECT_EQ(*r.AggregateTraceStatsSince(ctx, {}, 5), "{}");
}

TEST(EBPFJsonTest, AnswersLeaveOutWhatIsEmpty) {
  EBPFAgent a;
  a.ID = "i";
  a.UserID = "u";
  a.Name = "n";
  a.CreatedAt = TimePoint(std::chrono::seconds(1'700'000'000));
  // Empty optional fields are missing altogether. The dump can be compared as text because
  // nlohmann's default object type sorts its keys.
  EXPECT_EQ(nlohmann::json(a).dump(), R"({"created_at":"2023-11-14T22:13:20Z","id":"i","name":"n","user_id":"u"})");

  AgentWithHostInfo h;
  h.ID = "i";
  h.Name = "n";
  h.CreatedAt = a.CreatedAt;
  h.HostInfo = R"({"k": 1})";
  // A port that was set to 0 is still written: being set decides, not the value. Likewise the
  // empty kind and the false is_online stay in, and host_info is embedded as an object, not as a
  // quoted string.
  h.ProxyListenPort = 0;
  auto j = nlohmann::json(h);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"i","name":"n","kind":"","is_online":false,
      "created_at":"2023-11-14T22:13:20Z","host_info":{"k":1},"proxy_listen_port":0})"));

  EBPFEventRow e;
  e.EventTime = a.CreatedAt;
  j = nlohmann::json(e);
  EXPECT_FALSE(j.contains("tcp_flags"));
  EXPECT_FALSE(j.contains("rule_id"));
  EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20Z");
}

TEST(EBPFJsonTest, MetricsDecode) {
  struct Case {
    const char* doc;
    bool ok;
  };
  // Null values, unknown keys and a bare null document are accepted. A fraction in a counter, a
  // number past the signed 64-bit range (2^64 - 1), an unparsable time, a non-object and cut-off
  // text are refused.
  for (const auto& c : std::vector<Case>{
           {R"({"rx_packets": 1, "drop_rate_pct": 1.5, "timestamp": "2026-12-16T12:00:00+01:00"})", true},
           {R"({"rx_packets": null, "unknown": [1]})", true},
           {"null", true},
           {R"({"rx_packets": 1.5})", false},
           {R"({"bps": 18446744073709551615})", false},
           {R"({"timestamp": "yesterday"})", false},
           {R"([1, 2])", false},
           {"{", false},
       }) {
    EXPECT_EQ(DecodeMetrics(c.doc).has_value(), c.ok) << c.doc;
  }
  auto m = DecodeMetrics(R"({"rx_packets": 1, "timestamp": "2026-12-16T12:00:00+01:00"})");
  // The offset is applied: 12:00 at +01:00 is 11:00 UTC.
  EXPECT_EQ(m->RecordedAt, at("2026-12-16T11:00:00Z"));
  EBPFMetricsRow back;
  back.BPS = 9;
  back.RecordedAt = m->RecordedAt;
  // Encoding and decoding have to agree, since the column is written by one and read back by the
  // other.
  auto round = DecodeMetrics(nlohmann::json(back).dump());
  ASSERT_TRUE(round);
  EXPECT_EQ(round->BPS, 9);
  EXPECT_EQ(round->RecordedAt, back.RecordedAt);
}

}  // namespace
}  // namespace quarn::repository::testing
