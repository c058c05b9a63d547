// The tracer's local API and the live event stream as curl meets them over a loopback server,
// with a trace manager that was never started (records go straight in) and, for the stream's
// cadences, a source of fixed documents and a ticker the test drives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ebpf/firewall_http_handler.h"
#include "ebpf/sse_handler.h"
#include "ebpf/stream_source.h"
#include "ebpf/trace_http_handler.h"
#include "ebpf/trace_manager.h"
#include "net/http_server.h"
#include "engine/challenge/browser/chromium_pipe.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace quarn::ebpf {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;

bool curlAvailable() { return RunCommand("command -v curl >/dev/null").status == 0; }

// The stream's handler first, then the trace API, as the agent offers them.
class LoopbackAPI {
 public:
  // Handlers are tried in order and the first to return true has answered. 418 marks a request
  // that none of them took, which tells it apart from a 404 that a handler chose to send.
  // handlers_ is declared before server_, so it outlives the server whose callback reads it.
  LoopbackAPI(std::vector<std::function<bool(net::HttpRequest&, net::HttpResponse&)>> handlers)
      : handlers_(std::move(handlers)),
        server_(net::ServerOptions{.threads = 2}, net::MakeAsync([this](net::HttpRequest& req, net::HttpResponse& resp) {
                  for (auto& h : handlers_) {
                    if (h(req, resp)) return;
                  }
                  resp.status = 418;
                })) {
    // Port 0 lets the kernel pick a free one, and URL() asks the server which it was. A
    // constructor cannot use ASSERT, which returns a value-less result, so a failed listen is
    // reported with ADD_FAILURE.
    auto st = server_.ListenTCP("127.0.0.1:0");
    if (!st) ADD_FAILURE() << st.error().message;
    server_.Start();
  }
  ~LoopbackAPI() { server_.Stop(); }
  std::string URL(std::string_view path) const { return "http://" + server_.BoundAddress() + std::string(path); }

 private:
  std::vector<std::function<bool(net::HttpRequest&, net::HttpResponse&)>> handlers_;
  net::HttpServer server_;
};

struct TraceAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// curl appends the content type and the status, each after a line break, so the answer is cut from
// its end and the body may hold line breaks itself. For "[]" the output is "[]",
// "application/json" and "200" on three lines.
TraceAnswer curl(const std::string& args) {
  auto r = RunCommand("curl -sS -o - -w '\\n%{content_type}\\n%{http_code}' " + args + " 2>&1");
  TraceAnswer a;
  auto last = r.output.rfind('\n');
  auto prev = last == std::string::npos ? std::string::npos : r.output.rfind('\n', last - 1);
  // Fewer than two line breaks means that curl did not print its trailer. Its error text is in the
  // output too, as stderr is merged in.
  if (prev == std::string::npos) {
    ADD_FAILURE() << "curl: " << r.output;
    return a;
  }
  a.status = std::atoi(r.output.c_str() + last + 1);
  a.contentType = r.output.substr(prev + 1, last - prev - 1);
  a.body = r.output.substr(0, prev);
  return a;
}

std::vector<uint8_t> record(uint32_t type, uint32_t severity, uint32_t pid, std::string_view comm) {
  RawTraceEvent r{};
  r.EventType = type;
  r.Severity = severity;
  r.PID = pid;
  // At most one byte less than the size of Comm is copied, so the zeroed last byte ends the name.
  std::memcpy(r.Comm, comm.data(), std::min(comm.size(), sizeof r.Comm - 1));
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

TEST(TraceAPI, QueryReaders) {
  struct Case {
    const char* target;
    int limit;         // traceQueryInt("limit", 200)
    uint32_t severity;  // traceQuerySeverity("min_severity")
  };
  // unused
  const Case cases[] = {
      {"/x", 200, 0},
      {"/x?limit=5&min_severity=HIGH", 5, 3},
      {"/x?limit=%2B7&min_severity=low", 7, 1},
      {"/x?limit=0&min_severity=medium", 200, 2},
      {"/x?limit=-3&min_severity=Critical", 200, 4},
      {"/x?limit=abc&min_severity=info", 200, 0},
      {"/x?limit=&min_severity=", 200, 0},
      {"/x?limit=9&limit=4&min_severity=bogus", 9, 0},
  };
  // A limit must be a positive number, or the default of 200 applies, and of two limits the first
  // counts. %2B decodes to a plus sign, which is accepted. Severities rank from low 1 to critical
  // 4 in either case, and info, empty and unknown words all give 0, no filter.
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.target = c.target;
    EXPECT_EQ(traceQueryInt(req, "limit", 200), c.limit) << c.target;
    EXPECT_EQ(traceQuerySeverity(req, "min_severity"), c.severity) << c.target;
  }
  // 0 stands for "no valid id", so a policy can't be addressed as 0. The last path is 2^32 + 1, of
  // which the low 32 bits are 1.
  const std::pair<const char*, uint32_t> ids[] = {
      {"/api/ebpf/trace/policies/7", 7},       {"/api/ebpf/trace/policies/+7", 7},
      {"/api/ebpf/trace/policies/0", 0},       {"/api/ebpf/trace/policies/-7", 0},
      {"/api/ebpf/trace/policies/7x", 0},      {"/api/ebpf/trace/policies/", 0},
      {"/api/ebpf/trace/policies/4294967297", 1},  // low 32 bits
  };
  for (const auto& [path, want] : ids) EXPECT_EQ(extractPolicyID(path), want) << path;
}

