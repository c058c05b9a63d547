// The live host stream over HTTP with ticks given by hand: refusals before the stream, framing
// and cadence read by a small Python reader, the bytes curl -N sees, rows stored after the frame
// that should have carried them arriving once, a closed client ending the stream, and a
// headless Chromium page receiving the frames through EventSource.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/host_api_fixture.h"
#include <fmt/format.h>

#include "common/time_format.h"
#include "repository/host_event_store_pg.h"

namespace quarn::api::testing {
namespace {

// Ticks given by the test. waits() counts the stream's calls for a tick: the burst and each
// tick are flushed before the next call. live() is the number of streams still holding a source.
class HandTicker : public std::enable_shared_from_this<HandTicker> {
 public:
  // The returned function may be copied, and its copies share `guard`. A shared_ptr runs its
  // deleter even when it holds a null pointer, so live_ drops by one when the last copy is
  // destroyed, that is, when the stream lets go of its source. Capturing `self` keeps the ticker
  // alive for as long as a stream can still call it.
  std::function<bool()> Source() {
    auto self = shared_from_this();
    auto guard = std::shared_ptr<void>(nullptr, [self](void*) { self->live_.fetch_sub(1); });
    live_.fetch_add(1);
    return [this, self, guard] {
      std::unique_lock lock(mu_);
      // Counted before blocking, so that a test in WaitForWaits wakes up while the stream is idle
      // here, with its earlier output already flushed.
      ++waits_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pending_ > 0 || closed_; })) return false;
      // Closing wins over ticks still pending. A test that wants a tick delivered has to see it
      // consumed before it calls Close.
      if (closed_) return false;
      --pending_;
      return true;
    };
  }
  void Tick(int n = 1) {
    std::lock_guard lock(mu_);
    // Ticks are banked, so a test may give them before the stream is opened and the stream then
    // runs through them without pausing. Streams and waiting tests share one condition variable,
    // so notify_all is needed to reach the right one.
    pending_ += n;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until the stream has asked for a tick n times.
  bool WaitForWaits(int n) {
    std::unique_lock lock(mu_);
    // The count runs over the ticker's whole life and over all its streams. With one stream, n = 1
    // means that the burst is out and n = 2 that the first tick is out too.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ >= n; });
  }
  int live() const { return live_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0, waits_ = 0;
  bool closed_ = false;
  // Atomic because Source and the guard's deleter change it without holding mu_, which protects
  // the other counters.
  std::atomic<int> live_{0};
};

class HostStreamAPI : public HostAPIFixture {
 protected:
  void Adjust(WebAppInputs& in) override {
    // Each stream asks this factory for its own source, but all of them draw on the one ticker.
    // The ticker and the page directory have member initialisers, so both exist by the time the
    // fixture calls Adjust.
    in.hostStreamTicks = [t = ticker] { return t->Source(); };
    in.config.Server.FrontendPath = pages.str();
  }
  void SetUp() override {
    HostAPIFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    events = repository::NewHostEventStore(repo->DB);
    repo->EBPF.SetHostEventStore(events);
    auto a = repo->EBPF.RegisterAgentKind(ctx, user.ID, projectID, "edge-1", "", "host");
    ASSERT_TRUE(a);
    agentID = a->ID;
  }
  void TearDown() override {
    // The order matters. Closing the ticker ends a stream that is waiting for a tick, which lets
    // the reader finish and be joined; a thread destroyed while still joinable would terminate the
    // program. The event store is closed after that, and `events` is still null if SetUp stopped
    // early.
    ticker->Close();
    if (reader.joinable()) reader.join();
    if (events) events->Close();
    HostAPIFixture::TearDown();
  }
  std::string streamURL(const std::string& query) { return base + project("/host/stream?agent_id=" + agentID + query); }
  // Runs the Python reader in the background until that many heartbeats.
  void startReader(const std::string& query, int heartbeats) {
    std::string cmd = "/usr/bin/python3 " + std::string(QUARN_SOURCE_DIR) + "/tests/api/sse_reader.py '" +
                      streamURL(query) + "' '" + user.Token + "' " + std::to_string(heartbeats) + " 20";
    // The thread writes readerOut without a lock, so it may be read only after the join in
    // readerResult.
    reader = std::thread([this, cmd] { readerOut = quarn::testing::RunCommand(cmd).output; });
  }
  json readerResult() {
    if (reader.joinable()) reader.join();
    // Parsing without exceptions turns bad output into a recorded failure that shows the raw text,
    // and the test carries on with an empty object.
    auto j = json::parse(readerOut, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << readerOut;
    if (j.is_discarded()) return json::object();
    EXPECT_EQ(j["errors"], json::array());
    return j;
  }
  std::string at(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }
  // One dropped packet of the host's firewall, stamped at `when`.
  void storeDrop(const std::string& src, TimePoint when) {
    repository::EBPFEventRow e;
    e.SrcIP = src;
    e.Action = "drop";
    e.EventTime = when;
    ASSERT_TRUE(repo->EBPF.InsertEvents(ctx, agentID, {e}));
  }

  // Each frame of the events and enforcement channels as one line: "hb", or the channel and the
  // source addresses or policy names it carried.
  static std::vector<std::string> eventLines(const json& got) {
    // The two channels differ in shape: "events" wraps its rows in an object with a count, while
    // enforcement sends a bare array. Frame numbers are left out, so tests built on these lines
    // check order and content only.
    std::vector<std::string> seen;
    for (const auto& f : got["frames"]) {
      if (f.contains("hb")) {
        seen.push_back("hb");
        continue;
      }
      std::string line = f["event"].get<std::string>() + ":";
      if (f["event"] == "events") {
        for (const auto& e : f["data"]["events"]) line += " " + e["src_ip"].get<std::string>();
      } else {
        for (const auto& e : f["data"]) line += " " + e["policy_name"].get<std::string>();
      }
      seen.push_back(line);
    }
    return seen;
  }

  quarn::testing::TempDir pages{"hoststream-pages"};
  std::shared_ptr<HandTicker> ticker = std::make_shared<HandTicker>();
  std::shared_ptr<repository::PostgresHostEventStore> events;
  std::string agentID;
  std::thread reader;
  std::string readerOut;
};

TEST_F(HostStreamAPI, RefusalsBeforeTheStream) {
  auto other = newUser("other");
  std::string otherProject = newProject(other, "owner");
  auto foreign = repo->EBPF.RegisterAgentKind(ctx, other.ID, otherProject, "theirs", "", "host");
  ASSERT_TRUE(foreign);
  // An agent of kind "waf" does not count as one for the host stream, so this project answers as
  // if it had no agents at all.
  std::string wafOnly = newProject(user, "owner");
  ASSERT_TRUE(repo->EBPF.RegisterAgentKind(ctx, user.ID, wafOnly, "waf-1", "", "waf"));
  // a host of the other project with an agent, and a host of this project without one
  auto theirHost = repo->Host.Create(ctx, other.ID, otherProject, "their-host");
  ASSERT_TRUE(theirHost);
  ASSERT_TRUE(repo->EBPF.UpsertAgentForHost(ctx, theirHost->Record.ID, other.ID, otherProject, "host", "their@ebpf"));
  auto bareHost = repo->Host.Create(ctx, user.ID, projectID, "bare-host");
  ASSERT_TRUE(bareHost);
  struct Case {
    std::string path, reply;
  } cases[] = {
      {project("/host/stream?host_id=" + theirHost->Record.ID), R"({"error":"agent not found"})"},
      {project("/host/stream?host_id=" + bareHost->Record.ID), R"({"error":"agent not found"})"},
      {project("/host/stream?agent_id=" + foreign->ID), R"({"error":"agent not found"})"},
      {"/api/projects/" + wafOnly + "/host/stream", R"({"error":"no agents registered for this project","code":"NO_AGENTS"})"},
      {"/api/projects/" + wafOnly + "/ebpf/stream", R"({"error":"no agents registered for this project","code":"NO_AGENTS"})"},
  };
  for (const auto& c : cases) {
    auto r = curl("GET", c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, c.reply) << c.path;
  }
}

TEST_F(HostStreamAPI, FramingAndCadence) {
  repository::EBPFMetricsRow m;
  m.RxPackets = 5;
  m.RecordedAt = clock.Now();
  ASSERT_TRUE(repo->EBPF.InsertMetrics(ctx, agentID, m));
  // An agent last seen 90 seconds ago still counts as online, which the first frame confirms. The
  // null "trace" and the extra "v" are there to show that the stored status passes through
  // unchanged apart from agent_online.
  psql("UPDATE agents SET last_status_json = '{\"ebpf\": {\"running\": true}, \"trace\": null, \"v\": 2}', "
       "last_trace_stats_json = '{\"total_events\": 4}', last_seen = '" + at(clock.Now() - std::chrono::seconds(90)) +
       "' WHERE id = '" + agentID + "'");
  auto boot = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count() - 3600;
  repository::AgentHostInfoRow info;
  info.Raw = R"({"hostname": "box", "boot_time": )" + std::to_string(boot) + "}";
  info.Hostname = "box";
  info.BootUnix = boot;
  ASSERT_TRUE(repo->EBPF.UpdateAgentHostInfo(ctx, agentID, info));

  ticker->Tick(30);
  startReader("&stats_range=2w", 30);
  auto got = readerResult();
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["headers"]["content-type"], "text/event-stream");
  EXPECT_EQ(got["headers"]["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got["headers"]["x-accel-buffering"], "no");

  // the expected frames: the burst, then per tick the counter's own step and what is due
  std::vector<std::string> want;
  // The burst uses numbers 1 to 6. Each tick then spends one number that no frame carries, and a
  // heartbeat repeats the latest number without spending one. Tick 1 skips 7, sends metrics as 8
  // and ends with heartbeat 8. Tick 3 skips 11, sends metrics 12, connections 13, bandwidth 14 and
  // stats 15, and ends with heartbeat 15. At tick 30 all six channels fall due, in the order of
  // the code below.
  uint64_t counter = 0;
  std::vector<uint64_t> wantIDs;
  auto data = [&](const char* event) {
    want.push_back(event);
    wantIDs.push_back(++counter);
  };
  for (const char* e : {"status", "hostinfo", "metrics", "connections", "bandwidth", "stats"}) data(e);
  for (int tick = 1; tick <= 30; ++tick) {
    ++counter;
    data("metrics");
    if (tick % 3 == 0) {
      data("connections");
      data("bandwidth");
      data("stats");
    }
    if (tick % 5 == 0) data("status");
    if (tick % 10 == 0) data("hostinfo");
    want.push_back("hb");
    wantIDs.push_back(counter);
  }
  std::vector<std::string> names;
  std::vector<uint64_t> ids;
  for (const auto& f : got["frames"]) {
    names.push_back(f.contains("hb") ? "hb" : f["event"].get<std::string>());
    ids.push_back(f.contains("hb") ? f["hb"].get<uint64_t>() : f["id"].get<uint64_t>());
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(ids, wantIDs);

  const auto& frames = got["frames"];
  // agent_online is added inside the "ebpf" object when the stored status has one. Without a
  // stored status it stands at the top level, as the curl test shows.
  EXPECT_EQ(frames[0]["data"], json::parse(R"({"ebpf": {"running": true, "agent_online": true}, "trace": null, "v": 2})"));
  EXPECT_EQ(frames[1]["data"]["uptime_seconds"], 3600);
  EXPECT_EQ(frames[2]["data"]["rx_packets"], 5);
  EXPECT_EQ(frames[3]["data"], json::parse(R"({"connections": null, "count": 0})"));
  EXPECT_EQ(frames[4]["data"], json::parse(R"({"entries": null, "count": 0})"));
  EXPECT_EQ(frames[5]["data"]["total_events"], 4);
  if (frames[5]["data"].contains("severity_window_range")) {
    EXPECT_EQ(frames[5]["data"]["severity_window_range"], "2w") << "an unknown range is sent as given";
  }
}

TEST_F(HostStreamAPI, CurlSeesTheFramesAsSent) {
  ticker->Tick(1);
  // RunCommand blocks until curl ends, so another thread has to close the ticker. It waits for the
  // second request for a tick, which proves that tick 1 was consumed and flushed. An earlier Close
  // would suppress that tick and its heartbeat.
  std::thread closer([&] {
    ticker->WaitForWaits(2);
    ticker->Close();
  });
  auto out = quarn::testing::RunCommand("curl -N -s --max-time 20 -H 'Authorization: Bearer " + user.Token + "' '" +
                                        streamURL("&channels=%20STATUS%20,bogus,Metrics") + "'")
                 .output;
  closer.join();
  // no metrics stored: the metrics attempts write nothing and spend no number
  EXPECT_EQ(out, "event: status\nid: 1\ndata: {\"agent_online\":false}\n\n: hb 2\n\n");

  // The ticker is already closed, so this stream ends right after its burst. Connections carries
  // number 2 because hostinfo and metrics have nothing stored and spend no number after status.
  auto all = quarn::testing::RunCommand("curl -N -s --max-time 2 -H 'Authorization: Bearer " + user.Token + "' '" +
                                        streamURL("&channels=bogus") + "'")
                 .output;
  EXPECT_NE(all.find("event: connections\nid: 2\ndata: {\"connections\":null,\"count\":0}\n\n"), std::string::npos)
      << "an unknown channel name leaves every channel on: " << all;
}

TEST_F(HostStreamAPI, LateStoredRowsArriveOnce) {
  TimePoint t0 = clock.Now();
  auto fwEvent = [&](const std::string& src, int secondsAgo) { storeDrop(src, t0 - std::chrono::seconds(secondsAgo)); };
  auto enforcement = [&](const std::string& policy, TimePoint when) {
    psql("INSERT INTO host_enforcement_events (agent_id, event_time, policy_name) VALUES ('" + agentID + "', '" +
         at(when) + "', '" + policy + "')");
  };
  fwEvent("192.0.2.1", 10);
  fwEvent("192.0.2.9", 40);  // before the look-back
  enforcement("first", t0 - std::chrono::milliseconds(10'250));

  startReader("&channels=events,enforcement", 3);
  // Rows inserted from here on cannot have been part of the burst, so whatever the ticks deliver
  // was found by a later read.
  ASSERT_TRUE(ticker->WaitForWaits(1)) << "the burst was flushed";
  // stored after the burst: one of the burst's own second or time, one stamped before the burst
  fwEvent("192.0.2.2", 10);
  fwEvent("192.0.2.3", 4);
  enforcement("same-time", t0 - std::chrono::milliseconds(10'250));
  enforcement("late", t0 - std::chrono::milliseconds(5'500));
  ticker->Tick();
  ASSERT_TRUE(ticker->WaitForWaits(2));
  // Two more ticks with nothing new stored show that the rows sent by tick 1 are not sent again.
  ticker->Tick(2);
  auto got = readerResult();

  for (const auto& f : got["frames"]) {
    if (f.value("event", "") == "events") {
      EXPECT_EQ(f["data"]["count"], f["data"]["events"].size());
    }
  }
  std::vector<std::string> seen = eventLines(got);
  std::vector<std::string> want = {
      "events: 192.0.2.1", "enforcement: first",                              // the burst
      "events: 192.0.2.3 192.0.2.2", "enforcement: late same-time", "hb",     // tick 1: newest first
      "hb", "hb",                                                             // nothing again
  };
  EXPECT_EQ(seen, want);
}

// A row stored after rows with a later time were sent still goes out, once, when the channel
// reads back; a row older than the window behind the newest sent does not.
TEST_F(HostStreamAPI, RowsStampedBeforeTheNewestSentStillArrive) {
  TimePoint t0 = clock.Now();
  auto fwEvent = [&](const std::string& src, int secondsAgo) { storeDrop(src, t0 - std::chrono::seconds(secondsAgo)); };
  auto enforcement = [&](const std::string& policy, std::chrono::milliseconds ago) {
    psql("INSERT INTO host_enforcement_events (agent_id, event_time, policy_name) VALUES ('" + agentID + "', '" +
         at(t0 - ago) + "', '" + policy + "')");
  };
  fwEvent("192.0.2.1", 4);
  enforcement("newest", std::chrono::milliseconds(4'000));
  startReader("&channels=events,enforcement", 6);
  ASSERT_TRUE(ticker->WaitForWaits(1)) << "the burst was flushed";
  fwEvent("192.0.2.2", 20);  // older than what the burst sent
  fwEvent("192.0.2.3", 100);  // older than the window behind it
  enforcement("older", std::chrono::milliseconds(20'000));
  ticker->Tick(6);
  auto got = readerResult();
  std::vector<std::string> seen = eventLines(got);
  // Ticks 1 to 4 bring only heartbeats, since the rows stamped 20 seconds ago lie too far behind
  // the newest sent, at 4 seconds. Tick 5 reads back further and finds them, and tick 6 does not
  // repeat them. The row from 100 seconds ago stays out.
  std::vector<std::string> want = {"events: 192.0.2.1", "enforcement: newest", "hb", "hb", "hb", "hb",
                                   "events: 192.0.2.2", "enforcement: older", "hb", "hb"};
  EXPECT_EQ(seen, want);
}

TEST_F(HostStreamAPI, AClosedClientEndsTheStream) {
  auto out = quarn::testing::RunCommand("curl -N -s --max-time 2 -H 'Authorization: Bearer " + user.Token + "' '" +
                                        streamURL("&channels=status") + "'")
                 .output;
  EXPECT_EQ(out.rfind("event: status\n", 0), 0u) << out;
  ASSERT_EQ(ticker->live(), 1) << "the stream waits for its next tick";
  // the next flushes fail once the peer's close is seen
  for (int i = 0; i < 5 && ticker->live() > 0; ++i) {
    // The first write after the client has gone can still succeed, because the kernel accepts it
    // before the peer's reset arrives. So up to five ticks are given, each followed by at most 50
    // pauses of 20 ms, about a second, for the stream to drop its source.
    ticker->Tick();
    for (int w = 0; w < 50 && ticker->live() > 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ticker->live(), 0) << "the writer ended without the server stopping";
}

TEST_F(HostStreamAPI, ChromiumEventSourceReceivesTheFrames) {
  QUARN_REQUIRE_PEER(::access("/usr/bin/chromium", X_OK) == 0, "chromium (/usr/bin/chromium)");
  psql("UPDATE agents SET last_status_json = '{\"ebpf\": {\"running\": true}}' WHERE id = '" + agentID + "'");
  // EventSource cannot set an Authorization header, so the token travels in the stream's query.
  // The page takes that URL from the fragment of its own address. It closes at number 8: the burst
  // uses 1 to 3, the ticks spend 4, 5 and 6, and tick 3 sends connections as 7 and bandwidth as 8.
  quarn::testing::WriteFile(pages.str() + "/es.html", R"(<!doctype html><html><body><pre id="log"></pre><script>
const log = document.getElementById("log");
const es = new EventSource(decodeURIComponent(location.hash.slice(1)));
for (const name of ["status", "connections", "bandwidth", "hb"]) {
  es.addEventListener(name, (e) => { log.textContent += name + " " + e.lastEventId + " " + e.data + "\n"; });
}
es.onerror = () => { log.textContent += "error " + es.readyState + "\n"; };
// done after tick 3: a closed source lets the page's time run out
es.addEventListener("bandwidth", (e) => { if (e.lastEventId === "8") es.close(); });
</script></body></html>)");
  ticker->Tick(3);
  std::string src = "/api/projects/" + projectID + "/host/stream?agent_id=" + agentID +
                    "&channels=status,connections,bandwidth&token=" + user.Token;
  std::string escaped;
  for (char ch : src) {
    // Escapes everything but letters, digits and three marks, so the URL survives the shell's
    // quotes and the page's decodeURIComponent. The cast matters because isalnum is undefined for
    // negative char values.
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.') escaped += ch;
    else escaped += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  }
  // A fresh profile directory keeps the run apart from any browser state already on the machine.
  quarn::testing::TempDir profile("hoststream-chromium");
  auto r = quarn::testing::RunCommand(
      "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" + profile.str() +
      " --virtual-time-budget=3000 --dump-dom '" + base + "/es.html#" + escaped + "' 2>/dev/null");
  EXPECT_NE(r.output.find("status 1 {\"ebpf\":{\"running\":true,\"agent_online\":false}}"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("connections 2 {\"connections\":null,\"count\":0}"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("connections 7 {\"connections\":null,\"count\":0}"), std::string::npos)
      << "tick 3 reached the page too: " << r.output;
}

}  // namespace
}  // namespace quarn::api::testing
