// The firewall API as local tools meet it: curl over the agent's TCP listener and unix socket,
// against a real manager on the test veth, behind the agent's gate. Refusals are checked with
// another user (runuser -u nobody), cross-site request shapes, and a peer in the other network
// namespace.
#include <sys/stat.h>

#include <csignal>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/service/agent_run.h"
#include "common/log.h"
#include "ebpf/firewall_fixture.h"
#include "ebpf/firewall_http_handler.h"

namespace quarn::ebpf::testing {
namespace {

using nlohmann::json;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// The && makes the shell's status 0 only when both tools are found, so one missing tool is enough
// to turn the requirement down.
bool haveCurl() { return RunCommand("command -v curl >/dev/null && command -v runuser >/dev/null").status == 0; }

// What one request got back. A default-made Answer has status 0, which no HTTP server sends, so an
// answer that never arrived fails the status checks.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, which the
  // caller has to test with is_discarded() before looking inside.
  json doc() const { return json::parse(body, nullptr, false); }
};

// Between the answers of one curl run: the body, this mark, the content type and the status.
constexpr std::string_view kMark = "\n<<quarn-test-answer>>";

// curl's output: the body, then the content type and the status on lines of their own.
Answer parseCurl(const quarn::testing::CommandResult& r) {
  // Splits from the end, so newlines inside the body do no harm. For "{}\napplication/json\n200"
  // the last newline is at 19 and the one before at 2: status 200, type the 16 characters from 3,
  // body the first 2. The write-out format must not end in a newline, or the status would be read
  // from the empty text after it. Output without two newlines gives a default Answer.
  Answer a;
  auto last = r.output.rfind('\n');
  if (last == std::string::npos) return a;
  auto prev = r.output.rfind('\n', last - 1);
  if (prev == std::string::npos) return a;
  a.status = std::atoi(r.output.c_str() + last + 1);
  a.contentType = r.output.substr(prev + 1, last - prev - 1);
  a.body = r.output.substr(0, prev);
  return a;
}

// One agent serving the firewall API over TCP and a unix socket, its manager switchable.
class AgentAPI {
 public:
  // Starts agent::Run on a thread of its own and returns once the agent serves or has ended early.
  // The callbacks capture this, so the object must stay where it is until the destructor has
  // waited for that thread.
  explicit AgentAPI(agent::Config cfg) : dir_("fwapi-agent") {
    ::chmod(dir_.str().c_str(), 0755);  // other users reach the socket, and are refused by the gate
    // The agent gets a small rule set from the source tree and no setup file or country database,
    // so its start does not depend on files installed on the machine.
    WriteFile(dir_.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" +
                                               std::string(QUARN_SOURCE_DIR) +
                                               "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
    options_.executor.load.WorkingDir = dir_.str();
    // Each variable reads as unset, which keeps the environment of the test process out of the
    // agent's configuration.
    options_.executor.load.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    options_.startHostAgent = [this](std::stop_token, const agent::Config&) {
      agent::HostAgentParts parts;
      // The manager is loaded anew for each request, and the handler is made around it on the
      // spot. That is why a test can switch managers while the agent goes on serving.
      parts.handlers.push_back([this](net::HttpRequest& req, net::HttpResponse& resp) {
        return FirewallHTTPHandler(manager.load()).Handle(req, resp);
      });
      return parts;
    };
    // Listen addresses ending in ":0" get their port when bound, so the address to call is first
    // known here. Both strings are written before set_value(), and the constructor waits on that
    // promise, so the test thread sees them complete.
    options_.onServing = [this](const std::vector<agent::httpListener>& ls) {
      for (const auto& l : ls) (l.isSocket ? socket_ : tcp_) = l.address;
      serving_.set_value();
    };
    // "auto" is a word of this class, not of the agent: it becomes a socket path in the temporary
    // directory. This has to come before the lambda below copies cfg.
    if (cfg.SocketPath == "auto") cfg.SocketPath = (dir_.path() / "api.sock").string();
    run_ = std::async(std::launch::async, [this, cfg] { return agent::Run(stop_.get_token(), cfg, options_); });
    auto ready = serving_.get_future();
    // Waits on both futures in turns. A Run that fails before it serves never fulfils the promise,
    // so waiting for the promise alone would hang the test.
    while (ready.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        // get() uses up the future and leaves run_ invalid, which the destructor checks. Ending
        // early without an error counts as a failure too, since nothing is being served.
        auto st = run_.get();
        ADD_FAILURE() << "agent did not start: " << (st ? std::string("returned") : st.error().message);
        return;
      }
    }
  }
  // Asks the agent to stop, then waits for it, in that order: without the request the wait would
  // have no end. The thread uses members of this object, so it has to be finished before they are
  // destroyed.
  ~AgentAPI() {
    stop_.request_stop();
    if (run_.valid()) run_.get();
  }

