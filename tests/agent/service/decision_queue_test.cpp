// The decision queue while nothing drains it: many request threads offer at once, the newest
// records stay, and the drop report says how many went.
#include "agent/service/decision_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/agent_control.pb.h"
#include "common/log.h"

namespace quarn::agent {
namespace {

// Producers far outnumbering the cores, so some are preempted halfway through taking a record
// out to make room: the others must neither drop more than they add nor empty the queue.
TEST(DecisionQueueConcurrency, ManyProducersKeepTheNewestAgainstAStoppedConsumer) {
  constexpr int kProducers = 32;
  constexpr int kEach = 2000;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    decisionQueue q(kDecisionQueueSize);
    // Once full, the queue never holds fewer than one record short per producer (each may have
    // taken one out for room and not yet put its own in): a sender coming back finds the newest.
    std::atomic<bool> done{false};
    size_t least = kDecisionQueueSize;
    std::thread watcher([&] {
      while (!done.load() && q.Size() < kDecisionQueueSize) std::this_thread::yield();
      while (!done.load()) least = std::min(least, q.Size());
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
      producers.emplace_back([&q, t] {
        decisionRecord rec;
        for (int i = 0; i < kEach; ++i) {
          rec.AppID = std::to_string(t);
          rec.Score = i;
          rec.Action = "allow";
          q.OfferReusing(rec);
        }
      });
    }
    for (auto& p : producers) p.join();
    done = true;
    watcher.join();
    EXPECT_GE(least, kDecisionQueueSize - kProducers);

    EXPECT_EQ(q.Dropped(), uint64_t(kProducers) * kEach - kDecisionQueueSize);
    std::map<int, std::vector<int>> kept;  // producer -> its records, in queue order
    size_t n = 0;
    while (auto ev = q.TryPop()) {
      kept[std::stoi(ev->app_id())].push_back(ev->score());
      ++n;
    }
    ASSERT_EQ(n, kDecisionQueueSize);
    // each producer's records left are its newest, in the order it offered them
    for (const auto& [t, scores] : kept) {
      for (size_t i = 0; i < scores.size(); ++i)
        EXPECT_EQ(scores[i], kEach - int(scores.size()) + int(i)) << "producer " << t;
    }
  }
}

class DropReport : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.find("[decisions]") != std::string_view::npos) lines.emplace_back(line);
    });
    q.SetClock([this] { return now; });
    q.SetDrained(true);
  }
  void TearDown() override { log::SetSink(nullptr); }

  void offer(int n) {
    decisionRecord rec;
    for (int i = 0; i < n; ++i) {
      rec.Action = "allow";
      q.OfferReusing(rec);
    }
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }

  decisionQueue q{4};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(DropReport, CountsEveryDropAtMostOnceAMinuteAndWhenTheLossEnds) {
  offer(4);
  EXPECT_TRUE(taken().empty());

  // an outage: the first drop is told at once, the rest of the minute's drops are held back
  offer(1);
  auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("queue full (4 events): 1 oldest decisions dropped (1 since start)"), std::string::npos)
      << first[0];
  now += std::chrono::seconds(30);
  offer(200);
  EXPECT_TRUE(taken().empty());

  // a minute after the last report the drops since then are told
  now += std::chrono::seconds(31);
  offer(335);
  auto minute = taken();
  ASSERT_EQ(minute.size(), 1u);
  EXPECT_NE(minute[0].find("201 oldest decisions dropped (202 since start)"), std::string::npos) << minute[0];

  // the sender is back and empties the queue: the loss is over and the rest is told
  now += std::chrono::seconds(5);
  while (q.TryPop()) {
  }
  auto ended = taken();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("decision loss over, 334 dropped since the last report (536 since start)"),
            std::string::npos)
      << ended[0];
  EXPECT_EQ(q.Dropped(), 536u);
  EXPECT_EQ(q.TryPop(), nullptr);
  EXPECT_TRUE(taken().empty()) << "an empty queue without new drops says nothing more";
}

TEST_F(DropReport, NothingIsToldWithoutASender) {
  q.SetDrained(false);
  offer(40);
  while (q.TryPop()) {
  }
  EXPECT_EQ(q.Dropped(), 36u);
  EXPECT_TRUE(taken().empty());
}

}  // namespace
}  // namespace quarn::agent