class TraceAPITest : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_PEER(curlAvailable(), "curl (Debian curl)"); }

  // trace is declared before api, so the server is stopped and gone before the manager its
  // handlers point to. The handlers are built anew for each request, and what lasts between
  // requests is in trace.
  TraceManager trace{TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {}};
  LoopbackAPI api{{[this](net::HttpRequest& q, net::HttpResponse& r) { return SSEHandler(nullptr, &trace).Handle(q, r); },
                   [this](net::HttpRequest& q, net::HttpResponse& r) { return TraceHTTPHandler(&trace).Handle(q, r); }}};
};

TEST_F(TraceAPITest, Routes) {
  EnforcementPolicy p;
  p.Name = "no shells";
  p.Enabled = true;
  p.Action = "alert";
  p.MatchComm = "sh";
  auto added = trace.AddPolicy(p);
  ASSERT_TRUE(added);
  // oldest to newest: a low exec by sh (alerted), a high file event, a critical exec
  trace.HandleRecord(record(QUARN_EV_EXECVE, 1, 100, "sh"));
  trace.HandleRecord(record(QUARN_EV_UNLINK, 3, 101, "rm"));
  trace.HandleRecord(record(QUARN_EV_EXECVE, 4, 102, "nc"));

  // A body that isn't an array gives 999999, a pid no case expects. An error document therefore
  // shows as a mismatch instead of passing for an empty list.
  auto pids = [](const std::string& body) {
    std::vector<uint32_t> out;
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_array()) return std::vector<uint32_t>{999999};
    for (const auto& e : doc) out.push_back(e.value("pid", 0u));
    return out;
  };
  struct Case {
    const char* path;
    std::vector<uint32_t> want;
  };
  // The answers run from oldest to newest, and a limit keeps the newest: limit=2 gives 101 and
  // 102. min_severity includes the named level, so high keeps both 3 and 4.
  const Case events[] = {
      {"/api/ebpf/trace/events", {100, 101, 102}},
      {"/api/ebpf/trace/events?limit=2", {101, 102}},
      {"/api/ebpf/trace/events?limit=0", {100, 101, 102}},
      {"/api/ebpf/trace/events?min_severity=high", {101, 102}},
      {"/api/ebpf/trace/events?min_severity=HIGH&limit=1", {102}},
      {"/api/ebpf/trace/events?min_severity=info", {100, 101, 102}},
      {"/api/ebpf/trace/events/process", {100, 102}},
      {"/api/ebpf/trace/events/process?min_severity=critical", {102}},
      {"/api/ebpf/trace/events/file", {101}},
      {"/api/ebpf/trace/events/network", {}},
      {"/api/ebpf/trace/events/security", {}},
  };
  for (const auto& c : events) {
    auto a = curl("'" + api.URL(c.path) + "'");
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.contentType, "application/json") << c.path;
    EXPECT_EQ(pids(a.body), c.want) << c.path << ": " << a.body;
  }

  struct Plain {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string contentType;
  };
  const std::string policyID = std::to_string(added->ID);
  // A single policy exists, so an id 40 higher is valid in form but belongs to none: a 404 rather
  // than a 400.
  const std::string missing = std::to_string(added->ID + 40);
  const Plain plain[] = {
      {"GET", "/api/ebpf/trace/config", 500, R"({"error":"trace config map not available"})", "application/json"},
      {"GET", "/api/ebpf/trace/policies/abc", 400, R"({"error":"invalid policy id"})", "application/json"},
      {"GET", "/api/ebpf/trace/policies/0", 400, R"({"error":"invalid policy id"})", "application/json"},
      {"GET", "/api/ebpf/trace/policies/" + missing, 404, "{\"error\":\"policy " + missing + " not found\"}",
       "application/json"},
      {"GET", "/api/ebpf/trace/nothing", 404, R"({"error":"not found"})", ""},
      {"POST", "/api/ebpf/trace/events", 404, R"({"error":"not found"})", ""},
      {"DELETE", "/api/ebpf/trace/policies", 404, R"({"error":"not found"})", ""},
      {"GET", "/api/ebpf/other", 418, "", ""},
  };
  // The config is a 500 because no map was loaded. An unknown policy is a 404 with a JSON content
  // type, an unknown route a 404 without one, and a path outside the trace API falls through both
  // handlers to the 418.
  for (const auto& c : plain) {
    auto a = curl("-X " + c.method + " '" + api.URL(c.path) + "'");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(a.contentType, c.contentType) << c.method << " " << c.path;
  }

  auto policy = json::parse(curl(api.URL("/api/ebpf/trace/policies/" + policyID)).body, nullptr, false);
  EXPECT_EQ(policy.value("name", ""), "no shells");
  // Of the three records, just the one by "sh" matched.
  EXPECT_EQ(policy.value("hit_count", 0), 1);
  auto list = json::parse(curl(api.URL("/api/ebpf/trace/policies")).body, nullptr, false);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 1u);

  auto types = json::parse(curl(api.URL("/api/ebpf/trace/types")).body, nullptr, false);
  ASSERT_TRUE(types.is_array());
  ASSERT_EQ(types.size(), 27u);
  // The list has no gaps and is sorted: index 0 holds id 1 and index 26 holds id 27.
  for (uint32_t i = 0; i < 27; ++i) EXPECT_EQ(types[i].value("id", 0u), i + 1);
  EXPECT_EQ(types[0].value("name", ""), TraceEventType(1).Name);
  EXPECT_EQ(types[0].value("category", ""), categoryName(TraceEventType(1).Category));

  auto status = json::parse(curl(api.URL("/api/ebpf/trace/status")).body, nullptr, false);
  // The fallback passed to value() is the wrong answer on purpose, here and below, so a missing
  // key fails the test.
  EXPECT_EQ(status.value("running", true), false);
  EXPECT_EQ(status.value("events_total", 0), 3);
  EXPECT_EQ(curl(api.URL("/api/ebpf/trace/stats")).status, 200);

  auto log = json::parse(curl(api.URL("/api/ebpf/trace/enforcement-log")).body, nullptr, false);
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value("policy_name", ""), "no shells");
  auto cleared = curl("-X DELETE " + api.URL("/api/ebpf/trace/enforcement-log"));
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"status":"cleared"})");
  // Clearing a log that is already empty gives the same answer, so a client may repeat the call.
  EXPECT_EQ(curl("-X DELETE " + api.URL("/api/ebpf/trace/enforcement-log")).body, R"({"status":"cleared"})");
  EXPECT_EQ(curl(api.URL("/api/ebpf/trace/enforcement-log")).body, "[]");
}

