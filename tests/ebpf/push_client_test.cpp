// The telemetry push against a python3 http.server ingest stand-in, with a trace manager that
// was never started: records go straight in, and an alerting policy fills the enforcement log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ebpf/push_client.h"
#include "support/test_support.h"

namespace quarn::ebpf {
namespace {

using nlohmann::json;
using quarn::testing::ReadFile;
using quarn::testing::TempDir;

// Runs the Python server as a child process. The given statuses are answered one per request in
// order, and once they are used up the tests count on 200. Port and request log pass through files
// in a temporary directory.
class IngestStandIn {
 public:
  explicit IngestStandIn(std::vector<int> statuses = {}) : dir_("ingest") {
    // Debian's python3: a version manager's shim on the search path can take seconds to start
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(QUARN_SOURCE_DIR) + "/tests/ebpf/fixtures/ingest_stand_in.py",
                                     (dir_.path() / "port").string(), (dir_.path() / "log").string()};
    for (int s : statuses) args.push_back(std::to_string(s));
    pid_ = quarn::testing::Spawn(args);
    // The port file doubles as the ready signal: the port is not known before the server has
    // written it, and URL() reads it from there.
    ready_ = quarn::testing::WaitUntil([&] { return std::filesystem::exists(dir_.path() / "port"); });
  }
  // The child is stopped and reaped in the body, so it is gone before dir_, a member, is destroyed
  // and its directory with it.
  ~IngestStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string URL() const { return "http://127.0.0.1:" + ReadFile(dir_.path() / "port"); }
  // The log holds one JSON object per line and is read afresh on each call. No log file means that
  // no request has come in yet.
  std::vector<json> Requests() const {
    std::vector<json> out;
    if (!std::filesystem::exists(dir_.path() / "log")) return out;
    std::istringstream in(ReadFile(dir_.path() / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool havePython() { return quarn::testing::RunCommand("command -v python3 >/dev/null").status == 0; }

// The zeroed record gets just what the tests need: an exec by "sh", which the fixture's policy
// matches, and a pid to recognise it by. "sh" with its terminator fits Comm, so strcpy is enough
// here.
std::vector<uint8_t> execRecord(uint32_t pid) {
  RawTraceEvent r{};
  r.EventType = QUARN_EV_EXECVE;
  r.Severity = 2;
  r.PID = pid;
  std::strcpy(r.Comm, "sh");
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(havePython(), "python3 (Debian python3)");
    EnforcementPolicy p;
    p.Name = "shells";
    p.Enabled = true;
    p.Action = "alert";
    p.MatchComm = "sh";
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without the
    // alerting policy.
    ASSERT_TRUE(trace.AddPolicy(p));
  }
  // n alerted records, pids from 1000 up
  void Alert(int n) {
    // The pid tells a record's place in the batch: for n = 600 the first is 1000 and the last
    // 1599.
    for (int i = 0; i < n; ++i) trace.HandleRecord(execRecord(1000 + static_cast<uint32_t>(i)));
  }
  // Returns a copy made under the lock, so the caller can walk it while the sink still appends.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  Logger sink = [this](std::string_view m) {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  };
  // The object path does not exist and need not: the manager is never started. Its own messages
  // are dropped, so lines holds the push client's alone.
  TraceManager trace{TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {}};
};

TEST_F(PushTest, DocumentsHeadersAndStatuses) {
  // One status per case below, in the same order, as each case sends a single document.
  IngestStandIn server({200, 207, 204});
  ASSERT_TRUE(server.Ready());
  Alert(1);
  struct Case {
    const char* name;
    // With "/" the server's URL ends in a slash and the client adds its path unchanged, which
    // gives the double slash in wantPath.
    std::string suffix;  // after the server's URL
    std::string hostKey, apiKey, agentName, listen;
    std::vector<std::string> headersPresent, headersAbsent;
    const char* wantPath;
  };
  const Case cases[] = {
      {"all headers", "", "hk", "ak", "web-1", "127.0.0.1:8089",
       {"X-Quarn-Host-Key", "X-Agent-Key", "X-Quarn-Agent-Name", "X-Agent-Listen"}, {}, "/api/internal/host/ingest"},
      {"empty values leave headers out", "/", "", "", "", "", {},
       {"X-Quarn-Host-Key", "X-Agent-Key", "X-Quarn-Agent-Name", "X-Agent-Listen"}, "//api/internal/host/ingest"},
      {"only the agent name", "", "", "", "web-2", "", {"X-Quarn-Agent-Name"}, {"X-Quarn-Host-Key", "X-Agent-Key"},
       "/api/internal/host/ingest"},
  };
  // The keys and names are set on the client and not per push, so each case builds its own client.
  for (const auto& c : cases) {
    PushClient client(server.URL() + c.suffix, c.apiKey, c.listen, nullptr, &trace, sink);
    client.HostKey = c.hostKey;
    client.AgentName = c.agentName;
    client.pushAll({});
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reqs[i]["path"].get<std::string>(), c.wantPath);
    EXPECT_EQ(reqs[i]["headers"]["Content-Type"], "application/json");
    for (const auto& h : c.headersPresent) EXPECT_TRUE(reqs[i]["headers"].contains(h)) << h;
    for (const auto& h : c.headersAbsent) EXPECT_FALSE(reqs[i]["headers"].contains(h)) << h;
  }
  EXPECT_EQ(reqs[0]["headers"]["X-Quarn-Host-Key"], "hk");
  EXPECT_EQ(reqs[0]["headers"]["X-Agent-Listen"], "127.0.0.1:8089");

  // the first document carries fast and medium keys, in the document's order
  auto ordered = nlohmann::ordered_json::parse(reqs[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host_info", "trace_status", "trace_events", "trace_stats", "enforcement",
                                            "rule_stats"}));
  EXPECT_EQ(ordered["host_info"]["agent_kind"], "ebpf");
  EXPECT_EQ(ordered["rule_stats"]["trace_policies"][0]["hit_count"], 1);

  // 207 is logged but counts as stored; 200 and 204 log nothing
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[push] server returned 207"}));
  // The first push delivered the single alert and nothing put it back.
  EXPECT_TRUE(trace.GetEnforcementLog(0).empty());
}

// Without a manager the fast push has nothing to carry and sends no request at all, while the
// medium one still has host_info. Two pushes therefore leave one request.
TEST_F(PushTest, NeitherManagerSendsOnlyHostInfoAndNoFastDocuments) {
  IngestStandIn server;
  ASSERT_TRUE(server.Ready());
  PushClient client(server.URL(), "", "", nullptr, nullptr, sink);
  client.pushFast({});
  client.pushMedium({});
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto doc = nlohmann::ordered_json::parse(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_TRUE(doc.contains("host_info"));
}

// The body is logged as a string, so it is parsed a second time. A document without the
// enforcement key gives an empty list, the same as one with no records.
std::vector<uint32_t> enforcementPids(const json& req) {
  std::vector<uint32_t> out;
  auto doc = json::parse(req["body"].get<std::string>());
  for (const auto& e : doc.value("enforcement", json::array())) out.push_back(e["event"]["pid"]);
  return out;
}

TEST_F(PushTest, EnforcementRecordsArriveOnceInOrder) {
  {
    SCOPED_TRACE("600 records: 500 then 100");
    IngestStandIn server;
    ASSERT_TRUE(server.Ready());
    // More than one document holds: the first push takes the oldest 500, pids 1000 to 1499, and
    // the second the remaining 1500 to 1599.
    Alert(600);
    PushClient client(server.URL(), "", "", nullptr, &trace, sink);
    client.pushFast({});
    client.pushFast({});
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(enforcementPids(reqs[0]).size(), 500u);
    EXPECT_EQ(enforcementPids(reqs[0]).front(), 1000u);
    EXPECT_EQ(enforcementPids(reqs[1]).size(), 100u);
    EXPECT_EQ(enforcementPids(reqs[1]).back(), 1599u);
  }
  {
    SCOPED_TRACE("three failed pushes, then accepted");
    // The first three pushes are refused and each puts its records back in front of newer ones.
    // The fourth delivers all five at once, and the fifth finds no enforcement records. A 400 is
    // retried just like the 5xx answers.
    IngestStandIn server({500, 503, 400});
    ASSERT_TRUE(server.Ready());
    PushClient client(server.URL(), "", "", nullptr, &trace, sink);
    Alert(3);  // pids 1000-1002
    client.pushFast({});
    Alert(2);  // 1000-1001 again, newer than the undelivered ones
    client.pushFast({});
    client.pushFast({});
    client.pushFast({});
    client.pushFast({});  // nothing left: the trace events still make it a document
    std::vector<uint32_t> stored;
    for (const auto& r : server.Requests()) {
      // The refused documents carried the same records, so counting them too would show each pid
      // several times.
      if (r["status"] != 200) continue;
      for (auto pid : enforcementPids(r)) stored.push_back(pid);
    }
    EXPECT_EQ(stored, (std::vector<uint32_t>{1000, 1001, 1002, 1000, 1001}));
    EXPECT_TRUE(trace.GetEnforcementLog(0).empty());
  }
  {
    SCOPED_TRACE("server unreachable");
    uint16_t port = 0;
    int fd = quarn::testing::ListenLoopback(port);
    ::close(fd);  // a port nobody listens on
    PushClient client("http://127.0.0.1:" + std::to_string(port), "", "", nullptr, &trace, sink);
    Alert(1);
    client.pushFast({});
    // A push that never reached a server returns its record as well.
    EXPECT_EQ(trace.GetEnforcementLog(0).size(), 1u);
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("[push] server unreachable: ")) << lines.back();
  }
}

TEST_F(PushTest, PushesReuseOneConnectionAndIgnoreProxies) {
  IngestStandIn server({503});
  ASSERT_TRUE(server.Ready());
  // a proxy named by the environment is not used: nothing listens there
  uint16_t port = 0;
  int fd = quarn::testing::ListenLoopback(port);
  ::close(fd);
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  // The client is built and used while both variables are set, so the proxy would show up whether
  // the environment is read at construction or per request.
  PushClient client(server.URL(), "", "", nullptr, nullptr, sink);
  for (int i = 0; i < 4; ++i) client.pushMedium({});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // a refused document (503) does not cost the connection either
  std::set<int> connections;
  // The server sees the client's source port, and connections open one after another would
  // normally each get a new one. Four requests from one port mean that the connection was kept.
  for (const auto& r : reqs) connections.insert(r["client_port"].get<int>());
  EXPECT_EQ(connections.size(), 1u);
}

// Works on the engine alone. 100 records are drained, then the log is filled to 10 below its cap,
// so just 10 of them fit when they come back. The return value counts the 90 that were dropped.
TEST(PushLog, ReturnedRecordsStayWithinTheCap) {
  PolicyEngine engine;
  EnforcementPolicy p;
  p.Name = "all";
  p.Enabled = true;
  p.Action = "alert";
  ASSERT_TRUE(engine.AddPolicy(p));
  TraceEvent e;
  e.EventType = QUARN_EV_EXECVE;
  // The policy has no match field, so each evaluated event adds one log entry, and its pid shows
  // its place.
  auto logOf = [&](uint32_t pid) {
    e.PID = pid;
    engine.Evaluate(e);
  };
  for (uint32_t i = 0; i < 100; ++i) logOf(i);
  auto drained = engine.DrainEnforcementLog(100);
  for (uint32_t i = 100; i < 100 + PolicyEngine::maxLogEntries - 10; ++i) logOf(i);
  EXPECT_EQ(engine.ReturnEnforcementLog(std::move(drained)), 90u);
  // Draining lists the oldest first: the returned 90 to 99, then the later ones from 100 on.
  auto log = engine.DrainEnforcementLog(0);
  ASSERT_EQ(log.size(), PolicyEngine::maxLogEntries);
  EXPECT_EQ(log.front().Event.PID, 90u);  // the oldest returned ones went
  EXPECT_EQ(log[9].Event.PID, 99u);
  EXPECT_EQ(log[10].Event.PID, 100u);
}

}  // namespace
}  // namespace quarn::ebpf