  // One request as CallMany puts it on the command line. The path and headers are pasted into a
  // shell command as they stand, so they must bring quoting that suits it.
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    // These are curl arguments, not bare header lines. JSON is the default because the gate
    // answers 415 to writes with the form types; an empty string adds no argument.
    std::string headers = "-H \"Content-Type: application/json\"";
  };

  // Requests in order with one curl (one connection where it can); prefix runs curl as another
  // user or in the peer namespace.
  std::vector<Answer> CallMany(bool overSocket, const std::vector<Request>& requests, const std::string& prefix = "") {
    // The prefix is joined directly to "curl", so it has to end in a space, as in "runuser -u
    // nobody -- ".
    std::string cmd = prefix + "curl -sS";
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      // --next makes curl start over with its per-request options, so the method, headers and body
      // of one request do not carry over to the following one.
      if (i) cmd += " --next";
      // The doubled backslashes leave \n for curl to expand, while the newline that opens kMark is
      // a real one inside the shell's quotes. Each answer thus comes out as body, mark, type,
      // newline, status, newline.
      cmd += " -o - -w \"" + std::string(kMark) + "%{content_type}\\n%{http_code}\\n\" -X " + r.method + " " + r.headers;
      if (!r.body.empty()) {
        // The body goes through a file, so its quotes never meet the shell. curl runs after the
        // whole command is built, so each request needs a file of its own; the counter keeps the
        // names apart across calls as well.
        auto file = dir_.path() / ("body-" + std::to_string(counter_++));
        WriteFile(file, r.body);
        cmd += " --data-binary @" + file.string();
      }
      // Over the socket the host in the URL does not choose where to connect; it only supplies the
      // Host header, and "localhost" is a name the gate accepts.
      cmd += overSocket ? " --unix-socket " + socket_ + " \"http://localhost" + r.path + "\""
                        : " \"http://" + tcp_ + r.path + "\"";
    }
    // curl's error messages are merged into the output, so the failure message below can show why
    // an answer is missing.
    auto out = RunCommand(cmd + " 2>&1").output;
    std::vector<Answer> answers;
    size_t at = 0;
    // Each turn cuts one answer: the body runs from at to the mark, the type to the next newline,
    // the status to the one after. at then moves past that newline to the next body. With an empty
    // body, as for the 404s, the mark stands right at at and the body is "".
    while (true) {
      auto mark = out.find(kMark, at);
      if (mark == std::string::npos) break;
      Answer a;
      a.body = out.substr(at, mark - at);
      auto typeStart = mark + kMark.size();
      auto typeEnd = out.find('\n', typeStart);
      auto codeEnd = out.find('\n', typeEnd + 1);
      a.contentType = out.substr(typeStart, typeEnd - typeStart);
      a.status = std::atoi(out.c_str() + typeEnd + 1);
      answers.push_back(std::move(a));
      at = codeEnd + 1;
    }
    // Reports a shortfall but goes on. The resize then pads with default answers, so callers can
    // index by request number, and the padded ones fail on status 0.
    if (answers.size() != requests.size()) ADD_FAILURE() << "curl answered " << answers.size() << " of " << requests.size() << ":\n" << out;
    answers.resize(requests.size());
    return answers;
  }

  Answer Call(bool overSocket, const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& headers = "-H \"Content-Type: application/json\"", const std::string& prefix = "") {
    // Index 0 exists even when curl failed, because CallMany returns as many answers as it was
    // given requests.
    return CallMany(overSocket, {{method, path, body, headers}}, prefix)[0];
  }

  // Filled in by onServing, so it has a value once the constructor has returned without a failure.
  const std::string& TCP() const { return tcp_; }
  const std::string& Socket() const { return socket_; }

  // Not owned: the manager must outlive its use by the agent. It is atomic because the test thread
  // sets it while the agent handles requests on other threads. It starts null and has to be set
  // before the first firewall request.
  std::atomic<Manager*> manager{nullptr};

 private:
  TempDir dir_;
  agent::RunOptions options_;
  std::stop_source stop_;
  std::promise<void> serving_;
  // Holds Run's result. It is no longer valid when the constructor has already collected an early
  // end.
  std::future<quarn::Status> run_;
  std::string tcp_;
  std::string socket_;
  int counter_ = 0;
};

