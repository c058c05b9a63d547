/*
 * Runs the host event store against a live PostgreSQL database and tests its two in-memory
 * firewall helpers on their own. Events handed to a store are queued and copied into tables by its
 * writer, or gathered and written as one rollup row per agent at a sweep, so the tests insert
 * through the store and then poll the tables until the expected text appears. Two rollup tests
 * give the store a manual clock, which makes the stored time predictable. The last test goes the
 * other way, seeding rollup rows with SQL and checking what the store's queries make of them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "repository/host_event_store_pg.h"
#include "repository/pg_text.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test its own stores on the shared pool. Stores must come from newStore, because only
// those are closed in TearDown, including when a failed ASSERT leaves the test early.
class HostEventStoreTest : public RepoTest {
 protected:
  // The id is a fresh random UUID, so a test that filters on agent_id sees only its own rows,
  // whatever other tests left in the same tables.
  std::string newAgentID() { return SQL("SELECT gen_random_uuid()"); }

  // Polls the database until the query answers want, or gives up after a generous while.
  std::string waitFor(const std::string& sql, const std::string& want) {
    std::string got;
    // 300 rounds of 50 ms give about 15 seconds, plus the time of the queries. On giving up, the
    // last answer is returned, so the caller's comparison fails and prints what the table really
    // held.
    for (int i = 0; i < 300; ++i) {
      got = SQL(sql);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  // The fixture keeps a second reference, so the store outlives the test body's local pointer and
  // can still be closed afterwards.
  std::shared_ptr<PostgresHostEventStore> newStore(HostEventStoreOptions o) {
    auto s = NewHostEventStore(pool, std::move(o));
    stores_.push_back(s);
    return s;
  }

  // A test may already have closed its store, as the hung-table test does, so Close has to accept
  // a second call.
  void TearDown() override {
    for (auto& s : stores_) s->Close();  // before the suite's pool closes
  }

 private:
  std::vector<std::shared_ptr<PostgresHostEventStore>> stores_;
};

// The defaults let a test name only the field it cares about. The event time is fixed so that
// stored rows can be compared as literal text.
TraceEventRow secEvent(const std::string& comm, const std::string& severityName = "high",
                       const std::string& category = "process") {
  TraceEventRow r;
  r.Comm = comm;
  r.SeverityName = severityName;
  r.Category = category;
  r.EventTime = *ParseTimestamp("2026-12-17T10:00:00Z");
  return r;
}

// Ts defaults to one constant, since only the ring test depends on event times. The rollup test
// relies on the store's clock instead.
fwEventInMem fwEvent(const std::string& src, const std::string& action, const std::string& reason, int64_t ts = 100) {
  fwEventInMem e;
  e.Ts = ts;
  e.SrcIP = src;
  e.Action = action;
  e.Reason = reason;
  return e;
}

// The sampling count belongs to an agent and carries over from one insert call to the next; it
// does not restart with each vector.
TEST_F(HostEventStoreTest, EveryFifthSecurityEventOfAnAgentIsStoredAcrossCalls) {
  auto store = newStore({});
  std::string a = newAgentID(), b = newAgentID();
  // three calls of three: only the fifth event, the second of the second call
  for (int call = 0; call < 3; ++call) {
    std::vector<TraceEventRow> rows;
    for (int i = 0; i < 3; ++i) rows.push_back(secEvent(std::to_string(call * 3 + i)));
    store->InsertSecurityEvents(a, rows);
  }
  // Agent a has sent nine events by now. If the count were shared between agents, b0 would be the
  // tenth and would be stored, so this insert proves that the counts are separate.
  store->InsertSecurityEvents(b, {secEvent("b0"), secEvent("b1"), secEvent("b2"), secEvent("b3")});
  EXPECT_EQ(waitFor("SELECT string_agg(comm, ',') FROM host_security_events WHERE agent_id = '" + a + "'", "4"), "4");
  // This is agent a's tenth event, the next multiple of five after the one named 4.
  store->InsertSecurityEvents(a, {secEvent("9")});
  EXPECT_EQ(waitFor("SELECT string_agg(comm, ',' ORDER BY comm) FROM host_security_events WHERE agent_id = '" + a +
                        "'",
                    "4,9"),
            "4,9");
  EXPECT_EQ(Psql("SELECT count(*) FROM host_security_events WHERE agent_id = '" + b + "'"), "0")
      << "an agent's first four events are never stored";
}

TEST_F(HostEventStoreTest, SecurityRowsKeepEveryColumn) {
  auto store = newStore({});
  std::string a = newAgentID();
  TraceEventRow r = secEvent("", "critical", "security");
  // The explicit length keeps the embedded NUL, where a plain literal would end at "ba".
  // PostgreSQL text cannot hold a NUL byte, and the row is expected to arrive as "bash", with the
  // byte dropped and the rest kept.
  r.Comm = std::string("ba\0sh", 5);
  r.PID = 10;
  r.TID = 11;
  r.PPID = 1;
  // The largest unsigned 32-bit value does not fit a signed 32-bit integer, so this fails if the
  // id is narrowed on its way to the column. The flags value below, 1 shifted by 40, does the same
  // for 64-bit fields.
  r.UID = 4294967295;
  r.GID = 7;
  r.EventType = 3;
  r.EventName = "execve";
  r.Severity = 4;
  r.Filename = std::string("/bin/sh\0", 8);
  r.Args = "-c id";
  r.Flags = 1LL << 40;
  r.RetVal = -13;
  r.Detail = 9;
  r.Port = 4444;
  r.AddrFamily = 2;
  r.Addr = "10.0.0.1";
  // Tab and backslash have a meaning in COPY's text format, and quotes in SQL and CSV, so this
  // string shows that the value reaches the table unchanged.
  r.Description = "it's \"quoted\"\ttab\\";
  r.Action = 2;
  r.ActionName = "kill";
  r.PolicyID = 5;
  r.ParentComm = "sshd";
  r.GrandparentComm = "systemd";
  r.ContainerID = "c1";
  r.ContainerImage = "img";
  r.ContainerName = "web";
  r.IsContainer = true;
  r.IsPrivileged = true;
  r.K8sPod = "pod";
  r.K8sNamespace = "ns";
  // Four fillers put the row under test in fifth place, the first one that sampling stores for a
  // new agent.
  std::vector<TraceEventRow> rows(4, secEvent("skip"));
  rows.push_back(r);
  store->InsertSecurityEvents(a, rows);
  std::string where = " FROM host_security_events WHERE agent_id = '" + a + "'";
  ASSERT_EQ(waitFor("SELECT count(*)" + where, "1"), "1");
  // Converting to UTC makes the printed time independent of the session's time zone. The expected
  // text is psql's unaligned form, with a bar between columns and t or f for booleans.
  EXPECT_EQ(Psql("SELECT event_time AT TIME ZONE 'UTC', pid, tid, ppid, uid, gid, event_type, event_name, category, "
                 "severity, severity_name, comm, filename, args, flags, ret_val, detail, port, addr_family, addr, "
                 "description, action, action_name, policy_id, parent_comm, grandparent_comm, container_id, "
                 "container_image, container_name, is_container, is_privileged, k8s_pod, k8s_namespace" +
                 where),
            "2026-12-17 10:00:00|10|11|1|4294967295|7|3|execve|security|4|critical|bash|/bin/sh|-c id|"
            "1099511627776|-13|9|4444|2|10.0.0.1|it's \"quoted\"\ttab\\|2|kill|5|sshd|systemd|c1|img|web|t|t|pod|ns");
}

TEST_F(HostEventStoreTest, AFullBatchIsCopiedAtOnceAndTheRestAtTheNextTick) {
  HostEventStoreOptions o;
  o.FlushInterval = 2s;  // far longer than the intake below takes
  auto store = newStore(o);
  std::string a = newAgentID();
  std::vector<TraceEventRow> rows;
  // 1005 events leave 201 after sampling: one full batch of 200 and a single row that has to wait
  // for the flush interval.
  for (int i = 0; i < 201 * 5; ++i) rows.push_back(secEvent(std::to_string(i)));
  store->InsertSecurityEvents(a, rows);
  // rows of one COPY share its transaction id
  std::string batches = "SELECT string_agg(n::text, ',' ORDER BY n DESC) FROM (SELECT count(*) AS n FROM "
                        "host_security_events WHERE agent_id = '" + a + "' GROUP BY xmin::text) b";
  // This is a passing state that the poll has to catch: one group of 200 exists only until the
  // tick adds the last row. Shortening the flush interval could make the poll miss it.
  EXPECT_EQ(waitFor(batches, "200"), "200") << "the full batch is written before the tick";
  EXPECT_EQ(waitFor(batches, "200,1"), "200,1");
}

TEST_F(HostEventStoreTest, EnforcementRowsGetTheirDefaults) {
  // The second of slack keeps the later "greater than" check true even if the written time is
  // slightly rounded.
  TimePoint before = std::chrono::system_clock::now() - 1s;
  auto store = newStore({});
  std::string a = newAgentID();
  // Only the policy fields are set, so the remaining columns show what is written for an empty
  // value: mode becomes userspace, event data the JSON value null, and tags an empty array.
  EnforcementLogRow bare;
  bare.PolicyID = 1;
  bare.PolicyName = "bare";
  EnforcementLogRow full;
  full.PolicyID = 2;
  full.PolicyName = "full";
  full.Action = "kill";
  full.Success = true;
  full.Mode = "kernel";
  full.FailureReason = "none";
  full.EventData = R"({"comm":"nc"})";
  full.EventTime = *ParseTimestamp("2026-12-17T09:00:00Z");
  full.MITRETechniqueID = "T1059";
  full.MITRETechniqueName = "Command";
  full.MITRETactic = "execution";
  full.Severity = "high";
  full.Tags = R"(["a","b"])";
  store->InsertEnforcementEntries(a, {bare, full});
  std::string where = " FROM host_enforcement_events WHERE agent_id = '" + a + "'";
  ASSERT_EQ(waitFor("SELECT count(*)" + where, "2"), "2");
  EXPECT_EQ(Psql("SELECT policy_id, policy_name, action, success, mode, failure_reason, event_data, "
                 "mitre_technique_id, mitre_technique_name, mitre_tactic, severity, tags" +
                 where + " ORDER BY policy_id"),
            "1|bare||f|userspace||null|||||[]\n"
            "2|full|kill|t|kernel|none|{\"comm\": \"nc\"}|T1059|Command|execution|high|[\"a\", \"b\"]");
  EXPECT_EQ(Psql("SELECT event_time > '" + TimestampParam(before) + "', recorded_at IS NOT NULL" + where +
                 " ORDER BY policy_id"),
            "t|t\nf|t")
      << "a zero event time becomes the time of the write";
}

TEST_F(HostEventStoreTest, AHungTableFillsTheQueueAndIntakeGoesOn) {
  HostEventStoreOptions o;
  o.FlushInterval = 1s;
  auto store = newStore(o);
  std::string a = newAgentID();
  // psql holds the table locked for a few seconds (less than the COPY's time-out)
  auto locker = std::async(std::launch::async, [&] {
    return db_->TryPsql("BEGIN; LOCK TABLE host_enforcement_events IN ACCESS EXCLUSIVE MODE; "
                        "SELECT pg_sleep(4); COMMIT;");
  });
  // Inserting before the lock is granted would let the COPY through, so the test first waits until
  // the lock shows as held.
  ASSERT_EQ(waitFor("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = "
                    "'host_enforcement_events' AND l.mode = 'AccessExclusiveLock' AND l.granted",
                    "1"),
            "1");
  EnforcementLogRow r;
  r.PolicyName = "p";
  store->InsertEnforcementEntries(a, std::vector<EnforcementLogRow>(100, r));  // a full batch: its COPY waits
  std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY%host_enforcement_events%' "
                        "AND wait_event_type = 'Lock'";
  // The first batch must have left the queue and be stuck in its COPY before more rows arrive.
  // Otherwise those 100 rows would still take up queue space and the final count would differ.
  ASSERT_EQ(waitFor(waiting, "1"), "1");
  // With the writer stuck, the queue takes 4096 of these 5000 rows and 904 are dropped. Together
  // with the 100 rows in the waiting COPY that makes 4196.
  store->InsertEnforcementEntries(a, std::vector<EnforcementLogRow>(5000, r));
  EXPECT_EQ(SQL(waiting), "1") << "the intake returned while the writer still waits";
  // Waiting for psql to finish releases the table lock; until then a count on the table would
  // block as well.
  EXPECT_EQ(locker.get().status, 0);
  EXPECT_EQ(waitFor("SELECT count(*) FROM host_enforcement_events WHERE agent_id = '" + a + "'", "4196"), "4196")
      << "the waiting batch and a full queue are written, the rest dropped";
  store->Close();
  // Closing neither loses written rows nor adds any of the dropped ones.
  EXPECT_EQ(SQL("SELECT count(*) FROM host_enforcement_events WHERE agent_id = '" + a + "'"), "4196");
}

TEST(FirewallWindowTest, ReasonsSelectOneCounterWhateverTheAction) {
  struct Case {
    std::string action, reason;
    // A pointer to member lets each table row name the one counter that its reason must raise.
    int64_t fwIPAccEntry::*counter;
    bool drop;
  };
  // The action is matched without regard to case, and whatever is not a drop counts as allowed,
  // even an empty action. Reasons are case-sensitive: "Blocklist" lands in other.
  const std::vector<Case> cases = {
      {"drop", "blocklist", &fwIPAccEntry::blocklist, true},
      {"allow", "blocklist", &fwIPAccEntry::blocklist, false},
      {"DROP", "rate_limit", &fwIPAccEntry::rateLimit, true},
      {"drop", "ratelimit_pps", &fwIPAccEntry::rateLimit, true},
      {"drop", "ratelimit_bps", &fwIPAccEntry::rateLimit, true},
      {"drop", "rate_limit_pps", &fwIPAccEntry::rateLimit, true},
      {"drop", "rate_limit_bps", &fwIPAccEntry::rateLimit, true},
      {"drop", "synflood", &fwIPAccEntry::synFlood, true},
      {"drop", "syn_flood", &fwIPAccEntry::synFlood, true},
      {"drop", "geoblock", &fwIPAccEntry::geoBlock, true},
      {"drop", "geo_block", &fwIPAccEntry::geoBlock, true},
      {"drop", "port_scan", &fwIPAccEntry::portScan, true},
      {"drop", "port_policy", &fwIPAccEntry::portPolicy, true},
      {"drop", "egress_ip", &fwIPAccEntry::egress, true},
      {"drop", "egress_block", &fwIPAccEntry::egress, true},
      {"Drop", "allowlist", &fwIPAccEntry::other, false},
      {"log", "Blocklist", &fwIPAccEntry::other, false},
      {"ratelimit", "", &fwIPAccEntry::other, false},
      {"", "conntrack", &fwIPAccEntry::other, false},
  };
  for (const auto& c : cases) {
    fwWindowAcc acc;
    acc.addEvent(fwEvent("10.0.0.1", c.action, c.reason));
    acc.addEvent(fwEvent("", c.action, c.reason));  // counted as drop or allow only
    SCOPED_TRACE(c.action + "/" + c.reason);
    EXPECT_EQ(acc.dropCount, c.drop ? 2 : 0);
    EXPECT_EQ(acc.allowCount, c.drop ? 0 : 2);
    ASSERT_EQ(acc.srcIPs.size(), 1u);
    const auto& e = acc.srcIPs.at("10.0.0.1");
    EXPECT_EQ(e.*c.counter, 1);
    // A total of one proves that no second counter was raised along with the expected one.
    EXPECT_EQ(e.total(), 1);
  }
}

TEST(FirewallRingTest, KeepsTheNewestThousandAndWalksPastOlderEvents) {
  fwRingBuffer ring;
  std::vector<fwEventInMem> batch;
  for (int i = 1; i <= 1001; ++i) batch.push_back(fwEvent("10.0.0." + std::to_string(i % 250), "drop", "", i));
  // A single batch larger than the ring has to evict its own first event, leaving times 2 to 1001.
  ring.add(batch);
  auto all = ring.since(0, 0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().Ts, 1001);
  EXPECT_EQ(all.back().Ts, 2) << "the 1,001st event evicted the oldest";
  // The ring orders by arrival, not by time, so the event with time 5 sits between 1001 and 2000.
  // A walk that stopped at the first event that is too old would miss 1001 for since 1000.
  ring.add({fwEvent("a", "drop", "", 5), fwEvent("b", "drop", "", 2000)});
  struct Case {
    int64_t since, limit;
    std::vector<int64_t> want;
  };
  // The bound is exclusive, as since 2000 returns nothing, and a limit of 0 means no limit. With
  // since 4 and limit 3 the walk yields 2000, 5 and 1001, newest arrival first.
  for (const auto& c : std::vector<Case>{{1000, 0, {2000, 1001}}, {4, 3, {2000, 5, 1001}}, {2000, 0, {}}}) {
    std::vector<int64_t> got;
    for (const auto& e : ring.since(c.since, c.limit)) got.push_back(e.Ts);
    EXPECT_EQ(got, c.want) << "since " << c.since;
  }
}

// The process runs in Tokyo time here, so any use of local time would give peak hour 5 instead of
// 20.
TEST_F(HostEventStoreTest, FirewallRollupRowInUTC) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  ManualClock clock(*ParseTimestamp("2026-12-17T20:30:00Z"));  // 05:30 the next day in Tokyo
  HostEventStoreOptions o;
  o.Now = clock.AsClock();
  o.SweepInterval = 1s;
  auto store = newStore(o);
  std::string a = newAgentID(), quiet = newAgentID();
  std::vector<fwEventInMem> events;
  // 25 addresses: address i has i+1 events, so the top 20 are 5..24
  for (int i = 0; i < 25; ++i) {
    for (int n = 0; n <= i; ++n) events.push_back(fwEvent("192.0.2." + std::to_string(i), "drop", "port_scan"));
  }
  // Address 24 now has 25 port scans, one egress and one other event, 27 in total, which keeps it
  // at the head of the top list.
  events.push_back(fwEvent("192.0.2.24", "allow", "egress_ip"));
  events.push_back(fwEvent("192.0.2.24", "allow", "allowlist"));
  // An event without a source raises the allow count to 3 but no reason counter, so r_blocklist
  // stays 0, and it does not count as an address.
  events.push_back(fwEvent("", "allow", "blocklist"));
  store->InsertFirewallEvents(a, events);
  store->InsertFirewallEvents(quiet, {});
  std::string where = " FROM host_fw_features WHERE agent_id = '" + a + "'";
  ASSERT_EQ(waitFor("SELECT count(*)" + where, "1"), "1");
  // The 325 drops are the sum of 1 to 25. The events carry Ts 100, so hour 20 can only come from
  // the store's clock.
  EXPECT_EQ(Psql("SELECT ts AT TIME ZONE 'UTC', drop_count, allow_count, unique_src, peak_hour, r_blocklist, "
                 "r_syn_flood, r_rate_limit, r_geo_block, r_port_scan, r_port_policy, r_egress, r_other" +
                 where),
            "2026-12-17 20:30:00|325|3|25|20|0|0|0|0|325|0|1|1");
  // ordered_json keeps the keys in the order they were read, so an entry can be compared as one
  // string.
  auto top = nlohmann::ordered_json::parse(Psql("SELECT top_src_ips" + where));
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0].dump(), R"({"ip":"192.0.2.24","blocklist":0,"rate_limit":0,"syn_flood":0,"geo_block":0,)"
                           R"("port_scan":25,"port_policy":0,"egress":1,"other":1,"total":27})");
  // Address 5, with 6 events, is the last of the twenty; addresses 0 to 4 are cut off.
  EXPECT_EQ(top[19]["ip"], "192.0.2.5");
  // a later sweep without events writes nothing
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Psql("SELECT count(*)" + where), "1");
  EXPECT_EQ(Psql("SELECT count(*) FROM host_fw_features WHERE agent_id = '" + quiet + "'"), "0");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(HostEventStoreTest, SecurityRollupRow) {
  ManualClock clock(*ParseTimestamp("2026-12-17T03:00:00Z"));
  HostEventStoreOptions o;
  o.Now = clock.AsClock();
  o.SweepInterval = 1s;
  auto store = newStore(o);
  std::string a = newAgentID();
  // The rollup counts all eight events, although sampling stores only the fifth as a row.
  // "unknown", "HIGH" and the empty severity raise the total alone, so the severities add up to 5.
  // Categories are kept as spelled, with "Process" apart from "process", and the empty one is left
  // out.
  store->InsertSecurityEvents(a, {secEvent("1", "info", "network"), secEvent("2", "low", "file"),
                                  secEvent("3", "medium", "process"), secEvent("4", "high", "process"),
                                  secEvent("5", "critical", "Process"), secEvent("6", "unknown", ""),
                                  secEvent("7", "HIGH", "file"), secEvent("8", "", "a_b")});
  std::string where = " FROM host_sec_features WHERE agent_id = '" + a + "'";
  ASSERT_EQ(waitFor("SELECT count(*)" + where, "1"), "1");
  EXPECT_EQ(Psql("SELECT ts AT TIME ZONE 'UTC', total_events, sev_info, sev_low, sev_medium, sev_high, sev_critical, "
                 "cat_counts" +
                 where),
            R"(2026-12-17 03:00:00|8|1|1|1|1|1|{"Process":1,"a_b":1,"file":2,"network":1,"process":2})");
}

TEST_F(HostEventStoreTest, LatestMetricsAreTheRecordItself) {
  auto store = newStore({});
  EXPECT_EQ(store->GetLatestMetrics("a"), nullptr);
  auto m = std::make_shared<const EBPFMetricsRow>();
  store->SetLatestMetrics("a", m);
  // Compares pointers, not contents: the store hands back the same shared record. An agent without
  // metrics gives null.
  EXPECT_EQ(store->GetLatestMetrics("a"), m);
  EXPECT_EQ(store->GetLatestMetrics("b"), nullptr);
}

}  // namespace
}  // namespace quarn::repository::testing

namespace quarn::repository::testing {
namespace {

// Rollup rows written by hand, the store's answers checked against them.
TEST_F(HostEventStoreTest, RollupQueriesOverSeededRows) {
  auto store = newStore({});
  std::string a = newAgentID(), b = newAgentID();
  // Inserts one rollup row directly, naming only the columns that the queries below depend on;
  // unique_src is always 2.
  auto fw = [&](const std::string& agent, int64_t ts, int64_t drops, int hour, int64_t blocklist, int64_t egress,
                const std::string& top) {
    SQL("INSERT INTO host_fw_features (agent_id, ts, drop_count, unique_src, peak_hour, r_blocklist, r_egress, "
        "top_src_ips) VALUES ('" + agent + "', to_timestamp(" + std::to_string(ts) + "), " + std::to_string(drops) +
        ", 2, " + std::to_string(hour) + ", " + std::to_string(blocklist) + ", " + std::to_string(egress) + ", '" +
        top + "')");
  };
  fw(a, 1000, 5, 3, 5, 0, R"([{"ip":"192.0.2.1","blocklist":5,"egress":0,"other":0,"total":5}])");
  fw(a, 2000, 7, 3, 1, 6, R"([{"ip":"192.0.2.1","blocklist":1,"egress":6,"other":1,"total":8}])");
  fw(b, 3000, 11, 23, 0, 0, R"([{"ip":"192.0.2.7","port_scan":11,"total":11},{"ip":"","total":99}])");
  // Hour 30 and a JSON null in place of the address list are there to be skipped without spoiling
  // the other rows.
  fw(b, 3000, 1, 30, 0, 0, "null");
  struct Case {
    std::vector<std::string> agents;
    int64_t since, until;
    int64_t blocklist, egress;
  };
  // An until of 0 leaves the range open at the top. An empty agent list matches nobody, yet the
  // answer still holds all eight reasons, each at zero.
  for (const auto& c : std::vector<Case>{{{a, b}, 0, 0, 6, 6},
                                         {{a}, 1000, 0, 1, 6},   // since is exclusive
                                         {{a}, 0, 1000, 5, 0},   // until inclusive
                                         {{}, 0, 0, 0, 0}}) {
    auto d = store->QueryFWFeatureDropsSummaryRange(ctx, c.agents, c.since, c.until);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 8u);
    EXPECT_EQ(d->at("blocklist"), c.blocklist) << c.since << "/" << c.until;
    EXPECT_EQ(d->at("egress"), c.egress) << c.since << "/" << c.until;
  }
  auto top = store->QueryFWFeatureTopIPsRange(ctx, {a, b}, 0, 0);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].SrcIP, "192.0.2.1");
  // Entries for one address are added up across rows, 5 and 8 here. Other is 7: the 1 stored as
  // other plus 6 egress. The entry with an empty address is dropped despite its total of 99.
  EXPECT_EQ((*top)[0].Total, 13);
  EXPECT_EQ((*top)[0].Other, 7) << "egress is counted under other";
  EXPECT_EQ((*top)[1].PortScan, 11);
  EXPECT_EQ(store->QueryFWFeatureTopIPsRange(ctx, {a, b}, 0, 1)->size(), 1u);
  EXPECT_TRUE(store->QueryFWFeatureTopIPsRange(ctx, {}, 0, 0)->empty());
  // Sums unique_src over the rows after time 1000, three rows of 2, so an address present in
  // several rows counts each time.
  EXPECT_EQ(*store->QueryFWFeatureUniqueIPCount(ctx, {a, b}, 1000), 6);
  auto hours = store->QueryFWFeaturePeakHours(ctx, {a, b}, 0);
  ASSERT_TRUE(hours);
  // Each row adds its drop count to its peak hour: 5 and 7 make 12 for hour 3.
  EXPECT_EQ((*hours)[3], 12);
  EXPECT_EQ((*hours)[23], 11) << "an hour outside 0..23 is ignored";
  EXPECT_EQ(*store->QueryFWFeatureUniqueIPCount(ctx, {"not-a-uuid"}, 0), 0) << "a failed read gives zero";
}

}  // namespace
}  // namespace quarn::repository::testing