// A firewall or tracer that is not running: its status says so and why, its other routes answer
// 503 with the reason, and what is no route stays 404 (as the agent offers them: trace first).
TEST(NotRunningAPIs, StatusSaysWhyOtherRoutesAnswer503) {
  QUARN_REQUIRE_PEER(curlAvailable(), "curl (Debian curl)");
  Status idle;
  idle.Interface = "veth-x";
  idle.PinPath = "/sys/fs/bpf/x";
  const std::string fwWhy = "eBPF start failed: load XDP: open /opt/x.o: No such file or directory";
  const std::string trWhy = "runtime tracing not enabled: start the agent with --trace";
  auto trace = TraceHTTPHandler::NotRunning(trWhy);
  auto firewall = FirewallHTTPHandler::NotRunning(idle, fwWhy);
  // Both handlers are held by reference, so they are declared before the server and outlive it.
  LoopbackAPI api{{[&](net::HttpRequest& q, net::HttpResponse& r) { return trace.Handle(q, r); },
                   [&](net::HttpRequest& q, net::HttpResponse& r) { return firewall.Handle(q, r); }}};
  const json fw503 = {{"error", "eBPF dataplane is not running"}, {"code", "EBPF_NOT_RUNNING"}, {"reason", fwWhy}};
  const json tr503 = {{"error", "runtime tracer is not running"}, {"code", "TRACE_NOT_RUNNING"}, {"reason", trWhy}};
  struct Case {
    std::string method, path;
    int status;
    json body;  // null: an empty body
  };
  // The queries, ids and bodies are never looked at: a known route gives 503 whatever is asked of
  // it. The tracer's 404 carries a JSON body and the firewall's an empty one, and neither is the
  // 418 that would mean no handler took the request.
  const Case cases[] = {
      {"GET", "/api/ebpf/metrics", 503, fw503},
      {"POST", "/api/ebpf/blocklist", 503, fw503},
      {"DELETE", "/api/ebpf/port-policies", 503, fw503},
      {"PUT", "/api/ebpf/geo/blocked", 503, fw503},
      {"GET", "/api/ebpf/trace/events?limit=5", 503, tr503},
      {"GET", "/api/ebpf/trace/events/file", 503, tr503},
      {"GET", "/api/ebpf/trace/policies/3", 503, tr503},
      {"DELETE", "/api/ebpf/trace/enforcement-log", 503, tr503},
      {"GET", "/api/ebpf/trace/nothing", 404, {{"error", "not found"}}},
      {"POST", "/api/ebpf/status", 404, nullptr},
      {"GET", "/api/ebpf/status/", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto a = curl("-X " + c.method + " '" + api.URL(c.path) + "'");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.body.is_null()) {
      EXPECT_EQ(a.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(json::parse(a.body, nullptr, false), c.body) << c.method << " " << c.path << ": " << a.body;
    }
  }
  // The status route alone stays at 200, so a caller can learn the reason without treating the
  // answer as a failure.
  auto fw = curl(api.URL("/api/ebpf/status"));
  EXPECT_EQ(fw.status, 200);
  auto fwDoc = json::parse(fw.body, nullptr, false);
  EXPECT_EQ(fwDoc.value("running", true), false) << fw.body;
  EXPECT_EQ(fwDoc.value("reason", ""), fwWhy);
  EXPECT_EQ(fwDoc.value("interface", ""), "veth-x");
  EXPECT_EQ(fwDoc.value("pin_path", ""), "/sys/fs/bpf/x");
  auto tr = curl(api.URL("/api/ebpf/trace/status"));
  EXPECT_EQ(tr.status, 200);
  auto trDoc = json::parse(tr.body, nullptr, false);
  EXPECT_EQ(trDoc.value("running", true), false) << tr.body;
  EXPECT_EQ(trDoc.value("reason", ""), trWhy);
  // -1 as the fallback separates a missing key from a real count of 0.
  EXPECT_EQ(trDoc.value("probes", -1), 0);
}

// Names are trimmed of spaces and tabs and put in lower case, while empty and unknown ones are
// dropped. An empty result is not an error: the stream then uses its default channels, as the
// channel test below shows.
TEST(SSEChannels, Parse) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Metrics, STATUS", {"metrics", "status"}},
      {" trace ,\tenforcement ", {"trace", "enforcement"}},
      {"bogus", {}},
      {"", {}},
      {",,stats,", {"stats"}},
      {"metrics,events,connections,bandwidth,status,trace,stats,enforcement",
       {"metrics", "events", "connections", "bandwidth", "status", "trace", "stats", "enforcement"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelNames(parseChannels(c.value)), c.want) << c.value;
}

// Every source has something, each frame names its channel.
class FixedSource : public StreamSource {
 public:
  // The two flags change just what HasFirewall and HasTrace report. The documents are there either
  // way, so a channel missing from a stream was left out by the handler and not for want of data.
  FixedSource(bool firewall, bool trace) : firewall_(firewall), trace_(trace) {}
  bool HasFirewall() const override { return firewall_; }
  bool HasTrace() const override { return trace_; }
  ordered_json Status() override { return {{"src", "status"}}; }
  std::optional<ordered_json> Metrics() override { return ordered_json{{"src", "metrics"}}; }
  std::optional<ordered_json> Events() override { return ordered_json{{"src", "events"}}; }
  std::optional<ordered_json> Connections() override { return ordered_json{{"src", "connections"}}; }
  std::optional<ordered_json> Bandwidth() override { return ordered_json{{"src", "bandwidth"}}; }
  std::optional<ordered_json> Trace() override { return ordered_json::array({"trace"}); }
  std::optional<ordered_json> Stats() override { return ordered_json{{"src", "stats"}}; }
  std::optional<ordered_json> Enforcement() override { return ordered_json::array({"enforcement"}); }

 private:
  bool firewall_, trace_;
};

// Ticks when the test says so; counts the tickers alive.
struct ManualClock {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t ticks = 0;
  int alive = 0;

  class Ticker : public StreamTicker {
   public:
    // The count goes up when a stream gets its ticker and down when the ticker is destroyed, so
    // Alive() tells how many streams are still running.
    explicit Ticker(ManualClock& c) : c_(c) {
      std::lock_guard lock(c_.mu);
      ++c_.alive;
    }
    ~Ticker() override {
      std::lock_guard lock(c_.mu);
      --c_.alive;
    }
    // Each ticker counts the ticks it has used, so a tick given while its stream was busy is not
    // lost. seen_ starts at 0 and not at the current count: after three ticks a new ticker returns
    // three times without waiting. It has no timeout and never returns false, so a stream ends
    // just when its handler finds the client gone, and the test must keep ticking for that.
    bool Wait() override {
      std::unique_lock lock(c_.mu);
      c_.cv.wait(lock, [&] { return c_.ticks > seen_; });
      ++seen_;
      return true;
    }

   private:
    ManualClock& c_;
    uint64_t seen_ = 0;
  };

  // The tickers hold a reference to this clock, so it must outlive the streams. That is why tests
  // wait for Alive() to be 0 before they end.
  TickerFactory Factory() {
    return [this] { return std::make_unique<Ticker>(*this); };
  }
  void Tick() {
    std::lock_guard lock(mu);
    // The count changes under the lock that Wait holds while it checks, so a wake-up can't slip in
    // between the check and the sleep.
    ++ticks;
    cv.notify_all();
  }
  int Alive() {
    std::lock_guard lock(mu);
    return alive;
  }
};

// "channel id" per frame and "hb id" per heartbeat, in order.
std::vector<std::string> frames(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    // A blank line ends a frame. What follows the last one is still being written and is left out.
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) return out;
    std::string_view block(text.data() + at, end - at);
    if (block.starts_with(": hb ")) {
      out.push_back("hb " + std::string(block.substr(5)));
    } else if (block.starts_with("event: ")) {
      // In "event: status", "id: 1", "data: ..." the first line break is at 13, so the id starts
      // at 13 + 5 = 18. The next break is at 19 and the data starts at 19 + 7 = 26. The data must
      // parse as JSON, or the tag says so and the comparison fails.
      auto nl = block.find('\n');
      auto idEnd = block.find('\n', nl + 1);
      auto name = block.substr(7, nl - 7);
      auto id = block.substr(nl + 5, idEnd - nl - 5);  // "\nid: "
      auto data = json::parse(block.substr(idEnd + 7), nullptr, false);  // "\ndata: "
      std::string tag = std::string(name) + " " + std::string(id);
      if (data.is_discarded()) tag += " (bad data)";
      out.push_back(tag);
    } else {
      // An unexpected block is kept with its text, so it shows up in the failed comparison instead
      // of vanishing.
      out.push_back("? " + std::string(block));
    }
    at = end + 2;
  }
}