// Runs each test twice, with the parameter true for the unix socket and false for TCP. It holds
// two managers: mgr, started on the test interface, and stopped, which is never started.
class FirewallAPI : public FirewallTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before building on it.
    if (IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PEER(haveCurl(), "curl and runuser (Debian curl, util-linux)");
    // The agent runs inside the test process, where a write to a connection curl has closed would
    // otherwise raise SIGPIPE and end the whole run.
    std::signal(SIGPIPE, SIG_IGN);
    log::SetSink([](std::string_view) {});
    cfg = Config();
    ASSERT_TRUE(Start(cfg));
    // Made but never started; RouteTable switches to it to see the answers without a dataplane.
    stopped = NewManager(Config(), [](std::string_view) {});
    agent::Config ac;
    // Port 0 lets the system pick a free port, so runs do not clash; AgentAPI learns the number
    // from onServing.
    ac.ListenAddr = "127.0.0.1:0";
    ac.SocketPath = "auto";
    api = std::make_unique<AgentAPI>(ac);
    api->manager = mgr.get();
  }
  void TearDown() override {
    // The agent goes first, since its handler holds a bare pointer to one of the managers. After
    // an early return from SetUp this pointer is null and the reset does nothing.
    api.reset();
    log::SetSink(nullptr);
    FirewallTest::TearDown();
  }
  // Names a map by its pin, in the form "pinned <PinPath>/quarn_blocklist", for DumpMap. It reads
  // cfg, which has to be the configuration mgr was started with.
  std::string Pinned(const char* map) const { return "pinned " + cfg.PinPath + "/" + map; }

  ManagerConfig cfg;
  std::unique_ptr<Manager> stopped;
  // Declared after stopped, so it is also destroyed before it.
  std::unique_ptr<AgentAPI> api;
};

// One row of the route table: a request and what must come back. A row may give an exact body, a
// check on the parsed document, or both.
struct Step {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* want;  // the exact body; nullptr: checked by the step's check
  std::function<void(const json&)> check = nullptr;
};

