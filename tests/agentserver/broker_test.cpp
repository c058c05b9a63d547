/*
 * Tests the two in-memory stores behind the agent server: a broker that hands decision events to
 * subscribers of a project, and a store of blocked keys with expiry times. Broker tests publish
 * events numbered through their score, then drain a subscriber's queue and compare the numbers,
 * which shows both what was kept and in what order. Store tests record entries with a chosen
 * lifetime, negative for already expired, and compare the ids listed. Both end with a threaded
 * test whose checks hold for any interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/v1/agent_control.pb.h"
#include "agentserver/block_window.h"
#include "agentserver/decision_broker.h"

namespace quarn::agentserver {
namespace {

// The score serves as the event's number, so a drained queue can be compared as a list of ints.
DecisionEventPtr event(int n) {
  auto e = std::make_shared<agent::v1::WAFDecisionEvent>();
  e->set_score(n);
  return e;
}

// Takes what is queued now without waiting, so it also ends on a queue that is still open.
std::vector<int> drain(DecisionQueue& q) {
  std::vector<int> out;
  while (auto e = q.TryPop()) out.push_back((*e)->score());
  return out;
}

// Half-open: range(0, 64) gives 0 to 63.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(DecisionBroker, ReplayAndQueueBounds) {
  // Events published before the subscription are numbered from 0 and later ones from 1000. The two
  // overflow rules drop opposite ends: a replay of 100 into 64 places keeps the oldest, 0 to 63,
  // while 200 live events into 10 places keep the newest, 1190 to 1199.
  struct Case {
    const char* what;
    int published_before;
    int capacity;
    int published_after;
    std::vector<int> received;
  };
  for (const auto& c : std::vector<Case>{
           {"last 100 of 150, oldest first, then new ones", 150, 128, 3, [] {
              // Of 0 to 149 the last hundred, 50 to 149, are replayed. With the three live events
              // that makes 103, which fits into 128.
              auto v = range(50, 150);
              for (int i = 1000; i < 1003; ++i) v.push_back(i);
              return v;
            }()},
           {"a queue smaller than the replay takes the oldest that fit", 100, 64, 0, range(0, 64)},
           {"capacity 0 gives 64", 100, 0, 0, range(0, 64)},
           {"negative capacity gives 64", 100, -5, 0, range(0, 64)},
           {"a silent reader keeps the newest that fit", 0, 10, 200, range(1190, 1200)},
           {"no replay yet", 0, 4, 2, {1000, 1001}},
       }) {
    DecisionBroker b;
    for (int i = 0; i < c.published_before; ++i) b.Publish("p", event(i));
    auto sub = b.Subscribe("p", c.capacity);
    for (int i = 0; i < c.published_after; ++i) b.Publish("p", event(1000 + i));
    EXPECT_EQ(drain(*sub->Ch), c.received) << c.what;
    EXPECT_EQ(sub->Ch->Capacity(), static_cast<size_t>(c.capacity > 0 ? c.capacity : 64)) << c.what;
  }
}

TEST(DecisionBroker, ProjectsAreSeparateAndEventsShared) {
  DecisionBroker b;
  auto a = b.Subscribe("a", 8);
  auto other = b.Subscribe("b", 8);
  auto e = event(7);
  b.Publish("a", e);
  auto got = a->Ch->TryPop();
  ASSERT_TRUE(got);
  // Compares addresses, so subscribers share one event and must treat it as read-only.
  EXPECT_EQ(got->get(), e.get());  // the same record, not a copy
  EXPECT_FALSE(other->Ch->TryPop());
}

TEST(DecisionBroker, UnsubscribeClosesOnceAndKeepsTheReplay) {
  DecisionBroker b;
  // A null subscription is ignored.
  b.Unsubscribe(nullptr);
  auto s1 = b.Subscribe("p", 4);
  auto s2 = b.Subscribe("p", 4);
  EXPECT_EQ(b.SubscriberCount(), 2u);
  b.Publish("p", event(1));
  b.Unsubscribe(s1);
  // Repeating the call must neither fail nor lower the count again, as the 1 below shows.
  b.Unsubscribe(s1);
  EXPECT_TRUE(s1->Ch->Closed());
  EXPECT_EQ(b.SubscriberCount(), 1u);
  b.Publish("p", event(2));
  // Closing stops new events, but those already queued can still be read.
  EXPECT_EQ(drain(*s1->Ch), std::vector<int>{1});  // nothing offered after the close
  b.Unsubscribe(s2);
  EXPECT_EQ(b.SubscriberCount(), 0u);
  auto s3 = b.Subscribe("p", 4);
  // The replay belongs to the project and not to a subscriber. Event 2 and the end of the last
  // subscription do not disturb it, so a newcomer still gets both.
  EXPECT_EQ(drain(*s3->Ch), (std::vector<int>{1, 2}));
  // a closed and drained queue ends the reader's wait at once
  b.Unsubscribe(s3);
  // If closing did not end the wait, this would block for an hour instead of failing quickly.
  EXPECT_FALSE(s3->Ch->Pop(std::chrono::hours(1)));
}

// Run under ThreadSanitizer too: publishers, subscribers that come and go, and readers.
TEST(DecisionBroker, ConcurrentPublishSubscribeAndRead) {
  DecisionBroker b;
  std::atomic<bool> stop{false};
  std::atomic<long> read{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&, p] {
      // Of the three publishers just number 1 writes to x, the project that the readers follow.
      // The other two write to y and add contention on the broker.
      for (int i = 0; i < 2000; ++i) b.Publish(p % 2 ? "x" : "y", event(i));
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      // at least one round: once the publishers are done, the replay alone feeds it
      do {
        auto s = b.Subscribe("x", 16);
        // Short waits keep a round brief when the queue is empty, so the reader soon looks at the
        // stop flag again.
        for (int i = 0; i < 20; ++i)
          if (s->Ch->Pop(std::chrono::milliseconds(1))) ++read;
        b.Unsubscribe(s);
        (void)b.SubscriberCount();
      } while (!stop);
    });
  // The first three threads are the publishers. They end by themselves, whereas the readers loop
  // until stop is set, so the flag has to change between the two joins.
  for (int p = 0; p < 3; ++p) threads[p].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(read.load(), 0);
  EXPECT_EQ(b.SubscriberCount(), 0u);
}

// A negative ttl makes an entry that has already expired, so no test has to sleep. The project is
// fixed to "p".
BlockEntry entry(std::string id, std::string agent, std::string key, std::string reason, std::string path,
                 std::chrono::seconds ttl) {
  auto now = std::chrono::system_clock::now();
  return BlockEntry{std::move(id), "p", std::move(agent), std::move(key), "ip", std::move(reason), std::move(path),
                    now + ttl, now, "", "", ""};
}

std::vector<std::string> ids(const std::vector<BlockEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.ID);
  return out;
}

TEST(BlockWindowStore, RecordRefreshesOrAdds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    BlockEntry second;
    std::vector<std::string> listed;
  };
  for (const auto& c : std::vector<Case>{
           {"same key, reason and path refresh and keep the id", entry("2", "a", "1.2.3.4", "sqli", "/x", 600s), {"1"}},
           {"another reason is a second entry", entry("2", "a", "1.2.3.4", "xss", "/x", 600s), {"1", "2"}},
           {"another path is a second entry", entry("2", "a", "1.2.3.4", "sqli", "/y", 600s), {"1", "2"}},
           {"another agent is its own list", entry("2", "b", "1.2.3.4", "sqli", "/x", 600s), {"1"}},
           {"texts that run together are not the same", entry("2", "a", "1.2.3.4s", "qli", "/x", 600s), {"1", "2"}},
       }) {
    BlockWindowStore s;
    s.Record(entry("1", "a", "1.2.3.4", "sqli", "/x", 60s));
    s.Record(c.second);
    auto listed = s.ListActive("p", "a");
    EXPECT_EQ(ids(listed), c.listed) << c.what;
    // Picks out the refresh case: the other row with a single listed entry belongs to agent b. A
    // refresh takes both times from the second record, although the id stays that of the first.
    if (c.listed.size() == 1 && c.second.AgentID == "a") {
      EXPECT_EQ(listed[0].ExpiresAt, c.second.ExpiresAt) << c.what;
      EXPECT_EQ(listed[0].BlockedAt, c.second.BlockedAt) << c.what;
    }
  }
}

TEST(BlockWindowStore, ExpiredEntriesArePurgedAndNotRefreshed) {
  using namespace std::chrono_literals;
  BlockWindowStore s;
  s.Record(entry("old", "a", "1.2.3.4", "sqli", "/x", -1s));
  s.Record(entry("live", "a", "5.6.7.8", "sqli", "/x", 600s));
  // the expired entry does not match: the same values make a new entry
  s.Record(entry("new", "a", "1.2.3.4", "sqli", "/x", 600s));
  // The expired entry is left out and the rest keep the order in which they were recorded.
  EXPECT_EQ(ids(s.ListActive("p", "a")), (std::vector<std::string>{"live", "new"}));
  // purged by the listing: gone for Delete too
  EXPECT_FALSE(s.Delete("p", "a", "old"));
  EXPECT_TRUE(s.ListActive("p", "nobody").empty());
}

TEST(BlockWindowStore, AnEntryDeletedOrPurgedIsNeverRefreshed) {
  using namespace std::chrono_literals;
  // However the store finds the entry to refresh, it has to forget one that was deleted or purged.
  // Otherwise record 2 would update something no longer listed and the block would be lost.
  BlockWindowStore s;
  s.Record(entry("1", "a", "1.2.3.4", "sqli", "/x", 600s));
  ASSERT_TRUE(s.Delete("p", "a", "1"));
  s.Record(entry("2", "a", "1.2.3.4", "sqli", "/x", 600s));
  s.Record(entry("3", "a", "1.2.3.4", "sqli", "/x", 900s));  // refreshes 2
  EXPECT_EQ(ids(s.ListActive("p", "a")), (std::vector<std::string>{"2"}));
  s.Record(entry("4", "a", "5.6.7.8", "sqli", "/x", -1s));
  EXPECT_EQ(ids(s.ListActive("p", "a")), (std::vector<std::string>{"2"}));  // purges 4
  s.Record(entry("5", "a", "5.6.7.8", "sqli", "/x", 600s));
  EXPECT_EQ(ids(s.ListActive("p", "a")), (std::vector<std::string>{"2", "5"}));
}

TEST(BlockWindowStore, DeleteChecksTheOwner) {
  using namespace std::chrono_literals;
  BlockWindowStore s;
  // Three entries, so that the middle one can be removed and the neighbours checked for order.
  for (auto id : {"1", "2", "3"}) s.Record(entry(id, "a", std::string("10.0.0.") + id, "sqli", "/", 600s));
  s.Record(entry("x", "a", "9.9.9.9", "sqli", "/", -1s));
  // Each of the three refused calls has one thing wrong: the agent, the project or the id.
  EXPECT_FALSE(s.Delete("p", "other", "2"));
  EXPECT_FALSE(s.Delete("q", "a", "2"));
  EXPECT_FALSE(s.Delete("p", "a", "missing"));
  // Delete hands back the entry it removed, so the caller still learns which key was blocked.
  auto removed = s.Delete("p", "a", "2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Key, "10.0.0.2");
  // an expired entry not yet purged is removed like any other
  EXPECT_TRUE(s.Delete("p", "a", "x"));
  EXPECT_EQ(ids(s.ListActive("p", "a")), (std::vector<std::string>{"1", "3"}));
}

TEST(BlockWindowStore, ConcurrentRecordListDelete) {
  using namespace std::chrono_literals;
  BlockWindowStore s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto id = std::to_string(t) + "-" + std::to_string(i);
        // The last number repeats after 50 rounds, so later rounds mostly refresh an entry that
        // has an older id. A delete by the new id then finds nothing, which is allowed here.
        s.Record(entry(id, "a", "10.0." + std::to_string(t) + "." + std::to_string(i % 50), "r", "/", 600s));
        if (i % 3 == 0) (void)s.Delete("p", "a", id);
        if (i % 7 == 0) (void)s.ListActive("p", "a");
      }
    });
  for (auto& th : threads) th.join();
  // 50 keys per thread; the refreshes keep the first ids, deletes may have removed some
  EXPECT_LE(s.ListActive("p", "a").size(), 200u);
}

}  // namespace
}  // namespace quarn::agentserver