// curl -N on a stream, its output in a file the test reads.
class StreamClient {
 public:
  explicit StreamClient(const std::string& url) : dir_("sse-client"), out_(dir_.path() / "out") {
    // exec replaces the shell with curl, so pid_ is curl itself and the SIGTERM in Close reaches
    // it. -N turns off curl's output buffering; without it frames could sit unseen until much
    // later.
    pid_ = quarn::testing::Spawn({"sh", "-c", "exec curl -sSN '" + url + "' > '" + out_.string() + "' 2>&1"});
  }
  ~StreamClient() { Close(); }
  void Close() {
    // A test may close the client early. pid_ is then -1, and the destructor's second call does
    // nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The shell creates the file a moment after the spawn, so until then the output is empty.
  std::string Output() const { return std::filesystem::exists(out_) ? ReadFile(out_) : ""; }
  bool WaitFor(std::string_view mark) {
    return quarn::testing::WaitUntil([&] { return Output().find(mark) != std::string::npos; });
  }

 private:
  TempDir dir_;
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

class SSEStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { QUARN_REQUIRE_PEER(curlAvailable(), "curl (Debian curl)"); }
  // As a member of the fixture, the clock is destroyed after the handler and server that a test
  // body creates.
  ManualClock clock;
};

TEST_F(SSEStreamTest, CadencesFollowTheCounter) {
  SSEHandler handler(std::make_shared<FixedSource>(true, true), clock.Factory());
  LoopbackAPI api{{[&](net::HttpRequest& q, net::HttpResponse& r) { return handler.Handle(q, r); }}};
  StreamClient client(api.URL("/api/ebpf/stream"));
  // Each tick waits for the last frame of the step before, so the frames can be told apart by
  // tick.
  ASSERT_TRUE(client.WaitFor("id: 8\n")) << client.Output();
  clock.Tick();
  ASSERT_TRUE(client.WaitFor(": hb 13\n\n")) << client.Output();
  clock.Tick();
  ASSERT_TRUE(client.WaitFor(": hb 21\n\n")) << client.Output();
  // Frames and ticks draw on one counter. The opening burst takes 1 to 8, the first tick itself
  // takes 9, its frames 10 to 13, and the heartbeat repeats the last number. The second tick takes
  // 14, and connections, bandwidth and stats join it again, up to 21.
  const std::vector<std::string> want = {
      "status 1", "metrics 2", "events 3", "connections 4", "bandwidth 5", "trace 6", "stats 7", "enforcement 8",
      "metrics 10", "events 11", "trace 12", "enforcement 13", "hb 13",
      "metrics 15", "events 16", "trace 17", "enforcement 18", "connections 19", "bandwidth 20", "stats 21", "hb 21"};
  EXPECT_EQ(frames(client.Output()), want);

  // the client leaves: the next ticks find the connection gone and the stream ends with its ticker
  client.Close();
  // The server notices a closed connection when it writes, and the first write may still succeed,
  // so the clock ticks on each poll until the ticker is gone.
  EXPECT_TRUE(quarn::testing::WaitUntil([&] {
    clock.Tick();
    return clock.Alive() == 0;
  }));
}

// Streams opened and closed over and over: each ends at the tick after its client left, its
// thread and ticker with it, so threads and address space stay flat (an unjoined thread would
// keep its stack mapped).
TEST_F(SSEStreamTest, OpenAndCloseCyclesLeaveNothingBehind) {
  SSEHandler handler(std::make_shared<FixedSource>(false, false), clock.Factory());
  LoopbackAPI api{{[&](net::HttpRequest& q, net::HttpResponse& r) { return handler.Handle(q, r); }}};
  uint16_t port = quarn::testing::PortOf(api.URL(""));
  // The connection closes at the end of the scope, right after the first frame, while its stream
  // is still running on the server.
  auto cycle = [&] {
    quarn::testing::RawConn c(port);
    EXPECT_TRUE(c.Send("GET /api/ebpf/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = c.ReadUntil("event: status\nid: 1\n", std::chrono::seconds(5));
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  };
  // Each poll also ticks, because a stream waiting in its ticker would otherwise never look at its
  // connection.
  auto drained = [&] {
    return quarn::testing::WaitUntil([&] {
      clock.Tick();
      return clock.Alive() == 0;
    });
  };
  const int n = quarn::testing::StreamCycles(300);
  auto cycles = [&] {
    // Stops at the first failed cycle, so one fault isn't reported hundreds of times.
    for (int i = 1; i <= n && !HasFailure(); ++i) {
      cycle();
      // Streams whose clients left can pile up between ticks, so several end at once. For 300
      // cycles this makes 15 ticks.
      if (i % 20 == 0) clock.Tick();  // a second passes now and then
    }
  };
  // a first round settles what stays (the allocator's per-thread arenas, which the second round
  // reuses); the second must leave nothing
  cycles();
  ASSERT_TRUE(drained());
  auto before = quarn::testing::SelfFigures();
  cycles();
  EXPECT_TRUE(drained()) << clock.Alive() << " streams left";
  // The ticker count can reach 0 a little before the thread has ended, so the thread count is
  // given time to fall.
  EXPECT_TRUE(quarn::testing::WaitUntil([&] { return quarn::testing::SelfFigures().threads <= before.threads; }));
  auto after = quarn::testing::SelfFigures();
  std::printf("%d cycles: threads %ld -> %ld, VmSize %ld -> %ld KiB, VmRSS %ld -> %ld KiB\n", n, before.threads,
              after.threads, before.vmSizeKiB, after.vmSizeKiB, before.rssKiB, after.rssKiB);
  // The limit is 256 MiB in KiB. With the usual 8 MiB of stack, 32 threads left unjoined would
  // reach it, while the allocator's own small changes stay below.
  EXPECT_LT(after.vmSizeKiB - before.vmSizeKiB, 256 * 1024) << "address space grew with the streams";
}

TEST_F(SSEStreamTest, ChannelsAndSources) {
  struct Case {
    const char* name;
    bool firewall, trace;
    const char* query;
    std::vector<std::string> burst;  // then the first tick's frames up to its heartbeat
  };
  // A source that is absent leaves out its channels even when they were asked for. In the second
  // case nothing is left for the burst, so the tick takes number 1 and the heartbeat shows it. In
  // the last, the burst ends at 4, the tick takes 5, and stats sits out the first tick.
  const Case cases[] = {
      {"neither manager", false, false, "", {"status 1", "hb 2"}},
      {"trace only asked, no tracer", false, false, "?channels=trace", {"hb 1"}},
      {"firewall defaults", true, false, "", {"status 1", "metrics 2", "events 3", "connections 4", "bandwidth 5",
                                              "metrics 7", "events 8", "hb 8"}},
      {"picked, any case", true, true, "?channels=Metrics,%20STATUS", {"status 1", "metrics 2", "metrics 4", "hb 4"}},
      {"bogus gives defaults", false, true, "?channels=bogus",
       {"status 1", "trace 2", "stats 3", "enforcement 4", "trace 6", "enforcement 7", "hb 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock per case starts at 0 ticks. With a shared one, the ticks of earlier cases would be
    // due at once in a new stream and spoil its numbers.
    ManualClock local;
    SSEHandler handler(std::make_shared<FixedSource>(c.firewall, c.trace), local.Factory());
    LoopbackAPI api{{[&](net::HttpRequest& q, net::HttpResponse& r) { return handler.Handle(q, r); }}};
    StreamClient client(api.URL(std::string("/api/ebpf/stream") + c.query));
    // The stream must have its ticker before the case goes on, or the wait for 0 at the end could
    // succeed before the stream had begun.
    ASSERT_TRUE(quarn::testing::WaitUntil([&] { return local.Alive() == 1; }));
    local.Tick();
    ASSERT_TRUE(client.WaitFor(": hb ")) << client.Output();
    EXPECT_EQ(frames(client.Output()), c.burst);
    client.Close();
    EXPECT_TRUE(quarn::testing::WaitUntil([&] {
      local.Tick();
      return local.Alive() == 0;
    }));
  }
}

TEST_F(SSEStreamTest, MethodsAndHeaders) {
  SSEHandler handler(std::make_shared<FixedSource>(false, false), clock.Factory());
  LoopbackAPI api{{[&](net::HttpRequest& q, net::HttpResponse& r) { return handler.Handle(q, r); }}};
  // A preflight as a browser would send it from another origin: methods and headers are named, but
  // no origin is allowed.
  auto options = RunCommand("curl -sS -i -X OPTIONS -H 'Origin: http://127.0.0.2:9' " + api.URL("/api/ebpf/stream"));
  EXPECT_NE(options.output.find("HTTP/1.1 204"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("Access-Control-Allow-Methods: GET, OPTIONS\r\n"), std::string::npos);
  EXPECT_NE(options.output.find("Access-Control-Allow-Headers: Cache-Control, Last-Event-ID\r\n"), std::string::npos);
  EXPECT_EQ(options.output.find("Access-Control-Allow-Origin"), std::string::npos) << options.output;

  // Other methods get 405 with an empty body and, as the second request shows, none of the
  // cross-origin headers.
  auto post = curl("-X POST " + api.URL("/api/ebpf/stream"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  auto postHeaders = RunCommand("curl -sS -i -X POST " + api.URL("/api/ebpf/stream"));
  EXPECT_EQ(postHeaders.output.find("Access-Control"), std::string::npos) << postHeaders.output;

  // a stream's headers: the first burst has gone out with them
  auto head = RunCommand("curl -sS -i -N --max-time 2 " + api.URL("/api/ebpf/stream") + " 2>/dev/null");
  // The stream doesn't end by itself, so curl stops after its two seconds. The clock has not
  // ticked yet, so the output is the headers and the opening burst.
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache, no-store, must-revalidate\r\n",
                        "X-Accel-Buffering: no\r\n", "Access-Control-Allow-Methods: GET, OPTIONS\r\n"}) {
    EXPECT_NE(head.output.find(h), std::string::npos) << h << head.output;
  }
  EXPECT_EQ(head.output.find("Access-Control-Allow-Origin"), std::string::npos) << head.output;
  // The whole frame is matched with its closing blank line, without which an EventSource would not
  // deliver it.
  EXPECT_NE(head.output.find("event: status\nid: 1\ndata: {\"src\":\"status\"}\n\n"), std::string::npos) << head.output;
  EXPECT_TRUE(quarn::testing::WaitUntil([&] {
    clock.Tick();
    return clock.Alive() == 0;
  }));
}

// A page at "/page" that reads the first status frame of the stream at streamURL.
bool servePage(net::HttpRequest& req, net::HttpResponse& resp, const std::string& streamURL) {
  // Any other path is passed on, so the page can share a server with the stream's handler.
  if (req.Path() != "/page") return false;
  resp.SetHeader("Content-Type", "text/html");
  // The promise settles on the first status frame or on the first error, whichever comes first.
  // Both ways close the EventSource, which would otherwise reconnect by itself.
  resp.body = "<!doctype html><script>window.result = new Promise(resolve => {"
              "const es = new EventSource('" + streamURL + "');"
              "es.addEventListener('status', e => { es.close(); resolve('read ' + e.data); });"
              "es.onerror = () => { es.close(); resolve('error'); };});</script>";
  return true;
}

TEST_F(SSEStreamTest, PagesOfOtherOriginsCannotReadIt) {
  QUARN_REQUIRE_PEER(std::filesystem::exists("/usr/bin/chromium"), "chromium (Debian chromium)");
  SSEHandler handler(std::make_shared<FixedSource>(false, false), clock.Factory());
  // The handlers capture the string by reference because the stream's port is not known until its
  // server listens. It is filled in before the browser starts, so no page is served with an empty
  // URL.
  std::string streamURL;
  LoopbackAPI stream{{[&](net::HttpRequest& q, net::HttpResponse& r) { return handler.Handle(q, r); },
                      [&](net::HttpRequest& q, net::HttpResponse& r) { return servePage(q, r, streamURL); }}};
  streamURL = stream.URL("/api/ebpf/stream");
  // Same page and same host but another port, and that already makes it another origin.
  LoopbackAPI other{{[&](net::HttpRequest& q, net::HttpResponse& r) { return servePage(q, r, streamURL); }}};

  TempDir profile("sse-chromium");
  auto browser = quarn::testing::ChromiumPipe::Launch(profile.str());
  ASSERT_TRUE(browser) << browser.error().message;
  // Each step that fails returns its own text instead of stopping the test, so the comparison
  // below shows how far the page got.
  auto readFrom = [&](const std::string& pageURL) -> std::string {
    auto session = (*browser)->NewPage();
    if (!session) return "no page: " + session.error().message;
    auto nav = (*browser)->Call("Page.navigate", {{"url", pageURL}}, *session);
    if (!nav) return "no navigation: " + nav.error().message;
    // Before the page's script has run, window.result is undefined. Afterwards it is a promise,
    // whose type is "object".
    bool loaded = quarn::testing::WaitUntil([&] {
      auto t = (*browser)->Evaluate(*session, "typeof window.result");
      return t && *t == "object";
    });
    if (!loaded) return "page did not load";
    // Evaluating the promise gives the text it was resolved with, either "read ..." or "error".
    auto r = (*browser)->Evaluate(*session, "window.result");
    return r && r->is_string() ? r->get<std::string>() : "no result";
  };
  // same origin as the stream: the browser hands the frame over, so the page itself works
  EXPECT_EQ(readFrom(stream.URL("/page")), R"(read {"src":"status"})");
  // another loopback origin (another port): no allow-origin header, so the read fails
  EXPECT_EQ(readFrom(other.URL("/page")), "error");

  browser->reset();  // its connections go with it, and the streams end
  // The server's streams must end before the handler and the clock go out of scope, so the test
  // ticks until none is left.
  EXPECT_TRUE(quarn::testing::WaitUntil([&] {
    clock.Tick();
    return clock.Alive() == 0;
  }));
}

}  // namespace
}  // namespace quarn::ebpf