// The rows form one sequence against one manager, and many of them rely on what earlier rows added
// or removed, so a new row can change the counts further down. All requests are sent before the
// first answer is checked.
TEST_P(FirewallAPI, RouteTable) {
  // n is captured by value because the inner function outlives this call: it is stored in a Step
  // and run later.
  auto countIs = [](size_t n) { return [n](const json& d) { EXPECT_EQ(d["count"], n) << d.dump(); }; };
  const Step steps[] = {
      // address lists
      {"GET", "/api/ebpf/blocklist", "", 200, R"({"count":0,"entries":[]})"},
      {"POST", "/api/ebpf/blocklist",
       R"({"Entries":[{"IP":"198.51.100.7","ttl_ms":60000},{"ip":"not-an-ip"},{"ip":"2001:db8::7","ttl_ms":-5}]})", 200,
       R"({"added":2,"errors":["not-an-ip: invalid IP: not-an-ip"]})"},
      {"POST", "/api/ebpf/allowlist",
       R"({"entries":[{"ip":"192.0.2.77"},{"ip":"bad"},{"ip":"2001:db8::77","ttl_ms":20000000000000}]})", 200,
       R"({"added":2})"},
      {"GET", "/api/ebpf/blocklist?limit=1", "", 200, nullptr, countIs(1)},
      {"GET", "/api/ebpf/blocklist?limit=abc", "", 200, nullptr,
       [](const json& d) {
         // The limit "abc" is no number and is ignored, so both addresses come back: the bad entry
         // in the earlier POST was refused alone, without dropping its neighbours.
         ASSERT_EQ(d["count"], 2);
         for (const auto& e : d["entries"]) {
           // 60 s to live for the address given one; none for -5
           EXPECT_EQ(e.contains("expires_at"), e["ip"] == "198.51.100.7") << e.dump();
         }
       }},
      {"GET", "/api/ebpf/allowlist?limit=0", "", 200, nullptr,
       [](const json& d) {
         // limit=0 does not mean an empty list: both addresses are returned. The "bad" entry was
         // dropped silently, as the answer to that POST has no errors member.
         ASSERT_EQ(d["count"], 2);
         // a time-to-live too long to expire in nanoseconds is none, not a wrapped early expiry
         for (const auto& e : d["entries"]) EXPECT_FALSE(e.contains("expires_at")) << e.dump();
       }},
      {"DELETE", "/api/ebpf/blocklist", R"({"entries":[{"ip":"198.51.100.7"},{"ip":"192.0.2.99"},{"ip":"bad"}]})", 200,
       R"({"removed":1})"},
      {"DELETE", "/api/ebpf/allowlist", R"({"entries":[{"ip":"192.0.2.77"}]})", 200, R"({"removed":1})"},
      {"POST", "/api/ebpf/blocklist", "", 400, nullptr,
       [](const json& d) { EXPECT_TRUE(d["error"].get<std::string>().starts_with("invalid request body: ")); }},
      {"POST", "/api/ebpf/allowlist", R"({"entries":[{"ip":1}]})", 400,
       R"({"error":"invalid request body: entries[0].ip: cannot use number 1 as a string"})"},
      // countries
      {"GET", "/api/ebpf/geo/blocked", "", 200, R"({"count":0,"countries":[]})"},
      {"PUT", "/api/ebpf/geo/blocked",
       R"({"countries":[{"code":"US","blocked":true},{"code":"USA","blocked":true},{"code":"ca","blocked":true}]})",
       200, R"J({"errors":["USA: invalid country code: USA (must be 2 chars)"],"status":"ok"})J"},
      {"GET", "/api/ebpf/geo/blocked", "", 200, nullptr,
       [](const json& d) {
         // "USA" was refused for its length while the other two were stored. "ca" comes back in
         // lower case, as sent; comparing as a set leaves the order open.
         EXPECT_EQ(d["count"], 2);
         EXPECT_EQ(d["countries"].get<std::set<std::string>>(), (std::set<std::string>{"US", "ca"}));
       }},
      {"PUT", "/api/ebpf/geo/blocked", R"({"countries":[{"code":"ca","blocked":false}]})", 200, R"({"status":"ok"})"},
      {"GET", "/api/ebpf/geo/blocked", "", 200, R"({"count":1,"countries":["US"]})"},
      {"PUT", "/api/ebpf/geo/blocked", R"({"countries":"US"})", 400,
       R"({"error":"invalid request body: countries: cannot use string as an array"})"},
      // configuration
      {"PUT", "/api/ebpf/config",
       R"({"GLOBAL":{"enabled":true,"monitor_only":true,"max_payload_bytes":1400},"rate":{"max_pps":1000}})", 200,
       R"({"status":"ok"})"},
      {"GET", "/api/ebpf/config", "", 200, nullptr,
       [](const json& d) {
         EXPECT_EQ(d["global"]["enabled"], true);
         EXPECT_EQ(d["global"]["monitor_only"], true);
         EXPECT_EQ(d["global"]["max_payload_bytes"], 1400);
         EXPECT_EQ(d["global"]["enable_conntrack"], false);  // the whole document replaces the old one
         EXPECT_EQ(d["rate"]["max_pps"], 1000);
         // The document sent has no anomaly section at all, yet the section is reported, with its
         // fields off.
         EXPECT_EQ(d["anomaly"]["detect_xmas"], false);
       }},
      {"PUT", "/api/ebpf/config", R"({"global":{"enabled":"yes"}})", 400,
       R"({"error":"invalid request body: global.enabled: cannot use string as a boolean"})"},
      // port policies
      {"GET", "/api/ebpf/port-policies", "", 200,
       R"({"config":{"enabled":false,"default_ingress":"allow","default_egress":"allow"},"count":0,"policies":[]})"},
      {"POST", "/api/ebpf/port-policies", "", 400,
       R"J({"error":"body must contain a port policy (single object, array, or {\"policies\":[...]})"})J"},
      {"POST", "/api/ebpf/port-policies", R"("x")", 400,
       R"J({"error":"invalid body: body is not valid JSON (expected object or array)"})J"},
      {"POST", "/api/ebpf/port-policies", R"({"policies":[]})", 200,
       R"({"added":0,"errors":["port is required"],"status":"ok"})"},
      {"POST", "/api/ebpf/port-policies", R"({"port":22})", 200, R"({"added":1,"status":"ok"})"},
      {"POST", "/api/ebpf/port-policies",
       R"([{"port":53,"proto":"udp","action":"allow","direction":"egress","ttl_ms":9223372036854775807},{"port":0}])",
       200,
       R"({"added":1,"errors":["port is required"],"status":"ok"})"},
      {"POST", "/api/ebpf/port-policies", R"({"policies":[{"port":8080,"proto":"udp","ttl_ms":60000}]})", 200,
       R"({"added":1,"status":"ok"})"},
      {"GET", "/api/ebpf/port-policies", "", 200, nullptr,
       [](const json& d) {
         // Three POSTs each stored one policy; the entries without a port were refused and left
         // nothing behind.
         ASSERT_EQ(d["count"], 3);
         std::set<std::string> seen;
         for (const auto& p : d["policies"]) {
           // Port 22 was sent with no other field, so it shows the defaults: 22/tcp/ingress/drop.
           seen.insert(std::to_string(p["port"].get<int>()) + "/" + p["proto"].get<std::string>() + "/" +
                       p["direction"].get<std::string>() + "/" + p["action"].get<std::string>());
           // Only the policy given 60000 ms expires. The largest 64-bit time-to-live on port 53
           // counts as no expiry.
           EXPECT_EQ(p.contains("expires_at"), p["port"] == 8080) << p.dump();
         }
         EXPECT_EQ(seen, (std::set<std::string>{"22/tcp/ingress/drop", "53/udp/egress/allow", "8080/udp/ingress/drop"}));
       }},
      {"GET", "/api/ebpf/port-policies?limit=1", "", 200, nullptr, countIs(1)},
      {"DELETE", "/api/ebpf/port-policies?port=8080&proto=udp", "", 200,
       R"({"direction":"ingress","port":8080,"proto":"udp","removed":1,"status":"ok"})"},
      {"DELETE", "/api/ebpf/port-policies?port=70000", "", 400,
       R"J({"error":"port is required (via JSON body or ?port=<n>)"})J"},
      {"DELETE", "/api/ebpf/port-policies?port=53", R"({"proto":"udp","direction":"egress"})", 200,
       R"({"direction":"egress","port":53,"proto":"udp","removed":1,"status":"ok"})"},
      {"DELETE", "/api/ebpf/port-policies", R"({"port":22})", 200,
       R"({"direction":"ingress","port":22,"proto":"tcp","removed":1,"status":"ok"})"},
      {"DELETE", "/api/ebpf/port-policies", R"({"port":"x"})", 400,
       R"({"error":"invalid body: port: cannot use string as an unsigned 16-bit integer"})"},
      {"DELETE", "/api/ebpf/port-policies?port=9999", "", 500, R"({"error":"delete quarn_port_policy: key does not exist"})"},
      {"GET", "/api/ebpf/port-policies/config", "", 200,
       R"({"enabled":false,"default_ingress":"allow","default_egress":"allow"})"},
      {"PUT", "/api/ebpf/port-policies/config", R"({"Enabled":true,"default_ingress":"deny","default_egress":"allow"})",
       200, R"({"status":"ok"})"},
      {"GET", "/api/ebpf/port-policies/config", "", 200,
       R"({"enabled":true,"default_ingress":"deny","default_egress":"allow"})"},
      {"PUT", "/api/ebpf/port-policies/config", R"({"enabled":1})", 400,
       R"({"error":"invalid body: enabled: cannot use number 1 as a boolean"})"},
      // egress blocklist
      {"POST", "/api/ebpf/egress-blocklist", R"({"ip":""})", 400, R"({"error":"ip is required"})"},
      {"POST", "/api/ebpf/egress-blocklist", R"({"ip":"zzz"})", 500, R"({"error":"invalid IP: zzz"})"},
      {"POST", "/api/ebpf/egress-blocklist", R"({"ip":"198.51.100.9","ttl_ms":0})", 200, R"({"status":"ok"})"},
      {"GET", "/api/ebpf/egress-blocklist", "", 200, nullptr, countIs(1)},
      {"DELETE", "/api/ebpf/egress-blocklist", R"({"ip":"198.51.100.9"})", 200, R"({"status":"ok"})"},
      {"DELETE", "/api/ebpf/egress-blocklist", R"({"ip":"198.51.100.9"})", 500,
       R"({"error":"delete quarn_egress_blocklist: key does not exist"})"},
      {"DELETE", "/api/ebpf/egress-blocklist", "{}", 500, R"({"error":"invalid IP: "})"},
      // reads
      {"GET", "/api/ebpf/status", "", 200, nullptr,
       [](const json& d) {
         EXPECT_EQ(d["running"], true);
         EXPECT_EQ(d["interface"], KernelEnv::Interface);
       }},
      {"GET", "/api/ebpf/metrics", "", 200, nullptr, [](const json& d) { EXPECT_TRUE(d.contains("rx_packets")); }},
      {"GET", "/api/ebpf/connections?limit=5", "", 200, nullptr,
       [](const json& d) { EXPECT_EQ(d["connections"].size(), d["count"].get<size_t>()); }},
      {"GET", "/api/ebpf/bandwidth", "", 200, nullptr,
       [](const json& d) { EXPECT_EQ(d["entries"].size(), d["count"].get<size_t>()); }},
      {"GET", "/api/ebpf/events?limit=2", "", 200, nullptr, [](const json& d) { EXPECT_LE(d["count"], 2); }},
      // not routes
      {"GET", "/api/ebpf/status/", "", 404, ""},
      {"POST", "/api/ebpf/status", "{}", 404, ""},
      {"GET", "/api/ebpf", "", 404, ""},
      {"GET", "/api/ebpf/trace/events", "", 404, ""},
  };
  // Built once and sent twice: first to the running manager, later to the stopped one.
  std::vector<AgentAPI::Request> requests;
  for (const auto& s : steps) requests.push_back({s.method, s.path, s.body});
  auto answers = api->CallMany(GetParam(), requests);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto& a = answers[i];
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    // Unmatched paths have an empty body, so no content type is asked of them.
    if (s.status != 404) {
      EXPECT_EQ(a.contentType, "application/json");
    }
    // This tests the pointer, not the text: the "" of the 404 rows is not null and therefore
    // demands an empty body.
    if (s.want) {
      EXPECT_EQ(a.body, s.want);
    }
    if (s.check) {
      auto d = a.doc();
      // Must come before the check, which indexes into the document. A fatal failure here ends the
      // test, whereas an ASSERT inside a check leaves just that check.
      ASSERT_FALSE(d.is_discarded()) << a.body;
      s.check(d);
    }
  }
  // what the kernel holds after the list steps
  auto blocked = DumpMap(Pinned("quarn_blocklist"));
  ASSERT_EQ(blocked.size(), 1u);
  IPKey left = IPKeyFromIP(*common::ParseIP("2001:db8::7"));
  const auto* leftBytes = reinterpret_cast<const uint8_t*>(&left);
  EXPECT_EQ(blocked[0].key, std::vector<uint8_t>(leftBytes, leftBytes + sizeof left));
  // One entry in each: 2001:db8::77 is left on the allowlist and US among the countries, while the
  // single egress address was added and deleted again.
  EXPECT_EQ(DumpMap(Pinned("quarn_allowlist")).size(), 1u);
  EXPECT_EQ(DumpMap(Pinned("quarn_geo_blocked")).size(), 1u);
  EXPECT_TRUE(DumpMap(Pinned("quarn_egress_blocklist")).empty());

  // the same routes while the dataplane is not running
  api->manager = stopped.get();
  // Rows that gave 400 or 500 before must now give 503 too, which shows that the dataplane check
  // comes before the body is decoded.
  answers = api->CallMany(GetParam(), requests);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto& a = answers[i];
    if (s.status == 404) continue;
    SCOPED_TRACE(std::string("stopped: ") + s.method + " " + s.path);
    // Status is the one route that still answers, so that a client can find out that the dataplane
    // is down.
    if (std::string_view(s.path) == "/api/ebpf/status") {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.doc()["running"], false);
      continue;
    }
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, R"({"error":"eBPF dataplane is not running","code":"EBPF_NOT_RUNNING"})");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, FirewallAPI, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnixSocket" : "TCP"; });

