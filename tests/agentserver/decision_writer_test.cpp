// The decision log's writer on the test cluster: batches by count and by time in the order the
// rows came (per agent, with lanes writing at once), rows the database refuses dropped one by one with the rest kept, producers held back
// while the database cannot take the queue, and what is left at a stop counted and logged.
#include "agentserver/decision_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "support/log_lines.h"
#include "repository/repo_fixture.h"
#include "repository/waf_repo.h"

namespace quarn::agentserver {
namespace {

using namespace std::chrono_literals;
using quarn::testing::LogLines;
using quarn::testing::WaitUntil;


// Works the writer without a server: row() encodes a decision, Offer queues it, and stored() reads
// back what reached the table. Each test builds its own writer with the limits it needs, over the
// repository's real insert.
class DecisionWriterTest : public repository::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    waf = std::make_shared<repository::WAFRepo>(pool);
    auto user = NewUser();
    project = NewProject(user);
    agent = newAgent(user);
    userID = user;
  }

  std::string newAgent(const std::string& user) {
    // Names go on as w0, w1 and so forth, so several agents fit into one project.
    static std::atomic<int> n{0};
    return SQL("INSERT INTO agents (user_id, project_id, name, kind) VALUES ('" + user + "', '" + project +
               "', 'w" + std::to_string(n++) + "', 'waf') RETURNING id");
  }

  std::unique_ptr<DecisionWriter> writer(DecisionWriterOptions o) {
    // The lambda is the writer's only way to the database here. It shares ownership of the
    // repository, which therefore lives as long as the writer does.
    return std::make_unique<DecisionWriter>(
        [w = waf](const domain::Context& c, repository::DecisionRowIter f, repository::DecisionRowIter l) {
          return w->InsertDecisionRows(c, f, l);
        },
        o);
  }

  // An empty agentID stands for the fixture's agent. The ID is not checked here, so a test can
  // encode an agent that is gone or text that is no UUID.
  std::string row(const std::string& uri, const std::string& agentID = "") {
    repository::WAFDecision d;
    d.AgentID = agentID.empty() ? agent : agentID;
    d.URI = uri;
    d.Action = "block";
    d.EventTime = std::chrono::system_clock::now();
    return repository::EncodeDecisionRow(d);
  }

  // The URIs of the agent's stored decisions in the order the database numbered them.
  std::string stored(const std::string& agentID = "") {
    // string_agg over no rows is NULL; coalesce makes it an empty string, so that "nothing stored"
    // compares equal to "".
    return SQL("SELECT coalesce(string_agg(uri, ',' ORDER BY id), '') FROM waf_decisions WHERE agent_id = '" +
               (agentID.empty() ? agent : agentID) + "'");
  }

  std::shared_ptr<repository::WAFRepo> waf;
  std::string userID, project, agent;
};

TEST_F(DecisionWriterTest, BatchesByTimeAndByCountInTheOrderTheRowsCame) {
  DecisionWriterOptions o;
  o.BatchRows = 100;
  // Five rows are far from the 100 that fill a batch, and the look after 100 ms falls well inside
  // the 400 ms delay, so it must find nothing.
  o.BatchDelay = 400ms;
  auto w = writer(o);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w->Offer(row("/t" + std::to_string(i))));
  // the first row waits for company
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stored(), "");
  ASSERT_TRUE(w->Flush(10s));
  EXPECT_EQ(stored(), "/t0,/t1,/t2,/t3,/t4");
  // One batch shows that the five rows were written together and not one by one.
  EXPECT_EQ(w->GetStats().Batches, 1u);

  std::string want = "/t0,/t1,/t2,/t3,/t4";
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(w->Offer(row("/c" + std::to_string(i))));
    want += ",/c" + std::to_string(i);
  }
  ASSERT_TRUE(w->Flush(30s));
  EXPECT_EQ(stored(), want);
  auto s = w->GetStats();
  EXPECT_EQ(s.Stored, 1005u);
  // One batch for the first five rows and at least 1000 / 100 = 10 for the others.
  EXPECT_GE(s.Batches, 11u);  // at most 100 rows in each
  EXPECT_EQ(s.Queued, 0u);
  // The byte count has to return to zero with the rows, or what remained of it would eat into the
  // queue's bound.
  EXPECT_EQ(s.QueuedBytes, 0u);
  EXPECT_EQ(s.Refused + s.Retries + s.Lost + s.HeldBack, 0u);
}