namespace quarn::ebpf {
namespace {

TEST_F(PushTest, FastEverySecondMediumEveryThird) {
  IngestStandIn server;
  ASSERT_TRUE(server.Ready());
  trace.HandleRecord(execRecord(7));  // every fast document has something to carry
  PushClient client(server.URL(), "", "", nullptr, &trace, sink);
  // A socket path that does not exist keeps the containers of the test host out of the documents.
  client.containerEnricher = std::make_unique<ContainerEnricher>("/nonexistent/docker.sock");
  ManualClock mc;
  // The last second the loop may reach. The wait for second 10 returns false, which ends Run.
  const TimePoint end = mc.Now() + std::chrono::seconds(9);
  client.clock = mc.AsClock();
  // Replaces the real wait: the clock jumps straight to the requested time, so nine seconds of
  // schedule take no waiting.
  client.waitUntil = [&](std::stop_token, TimePoint at) {
    if (at > end) return false;
    mc.Set(at);
    return true;
  };
  client.Run({});
  std::string kinds;
  for (const auto& r : server.Requests()) {
    auto doc = json::parse(r["body"].get<std::string>());
    // host_info marks a medium document and trace_events a fast one. Both together is the full one
    // that Run sends at the start.
    bool medium = doc.contains("host_info"), fast = doc.contains("trace_events");
    kinds += medium && fast ? 'A' : medium ? 'M' : 'F';
  }
  // both due at 3, 6 and 9: the medium one goes first, the fast one right after
  EXPECT_EQ(kinds, "AFFMFFFMFFFMF");
}

}  // namespace
}  // namespace quarn::ebpf