TEST_P(FirewallAPI, GateRefusesOtherUsersAndCrossSiteShapes) {
  // The -- ends runuser's own options, so those that follow belong to curl.
  const std::string nobody = "runuser -u nobody -- ";
  // An allowlist entry that covers all of IPv4. If a refused request took effect after all, it
  // would show up in the map dump below.
  const std::string widen = R"({"entries":[{"ip":"0.0.0.0/0"}]})";
  if (GetParam()) {
    // another local user on the socket: refused before anything is read or changed
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/ebpf/status"}, {"POST", "/api/ebpf/allowlist"}, {"GET", "/api/%65bpf/status"}}) {
      // %65 is an escaped "e", so the third path is /api/ebpf/status once decoded. The gate must
      // refuse that spelling as well.
      auto a = api->Call(true, method, path, method == "POST" ? widen : "", "-H \"Content-Type: application/json\"",
                         nobody);
      EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
      EXPECT_EQ(a.body, R"({"error":"forbidden"})");
      EXPECT_EQ(a.contentType, "application/json");
    }
    EXPECT_EQ(api->Call(true, "GET", "/healthz", "", "", nobody).status, 200);  // the gate is for /api/ebpf only
    EXPECT_EQ(api->Call(true, "GET", "/api/ebpf/status").status, 200);            // root passes
  } else {
    // a page under a name rebound to 127.0.0.1 sends its own name
    EXPECT_EQ(api->Call(false, "GET", "/api/ebpf/status", "", "-H \"Host: attacker.example\"").status, 403);
    // The port in the Host header need not be the listener's: port 1 passes because the name is a
    // loopback one.
    EXPECT_EQ(api->Call(false, "GET", "/api/ebpf/status", "", "-H \"Host: localhost:1\"").status, 200);
    EXPECT_EQ(api->Call(false, "GET", "/api/ebpf/status", "", "-H \"Host: [::1]\"").status, 200);
  }
  // bodies a browser may post cross-site without asking first
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    auto a = api->Call(GetParam(), "POST", "/api/ebpf/allowlist", widen, std::string("-H \"Content-Type: ") + type + "\"");
    EXPECT_EQ(a.status, 415) << type;
    EXPECT_EQ(a.body, R"({"error":"unsupported media type: send application/json"})") << type;
    // The same refusal must hold for PUT on another route, not just for POST on the lists.
    a = api->Call(GetParam(), "PUT", "/api/ebpf/config", R"({"global":{"enabled":true,"monitor_only":true}})",
                  std::string("-H \"Content-Type: ") + type + "\"");
    EXPECT_EQ(a.status, 415) << type;
  }
  EXPECT_TRUE(DumpMap(Pinned("quarn_allowlist")).empty());
  EXPECT_EQ(mgr->GetGlobalConfig()->MonitorOnly, true);  // the start-up default, untouched
  // This is the telling check. The refused PUT asks for monitor_only true, which is the default
  // anyway, but leaves out enable_conntrack; since a PUT replaces the whole configuration, one
  // that got through would have turned this to false.
  EXPECT_EQ(mgr->GetGlobalConfig()->EnableConntrack, true);
  // declared JSON, the same body goes through
  auto a = api->Call(GetParam(), "POST", "/api/ebpf/allowlist", widen,
                     "-H \"Content-Type: application/json; charset=utf-8\"");
  // A charset parameter after the type does not matter, and the refusals above are thereby shown
  // to come from the type and not from the body.
  EXPECT_EQ(a.body, R"({"added":1})");
  EXPECT_EQ(DumpMap(Pinned("quarn_allowlist")).size(), 1u);
}