TEST_F(DecisionWriterTest, EachAgentsRowsKeepTheirOrderWhileLanesWriteAtOnce) {
  DecisionWriterOptions o;
  // Fewer lanes than the six agents, so the order of an agent has to hold although lanes are
  // shared.
  o.Lanes = 3;
  o.BatchRows = 50;
  o.BatchDelay = 5ms;
  auto w = writer(o);
  std::vector<std::string> agents;
  for (int i = 0; i < 6; ++i) agents.push_back(newAgent(userID));
  std::vector<std::string> want(agents.size());
  std::vector<std::thread> producers;
  std::mutex mu;
  for (size_t a = 0; a < agents.size(); ++a) {
    producers.emplace_back([&, a] {
      for (int i = 0; i < 400; ++i) {
        std::string uri = "/a" + std::to_string(a) + "-" + std::to_string(i);
        std::lock_guard lock(mu);  // the order offered is the order wanted
        w->Offer(row(uri, agents[a]), agents[a]);
        want[a] += (want[a].empty() ? "" : ",") + uri;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(w->Flush(60s));
  // Compared agent by agent, since rows of different agents may mix in any way. In all there are 6
  // × 400 = 2400.
  for (size_t a = 0; a < agents.size(); ++a) EXPECT_EQ(stored(agents[a]), want[a]) << "agent " << a;
  auto s = w->GetStats();
  EXPECT_EQ(s.Stored, 2400u);
  EXPECT_EQ(s.Queued, 0u);
  EXPECT_EQ(s.QueuedBytes, 0u);
  EXPECT_EQ(s.Refused + s.Retries + s.Lost, 0u);
}

TEST_F(DecisionWriterTest, RowsTheDatabaseRefusesAreDroppedOneByOneAndTheRestKept) {
  LogLines logs;
  // Made and then deleted to get a well-formed ID that no agent has: its row fails for the missing
  // agent, where "agent-7" fails for its form.
  auto gone = newAgent(userID);
  SQL("DELETE FROM agents WHERE id = '" + gone + "'");
  DecisionWriterOptions o;
  // Gives the nine rows time to gather, so that good and bad ones share a batch. The bad ones
  // stand in the middle and at the end.
  o.BatchDelay = 200ms;
  auto w = writer(o);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"/a", ""},       {"/b", ""},   {"/c", ""}, {"/not-a-uuid", "agent-7"}, {"/d", ""},
      {"/e", ""},       {"/gone", gone}, {"/f", ""}, {"/bad-text", ""},
  };
  for (const auto& [uri, who] : rows) {
    std::string r = row(uri, who);
    // Put in after the encoding. The bytes ff and fe occur nowhere in valid UTF-8.
    if (uri == "/bad-text") r.replace(r.find("/bad-text"), 9, "/bad\xff\xfe");  // not UTF-8
    w->Offer(std::move(r));
  }
  ASSERT_TRUE(w->Flush(30s));
  EXPECT_EQ(stored(), "/a,/b,/c,/d,/e,/f");
  auto s = w->GetStats();
  EXPECT_EQ(s.Stored, 6u);
  EXPECT_EQ(s.Refused, 3u);
  // A refusal is final: the same row would fail again, so it must not count as a retry.
  EXPECT_EQ(s.Retries, 0u);
  // The other two refusals fall into the same minute and add no line, so the count in the text
  // stays at 1.
  EXPECT_EQ(logs.Count("decision refused by the database, dropped (1 so far)"), 1u);
  EXPECT_EQ(logs.Count("decision refused"), 1u);  // at most one line a minute
}

TEST_F(DecisionWriterTest, ProducersAreHeldBackWhileTheDatabaseCannotTakeTheQueue) {
  LogLines logs;
  DecisionWriterOptions o;
  o.BatchDelay = 10ms;
  o.StatementLimit = 500ms;  // each attempt behind the lock ends here and is made again
  o.RetryFirst = 50ms;
  o.RetryMost = 100ms;
  // Room for 20 rows of this size. The URIs offered below, such as /q100, are one byte longer than
  // /q00, and the test accepts 19 to 21.
  o.QueueBytes = 20 * QueuedRowBytes(row("/q00"));
  auto w = writer(o);

  pqxx::connection other(db_->DSN());
  pqxx::work lock(other);
  // Under this lock an insert neither succeeds nor fails at once. It waits until the statement
  // limit ends it, which the writer has to treat as a reason to try again.
  lock.exec("LOCK TABLE waf_decisions IN ACCESS EXCLUSIVE MODE");
  std::string want;
  int offered = 0;
  for (bool room = true; room; ++offered) {
    std::string uri = "/q" + std::to_string(100 + offered);
    // Added before the answer is known, because the row that fills the queue is kept even though
    // its Offer returns false. False means "stop for now", not "refused".
    want += (want.empty() ? "" : ",") + uri;
    room = w->Offer(row(uri));
  }
  EXPECT_GE(offered, 19);
  EXPECT_LE(offered, 21);
  EXPECT_TRUE(w->Full());
  std::atomic<int> resumed{0};
  w->WhenRoom([&] { resumed++; });
  ASSERT_TRUE(WaitUntil([&] { return w->GetStats().Retries >= 2; }));
  // Two failed attempts have freed nothing, so nobody may have been called back yet.
  EXPECT_EQ(resumed.load(), 0);
  // a second producer finds the queue still full
  EXPECT_FALSE(w->Offer(row("/q999")));
  want += ",/q999";
  w->WhenRoom([&] { resumed++; });

  // Ends the other transaction and with it the lock, so the next attempt goes through. By the end
  // of the Flush both callbacks must have run.
  lock.abort();
  ASSERT_TRUE(w->Flush(30s));
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_EQ(stored(), want);
  auto s = w->GetStats();
  // One for the last row of the loop and one for /q999.
  EXPECT_EQ(s.HeldBack, 2u);
  EXPECT_EQ(s.Refused + s.Lost, 0u);
  EXPECT_FALSE(w->Full());
  EXPECT_EQ(logs.Count("decision queue full"), 1u);
  EXPECT_EQ(logs.Count("store decisions failed"), 1u);
  EXPECT_EQ(logs.Count("decisions stored again after"), 1u);
  // with room, WhenRoom calls back at once
  bool now = false;
  w->WhenRoom([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST_F(DecisionWriterTest, WhatIsLeftAtTheEndOfTheGraceIsCountedAndLogged) {
  LogLines logs;
  DecisionWriterOptions o;
  o.BatchDelay = 10ms;
  auto w = writer(o);
  pqxx::connection other(db_->DSN());
  pqxx::work lock(other);
  lock.exec("LOCK TABLE waf_decisions IN ACCESS EXCLUSIVE MODE");
  for (int i = 0; i < 3; ++i) w->Offer(row("/left" + std::to_string(i)));
  // The lock is held beyond the 500 ms of grace, so none of the three rows can be stored before
  // Close gives up.
  w->Close(500ms);
  // Released before stored() reads the table, as even a SELECT would wait behind this lock.
  lock.abort();
  auto s = w->GetStats();
  EXPECT_EQ(s.Lost, 3u);
  EXPECT_EQ(s.Stored, 0u);
  EXPECT_EQ(logs.Count("3 decisions not stored"), 1u);
  // after the stop a row is counted, never queued
  w->Offer(row("/late"));
  EXPECT_EQ(w->GetStats().Lost, 4u);
  EXPECT_EQ(stored(), "");
}

}  // namespace
}  // namespace quarn::agentserver
