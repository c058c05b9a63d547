// The decision log's days on a database of the test's own: made ahead (rows the default partition
// held for a day moved into it), dropped whole past the retention by the server's loop, and the
// window reads of the analytics still touching only the days they need.
#include "repository/decision_partitions.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/log_lines.h"
#include "repository/repo_fixture.h"
#include "repository/pg_text.h"

namespace quarn::repository::testing {
namespace {

using namespace std::chrono_literals;

class DecisionPartitionsTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Fresh("partitions");
    if (IsSkipped() || HasFatalFailure()) return;
    auto user = NewUser();
    project = NewProject(user);
    agent = SQL("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
                "', 'w', 'waf') RETURNING id");
  }

  static TimePoint day(int fromToday) {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(fromToday);
  }
  static std::string name(TimePoint d) {
    auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(d)};
    char buf[32];
    std::snprintf(buf, sizeof buf, "waf_decisions_p%04d%02u%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    return buf;
  }

  // A decision recorded at the instant; returns the partition that holds it.
  std::string record(TimePoint at, const std::string& uri) {
    return SQL("INSERT INTO waf_decisions (agent_id, action, uri, event_time, recorded_at) VALUES ('" + agent +
               "', 'block', '" + uri + "', now(), '" + TimestampParam(at) + "') RETURNING tableoid::regclass");
  }

  std::vector<DecisionPartition> partitions() {
    auto p = ListDecisionPartitions(*pool, ctx);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::vector<DecisionPartition>{};
  }

  std::string project, agent;
};

TEST_F(DecisionPartitionsTest, DaysAreMadeAheadAndTakeOverTheRowsTheDefaultPartitionHeld) {
  // ten days on, none of those days has its partition yet: rows go to the default one
  TimePoint later = day(10) + 9h;
  EXPECT_EQ(record(day(11) + 12h, "/early"), "waf_decisions_default");
  EXPECT_EQ(record(day(20), "/far"), "waf_decisions_default");

  auto pass = MaintainDecisionPartitions(*pool, ctx, std::chrono::days(365), later);
  EXPECT_TRUE(pass.Failures.empty()) << pass.Failures.front().message;
  EXPECT_EQ(pass.Created, (std::vector<std::string>{name(day(10)), name(day(11)), name(day(12))}));
  EXPECT_EQ(pass.Moved, 1);
  EXPECT_TRUE(pass.Dropped.empty());
  EXPECT_EQ(SQL("SELECT tableoid::regclass FROM waf_decisions WHERE uri = '/early'"), name(day(11)));
  EXPECT_EQ(SQL("SELECT tableoid::regclass FROM waf_decisions WHERE uri = '/far'"), "waf_decisions_default");
  EXPECT_EQ(record(day(12) + 1h, "/ahead"), name(day(12)));
  for (const auto& p : partitions()) {
    if (p.Name != name(day(11))) continue;
    ASSERT_TRUE(p.From && p.To);
    EXPECT_EQ(*p.From, day(11));
    EXPECT_EQ(*p.To, day(12));
  }

  // a second pass at the same time has nothing to do
  auto again = MaintainDecisionPartitions(*pool, ctx, std::chrono::days(365), later);
  EXPECT_TRUE(again.Failures.empty());
  EXPECT_TRUE(again.Created.empty());
  EXPECT_EQ(again.Moved, 0);
  EXPECT_EQ(SQL("SELECT count(*) FROM waf_decisions"), "3");
}

TEST_F(DecisionPartitionsTest, TheServersLoopDropsTheDaysPastTheRetentionWhole) {
  // days of last week, as a server running then made them
  auto past = MaintainDecisionPartitions(*pool, ctx, std::chrono::days(30), day(-6) + 1h);
  ASSERT_TRUE(past.Failures.empty()) << past.Failures.front().message;
  EXPECT_EQ(record(day(-6) + 2h, "/six-days"), name(day(-6)));
  EXPECT_EQ(record(day(-5) + 23h, "/five-days"), name(day(-5)));
  EXPECT_EQ(record(day(-4), "/four-days"), name(day(-4)));
  EXPECT_EQ(record(day(-40), "/forty-days"), "waf_decisions_default");
  auto now = std::chrono::system_clock::now();
  record(now - 20h, "/within");
  record(now, "/now");

  int ticks = 0;
  {
    quarn::testing::LogLines logs;
    RunDecisionRetention(ctx, *pool, std::chrono::days(1), [&](const domain::Context&) { return ++ticks < 2; });
    EXPECT_EQ(logs.Count("[decision_log] partition " + name(day(-6)) + " dropped (retention 1d)"), 1u);
    EXPECT_EQ(logs.Count("[decision_log] partition " + name(day(-4)) + " dropped"), 1u);
    EXPECT_EQ(logs.Count("[decision_log] 1 decisions past the retention deleted from the default partition"), 1u);
    EXPECT_EQ(logs.Count("failed"), 0u);
  }
  EXPECT_EQ(ticks, 2);  // a pass at once, then one per tick

  // every day that ended a day ago or earlier is gone, with its rows; the rest are kept
  auto cutoff = std::chrono::system_clock::now() - std::chrono::days(1);
  for (const auto& p : partitions()) {
    if (p.To) {
      EXPECT_GT(*p.To, cutoff) << p.Name;
    }
  }
  EXPECT_EQ(SQL("SELECT string_agg(uri, ',' ORDER BY recorded_at) FROM waf_decisions"), "/within,/now");
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_class WHERE relname IN ('" + name(day(-6)) + "', '" + name(day(-5)) + "', '" +
                name(day(-4)) + "')"),
            "0");
}

TEST_F(DecisionPartitionsTest, WindowReadsTouchOnlyTheDaysTheyNeed) {
  auto past = MaintainDecisionPartitions(*pool, ctx, std::chrono::days(30), day(-6) + 1h);
  ASSERT_TRUE(past.Failures.empty());
  ASSERT_TRUE(MaintainDecisionPartitions(*pool, ctx, std::chrono::days(30), std::chrono::system_clock::now())
                  .Failures.empty());
  record(day(-6) + 1h, "/old");
  record(day(-5) + 1h, "/old");
  record(std::chrono::system_clock::now() - 1min, "/new");
  // the analytics' window, as WAFRepo writes it: pruned when the statement starts
  auto plan = SQL(
      "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) SELECT count(*) FROM waf_decisions d JOIN agents a ON "
      "a.id = d.agent_id WHERE a.project_id = '" +
      project + "'::uuid AND d.recorded_at > now() - make_interval(mins => 60::int)");
  EXPECT_NE(plan.find("Subplans Removed"), std::string::npos) << plan;
  EXPECT_NE(plan.find(name(day(0))), std::string::npos) << plan;
  EXPECT_EQ(plan.find(name(day(-6))), std::string::npos) << plan;
  EXPECT_EQ(plan.find(name(day(-5))), std::string::npos) << plan;
}

TEST_F(DecisionPartitionsTest, ATableThatIsNotPartitionedIsReportedNotTouched) {
  SQL("ALTER TABLE waf_decisions RENAME TO waf_decisions_moved");
  SQL("CREATE TABLE waf_decisions (recorded_at timestamptz)");
  auto pass = MaintainDecisionPartitions(*pool, ctx, std::chrono::days(1), std::chrono::system_clock::now());
  ASSERT_EQ(pass.Failures.size(), 1u);
  EXPECT_NE(pass.Failures[0].message.find("not partitioned"), std::string::npos) << pass.Failures[0].message;
  EXPECT_TRUE(pass.Created.empty() && pass.Dropped.empty());
}

}  // namespace
}  // namespace quarn::repository::testing