// Has no agent of its own: the test makes one for each configuration, as local objects that are
// gone before TearDown.
class FirewallAPIOnNamespaceAddress : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PEER(haveCurl(), "curl and runuser (Debian curl, util-linux)");
    // curl also has to be found by commands run in the peer namespace, which is checked
    // separately.
    QUARN_REQUIRE_PEER(KernelEnv::InPeer("command -v curl").status == 0, "curl");
    std::signal(SIGPIPE, SIG_IGN);
    log::SetSink([](std::string_view) {});
    ASSERT_TRUE(Start(Config()));
  }
  void TearDown() override {
    log::SetSink(nullptr);
    FirewallTest::TearDown();
  }
  // curl from the peer namespace to the agent's TCP listener
  static Answer FromPeer(const AgentAPI& api, const std::string& extra = "") {
    // Ends the format without a newline, as parseCurl needs. Extra arguments go before the URL.
    return parseCurl(KernelEnv::InPeer("curl -sS -o - -w \"\\n%{content_type}\\n%{http_code}\" " + extra + " http://" +
                                       api.TCP() + "/api/ebpf/status"));
  }
};

TEST_F(FirewallAPIOnNamespaceAddress, PeersOutsideLoopbackOnlyFromListedNetworks) {
  agent::Config ac;
  // Listens on the local end of the test link instead of loopback, so the peer namespace can
  // connect to it.
  ac.ListenAddr = std::string(KernelEnv::LocalV4) + ":0";
  {
    // Each agent lives in its own block: it is stopped and waited for before the next one starts
    // with other networks.
    AgentAPI api(ac);
    api.manager = mgr.get();
    auto a = FromPeer(api);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.body, R"({"error":"forbidden"})");
    // a local client on the same address is no loopback peer either
    EXPECT_EQ(api.Call(false, "GET", "/api/ebpf/status").status, 403);
  }
  // With the peer's network listed, the request refused above gets 200.
  ac.EBPFAPINetworks = "192.0.2.0/24";
  {
    AgentAPI api(ac);
    api.manager = mgr.get();
    auto a = FromPeer(api);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.doc()["running"], true);
    // Being on a listed network does not lift the Host check: a foreign name is still refused.
    EXPECT_EQ(FromPeer(api, "-H \"Host: evil.example\"").status, 403);
  }
  // A list that does not contain the peer's network leaves it refused, so it is the match that
  // counts and not merely having a list.
  ac.EBPFAPINetworks = "198.51.100.0/24";
  {
    AgentAPI api(ac);
    api.manager = mgr.get();
    EXPECT_EQ(FromPeer(api).status, 403);
  }
}

// One bad entry spoils the whole list even though the first is valid: an IPv4 prefix has at most
// 32 bits, so /33 is refused and named in the error.
TEST(FirewallAPIStartUp, AMistypedNetworkEndsStartUp) {
  agent::Config ac;
  ac.EBPFAPINetworks = "10.0.0.0/8,192.0.2.0/33";
  std::stop_source stop;
  // Called on the test's own thread and never asked to stop, so the test relies on Run returning
  // by itself.
  auto st = agent::Run(stop.get_token(), ac, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ebpf-api-networks: invalid network 192.0.2.0/33");
}

}  // namespace
}  // namespace quarn::ebpf::testing
