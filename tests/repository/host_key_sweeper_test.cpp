// The host-key sweeper over fake dependencies and a ticker driven by the test.
#include "repository/host_key_sweeper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log.h"

namespace quarn::repository {
namespace {

// Both results default to a count of zero, so a test sets just the result it is about. The two
// overrides write to the same lists, which makes the order of the calls and the deadline each one
// was given visible after the run.
struct FakeDeps : KeySweeperDeps {
  Result<int64_t> purge = 0;
  Result<int64_t> mark = 0;
  std::vector<std::string> calls;
  std::vector<TimePoint> deadlines;

  Result<int64_t> MarkOfflineStale(const domain::Context& ctx) override {
    calls.push_back("mark");
    deadlines.push_back(ctx.deadline);
    return mark;
  }
  Result<int64_t> PurgeExpiredPrevKeys(const domain::Context& ctx) override {
    calls.push_back("purge");
    deadlines.push_back(ctx.deadline);
    return purge;
  }
};

class KeySweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it: a line logged later would
    // otherwise be written into a destroyed object. A line shorter than 20 characters would make
    // substr throw.
    log::SetSink([this](std::string_view line) {
      // drop the time stamp and the newline
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // Ticks `ticks` times, then ends the loop's context from inside the last wait.
  SweepTicker ticksThenStop(int ticks) {
    // With ticks = 2 the first two waits return true and the third requests the stop and returns
    // false. The lambda keeps its count in the fixture, so a second ticker in the same test would
    // go on counting from there.
    return [this, ticks](const domain::Context&) {
      if (waits++ < ticks) return true;
      stop.request_stop();
      return false;
    };
  }

  std::vector<std::string> lines;
  std::stop_source stop;
  int waits = 0;
};

TEST_F(KeySweeperTest, PassesAndTheirLines) {
  struct Case {
    std::string what;
    Result<int64_t> purge, mark;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases{
      {"zero counts are silent", 0, 0, {}},
      {"both counted",
       3,
       2,
       {"host_key_sweeper: cleared 3 expired previous host keys",
        "host_key_sweeper: marked 2 hosts offline (no heartbeat > 1m30s)"}},
      {"a failed purge still marks hosts offline",
       tl::unexpected(Error("connection refused")),
       4,
       {"host_key_sweeper: purge_prev_host_keys failed: connection refused",
        "host_key_sweeper: marked 4 hosts offline (no heartbeat > 1m30s)"}},
      {"a failed marking",
       1,
       tl::unexpected(Error("timeout")),
       {"host_key_sweeper: cleared 1 expired previous host keys", "host_key_sweeper: mark_offline failed: timeout"}},
  };
  for (const auto& c : cases) {
    // The sink adds to one list for the whole test, so the lines of the case before have to go
    // first.
    lines.clear();
    FakeDeps deps;
    deps.purge = c.purge;
    deps.mark = c.mark;
    domain::Context ctx;
    // the first pass runs before any tick
    RunKeySweeper(ctx, &deps, [](const domain::Context&) { return false; });
    EXPECT_EQ(deps.calls, (std::vector<std::string>{"purge", "mark"})) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST_F(KeySweeperTest, RunsOncePerTickUntilCancelled) {
  FakeDeps deps;
  deps.mark = 1;
  domain::Context ctx{stop.get_token()};
  auto before = std::chrono::system_clock::now();
  RunKeySweeper(ctx, &deps, ticksThenStop(2));
  // Two ticks make three passes of two calls each, hence 6. The purge count stays 0 and is silent,
  // so each pass logs just its marking line, hence 3.
  EXPECT_EQ(deps.calls.size(), 6u);  // the first pass and one per tick
  EXPECT_EQ(lines.size(), 3u);
  // each pass has its own 10-second limit, no longer than the loop's own
  for (auto d : deps.deadlines) {
    // The lower bound uses a time taken before the run and the upper one a time taken after it, so
    // a slow machine cannot break the check.
    EXPECT_GE(d, before + kKeySweepPassTimeout);
    EXPECT_LE(d, std::chrono::system_clock::now() + kKeySweepPassTimeout);
  }
  deps.deadlines.clear();
  domain::Context tight{stop.get_token(), before + std::chrono::seconds(2)};
  RunKeySweeper(tight, &deps, [](const domain::Context&) { return false; });
  for (auto d : deps.deadlines) EXPECT_EQ(d, tight.deadline);
}

TEST_F(KeySweeperTest, WithoutDependenciesReturnsAtOnce) {
  bool ticked = false;
  // The assignment records the wait and also yields true.
  RunKeySweeper(domain::Context{}, nullptr, [&](const domain::Context&) { return ticked = true; });
  EXPECT_FALSE(ticked);
  EXPECT_TRUE(lines.empty());
}

TEST(IntervalTickerTest, TicksAndEndsWithItsContext) {
  // One ticker serves several waits, so the second call must work like the first.
  auto fast = IntervalTicker(std::chrono::milliseconds(1));
  domain::Context ctx;
  EXPECT_TRUE(fast(ctx));
  EXPECT_TRUE(fast(ctx));

  // an hour-long wait ends as soon as the context is stopped
  auto slow = IntervalTicker(std::chrono::hours(1));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(slow(domain::Context{stop.get_token()}));
  // Joined before the test ends, because destroying a joinable std::thread terminates the process.
  stopper.join();
  // and at the context's deadline
  EXPECT_FALSE(slow(domain::Context{{}, std::chrono::system_clock::now() + std::chrono::milliseconds(10)}));
}

}  // namespace
}  // namespace quarn::repository
