// Start-up by mode, listeners, corrections and orderly shutdown of the agent.
#include "agent/service/agent_run.h"
#include "agent/service/decision_queue.h"
#include "agent/v1/agent_control.pb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <csignal>
#include <future>
#include <mutex>

#include "common/log.h"
#include "support/tls_stand_in.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// The agent runs on a second thread while the test body acts as its client. The log sink and
// onServing can be called from that thread, so logs and listeners are touched under mu. Both
// stopper and serving are one-shot: a stop_source cannot take back a stop and a promise can be
// fulfilled once, so a test that starts the agent again must replace both first.
class AgentRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With the default action, a write to a peer that has already closed would end the whole test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Made once for the whole suite and shared by its tests. A test that needs working
    // certificates checks ok() first.
    certs = new quarn::testing::Certs();
  }
  static void TearDownTestSuite() { delete certs; }

  void SetUp() override {
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed.
    log::SetSink([this](std::string_view line) {
      std::lock_guard g(mu);
      logs += std::string(line) + "\n";
    });
    // The file lands in the temporary directory that becomes WorkingDir below, while the rules are
    // read from the fixtures in the source tree.
    WriteFile(dir.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" + std::string(QUARN_SOURCE_DIR) +
                                              "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
    options.executor.load.WorkingDir = dir.str();
    // Answers "not set" for whatever name is asked, so variables of the machine running the tests
    // do not reach the loader through this hook.
    options.executor.load.Getenv = [](const std::string&) { return std::optional<std::string>(); };
    // Stores the listeners before fulfilling the promise, so a test woken by the future finds the
    // list filled. A second call on the same promise would throw std::future_error.
    options.onServing = [this](const std::vector<httpListener>& ls) {
      std::lock_guard g(mu);
      listeners = ls;
      serving.set_value();
    };
  }
  void TearDown() override { log::SetSink(nullptr); }

  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The port actually
  // bound is learned from listeners, through tcpURL.
  Config base() {
    Config c;
    c.ListenAddr = "127.0.0.1:0";
    return c;
  }
  // Works on its own copy of the config and adds the remote address with the client certificate,
  // key and CA for mutual TLS.
  Config withUpstream(Config c, const std::string& addr) {
    c.UpstreamAddr = addr;
    c.CertPath = certs->path("cli.pem");
    c.KeyPath = certs->path("cli.key");
    c.CAPath = certs->path("ca.pem");
    return c;
  }
  // Starts Run on its own thread and waits until it serves (or returned early).
  std::future<Status> start(Config c) {
    // The config is captured by value because start returns while Run is still using it.
    // launch::async forces a real thread; a deferred task would not run until get(). The
    // destructor of such a future waits for the task, so a stop must be requested before it goes
    // out of scope.
    auto fut = std::async(std::launch::async, [this, c] { return agent::Run(stopper.get_token(), c, options); });
    auto ready = serving.get_future();
    // Two things can end the wait: onServing fires, or Run returns early and never fires it.
    // Without the second check a failed start-up would hang the test here instead of showing its
    // error.
    while (ready.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (fut.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    return fut;
  }
  // Returns a copy taken under the lock, since the agent may still be appending lines.
  std::string logText() {
    std::lock_guard g(mu);
    return logs;
  }
  std::string tcpURL(const std::string& path) {
    std::lock_guard g(mu);
    for (auto& l : listeners)
      if (!l.isSocket) return "http://" + l.address + path;
    return "";
  }

  TempDir dir{"agent-run"};
  RunOptions options;
  std::stop_source stopper;
  std::promise<void> serving;
  std::mutex mu;
  std::string logs;
  std::vector<httpListener> listeners;
  static quarn::testing::Certs* certs;
};
quarn::testing::Certs* AgentRunTest::certs = nullptr;

// These configurations fail before serving, so Run is called directly on the test thread and no
// stop is needed.
TEST_F(AgentRunTest, StartUpErrors) {
  // An empty want means that only the failure is checked, not its text. The unknown mode is quoted
  // in the message as it was given, with its leading space kept and the tab written as \t.
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  } cases[] = {
      {"unknown mode", [&] { auto c = base(); c.Mode = " Fancy\t"; return c; }(),
       "invalid mode \" Fancy\\t\" (use local|proxy|hybrid)"},
      {"proxy without anything", [&] { auto c = base(); c.Mode = "proxy"; return c; }(), ""},
      {"hybrid both broken", [&] { auto c = base(); c.Mode = "hybrid"; c.RulesPath = dir.str() + "/none.json"; return c; }(), ""},
  };
  for (auto& c : cases) {
    auto st = agent::Run(stopper.get_token(), c.cfg, options);
    ASSERT_FALSE(st) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message, c.want) << c.name;
    }
    // In the last case both the upstream settings and the rules file are unusable. The file's name
    // must not show up, which proves that the error reported is not the one about the rules.
    EXPECT_EQ(st.error().message.find("none.json"), std::string::npos) << c.name << ": the upstream's error wins";
  }
}

// The mode is accepted in upper case, and start-up gets past the upstream settings: the error
// returned concerns the listeners, not the address on port 1.
TEST_F(AgentRunTest, ProxyWithoutListenersHasNothingToServe) {
  QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates");
  auto c = withUpstream(base(), "127.0.0.1:1");
  c.Mode = "PROXY";
  c.ListenAddr = "";
  auto st = agent::Run(stopper.get_token(), c, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "no listener configured: agent has no --listen/--socket/--binary-socket and no local WAF execution to drive "
            "bundle listeners");
}

// An empty mode counts as local, as the log line at the end shows. Having no listener is an error
// in proxy mode but not here, so Run has to stay up until it is stopped.
TEST_F(AgentRunTest, LocalWithoutListenersRunsUntilStopped) {
  auto c = base();
  c.ListenAddr = "";
  c.Mode = "";
  auto fut = start(c);
  // start also returns when Run has ended early. A timeout on a zero wait rules that out: the
  // agent is still running.
  ASSERT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << logText();
  stopper.request_stop();
  auto st = fut.get();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_NE(logText().find("agent mode=local local=true upstream=false"), std::string::npos) << logText();
}

TEST_F(AgentRunTest, HybridFallsBackEitherWay) {
  QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates");
  quarn::testing::StandIn standIn(*certs);
  {
    // No upstream settings: local only.
    auto c = base();
    // Surrounding spaces and letter case do not matter for a known mode.
    c.Mode = " Hybrid ";
    auto fut = start(c);
    auto out = RunCommand("curl -s -XPOST --data '{\"method\":\"GET\",\"uri\":\"/\"}' " + tcpURL("/v1/analyze"));
    EXPECT_NE(out.output.find(R"("action":"allow","analyze_method")"), std::string::npos) << out.output;
    stopper.request_stop();
    EXPECT_TRUE(fut.get());
    EXPECT_NE(logText().find("agent upstream init failed, fallback to local mode: "), std::string::npos) << logText();
  }
  // Safe to replace only now that get() has returned, because the first Run used both. The log
  // text is not cleared, so the second half looks for lines that the first run, local only, does
  // not write.
  stopper = std::stop_source();
  serving = std::promise<void>();
  {
    // Unreadable rules file: remote only.
    auto c = withUpstream(base(), standIn.addr());
    c.Mode = "hybrid";
    // A pool size of 0 is raised to 1, which the "(pool=1)" in the log line below confirms.
    c.PoolSize = 0;
    c.RulesPath = dir.str() + "/none.json";
    auto fut = start(c);
    auto out = RunCommand("curl -s -XPOST --data '{\"method\":\"GET\",\"uri\":\"/\"}' " + tcpURL("/v1/analyze"));
    // The whole output is compared, so the remote verdict must come through byte for byte.
    EXPECT_EQ(out.output, standIn.answer);
    stopper.request_stop();
    EXPECT_TRUE(fut.get());
    auto text = logText();
    EXPECT_NE(text.find("agent local init failed, fallback to proxy mode: "), std::string::npos) << text;
    EXPECT_NE(text.find("agent mode=hybrid local=false upstream=true"), std::string::npos) << text;
    EXPECT_NE(text.find("agent upstream " + standIn.addr() + " (pool=1)"), std::string::npos) << text;
  }
}

TEST_F(AgentRunTest, UnixSocketReplacedWithMode0666AndRemovedOnStop) {
  std::string sock = dir.str() + "/agent.sock";
  // A socket file left by an earlier run.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so copying at most one byte less than the array holds leaves the path
  // terminated.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. A later plain
  // bind to the same path would fail with EADDRINUSE, so the agent has to clear the file before it
  // can listen.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);

  auto c = base();
  c.SocketPath = sock;
  auto fut = start(c);
  {
    std::lock_guard g(mu);
    // The order is fixed: the Unix socket first, then TCP.
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].endpoint, "unix://" + sock);
    EXPECT_TRUE(listeners[0].isSocket);
    EXPECT_EQ(listeners[1].endpoint, "http://127.0.0.1:0");
  }
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask leaves the permission bits without the file type. A mode of 0666 does not follow from
  // bind alone: with the common umask 022 the file would have 0755.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // curl connects to the socket path, so the host name "agent" is never resolved. The -i option
  // adds the response headers to the output, where the Server line is looked for.
  auto out = RunCommand("curl -s -i --unix-socket " + sock + " http://agent/healthz");
  EXPECT_NE(out.output.find("Server: quarn-agent"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find(R"({"ok":true})"), std::string::npos) << out.output;
  // Served over the socket as this (root or own) user: the bundle route answers.
  auto cfgOut = RunCommand("curl -s --unix-socket " + sock + " http://agent/internal/config");
  EXPECT_EQ(cfgOut.output, R"({"bundle":null})");
  stopper.request_stop();
  // get() returns after Run has finished, so the check for the removed file below cannot race with
  // the shutdown.
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// Only a leftover socket may be replaced. Any other file must end the start-up and keep its
// contents.
TEST_F(AgentRunTest, RegularFileAtSocketPathEndsStartUp) {
  std::string path = dir.str() + "/not-a-socket";
  WriteFile(path, "keep me");
  auto c = base();
  c.SocketPath = path;
  auto st = agent::Run(stopper.get_token(), c, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(quarn::testing::ReadFile(path), "keep me");
}

TEST_F(AgentRunTest, BusyTCPAddressEndsStartUpAndClosesTheSocket) {
  // Holds a kernel-chosen port open and listening for the length of the test, so the agent's own
  // bind to it has to fail.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto c = base();
  // sin_port is in network byte order: the bytes 0x1F 0x90 stand for 8080, which ntohs gives on
  // any host.
  c.ListenAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  c.SocketPath = dir.str() + "/a.sock";
  auto st = agent::Run(stopper.get_token(), c, options);
  ::close(fd);
  ASSERT_FALSE(st);
  // The TCP listener is the one that fails, yet no socket file may stay behind at the other path.
  EXPECT_FALSE(std::filesystem::exists(c.SocketPath));
}

TEST_F(AgentRunTest, BinarySocketJudgesWithTheExecutor) {
  auto c = base();
  c.ListenAddr = "";
  c.BinarySocketPath = dir.str() + "/bin.sock";
  auto fut = start(c);
  // python3 as an independent frame client: kind 2 out, kind 0x82 back.
  std::string script =
      "import socket,struct,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "p=b'{\"method\":\"GET\",\"uri\":\"/item?id=1%27%20union%20select%20username,password%20from%20users--\"}'\n"
      "s.sendall(struct.pack('>BI',2,len(p))+p)\n"
      "h=b''\n"
      "while len(h)<5: h+=s.recv(5-len(h))\n"
      "k,n=struct.unpack('>BI',h); b=b''\n"
      "while len(b)<n: b+=s.recv(n-len(b))\n"
      "print(hex(k)); print(b.decode())\n";
  // The request frame is struct format '>BI', a kind byte and a four-byte big-endian length, 5
  // bytes without padding, followed by the JSON. The reply is read the same way, in loops, because
  // recv may return fewer bytes than asked.
  WriteFile(dir.path() / "client.py", script);
  // The queue is shared by the whole process, so records left by other tests are drained first.
  while (DecisionQueue().TryPop()) {
  }
  // If the agent closed the connection early, recv would keep returning nothing and the script
  // would loop for ever; timeout ends it after 10 seconds.
  auto out = RunCommand("timeout 10 python3 " + dir.str() + "/client.py " + c.BinarySocketPath);
  EXPECT_NE(out.output.find("0x82"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find(R"("action":"block")"), std::string::npos) << out.output;
  // the verdict joins the decisions the control stream sends
  auto ev = DecisionQueue().TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->action(), "block");
  EXPECT_EQ(ev->method(), "GET");
  EXPECT_EQ(ev->uri(), "/item?id=1%27%20union%20select%20username,password%20from%20users--");
  EXPECT_GT(ev->score(), 0);
  // One frame gives exactly one record.
  EXPECT_EQ(DecisionQueue().TryPop(), nullptr);
  stopper.request_stop();
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(std::filesystem::exists(c.BinarySocketPath));
}

TEST_F(AgentRunTest, BinarySocketByModeAndFailOpen) {
  QUARN_REQUIRE_PEER(certs->ok(), "openssl could not make test certificates");
  quarn::testing::StandIn standIn(*certs);
  // A loopback port with nothing listening.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  // The probe socket was bound to get a free port number and then closed without listening, so
  // connecting there is refused.
  const std::string dead = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The temporary directory belongs to one test, so the client script has to be written again
  // here.
  WriteFile(dir.path() / "client.py",
            "import socket,struct,sys\n"
            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
            "p=b'{\"method\":\"GET\",\"uri\":\"/item?id=1%27%20union%20select%20username,password%20from%20users--\"}'\n"
            "s.sendall(struct.pack('>BI',2,len(p))+p)\n"
            "h=b''\n"
            "while len(h)<5: h+=s.recv(5-len(h))\n"
            "k,n=struct.unpack('>BI',h); b=b''\n"
            "while len(b)<n: b+=s.recv(n-len(b))\n"
            "print(hex(k)); print(b.decode())\n");
  // want is searched for as a part of the client's output. A failed upstream call is still
  // answered with a 0x82 frame; failOpen decides whether the verdict inside says allow or block.
  struct Case {
    const char* name;
    std::string mode, upstream;
    bool failOpen;
    std::string want;
  } cases[] = {
      {"proxy answered", "proxy", standIn.addr(), false, standIn.answer},
      {"proxy down, fail-open", "proxy", dead, true,
       R"({"action":"allow","error":"upstream_unreachable","code":"UPSTREAM_UNREACHABLE"})"},
      {"proxy down, fail-closed", "proxy", dead, false, R"({"action":"block","error":"analyze failed"})"},
      {"hybrid judges locally", "hybrid", dead, false, R"("action":"block")"},
  };
  for (auto& c : cases) {
    // Each case runs its own agent on the same socket path, which works because the one before has
    // removed its file by the time get() returns.
    stopper = std::stop_source();
    serving = std::promise<void>();
    auto cfg = withUpstream(base(), c.upstream);
    cfg.Mode = c.mode;
    cfg.FailOpen = c.failOpen;
    cfg.ListenAddr = "";
    cfg.BinarySocketPath = dir.str() + "/bin.sock";
    auto fut = start(cfg);
    auto out = RunCommand("timeout 10 python3 " + dir.str() + "/client.py " + cfg.BinarySocketPath);
    EXPECT_NE(out.output.find("0x82"), std::string::npos) << c.name << ": " << out.output;
    EXPECT_NE(out.output.find(c.want), std::string::npos) << c.name << ": " << out.output;
    stopper.request_stop();
    auto st = fut.get();
    EXPECT_TRUE(st) << c.name << ": " << st.error().message;
  }
}

TEST(DeprecationNotice, Frame) {
  auto n = DeprecationNotice();
  // rfind with position 0 can match only at the start, so a result of 0 means the notice begins
  // with the newline and the frame's corner.
  EXPECT_EQ(n.rfind("\n\xE2\x95\x94", 0), 0u);
  std::vector<std::string> lines;
  size_t pos = 1;
  // Skips the leading newline and splits the rest. For "\nab\ncd", 6 bytes long, the lines are
  // "ab" and "cd" and pos ends at 7. The <= means that a trailing newline would add an empty line
  // and break the count of 9.
  while (pos <= n.size()) {
    size_t nl = n.find('\n', pos);
    if (nl == std::string::npos) nl = n.size();
    lines.push_back(n.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& l : lines) {
    size_t columns = 0;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the
    // form 10xxxxxx. A three-byte frame character such as E2 95 94 adds 1, from E2 alone.
    for (unsigned char ch : l) columns += (ch & 0xC0) != 0x80;
    EXPECT_EQ(columns, 76u) << l;
  }
  EXPECT_NE(lines[1].find("  DEPRECATION: the combined 'quarn agent' binary is scheduled for removal"),
            std::string::npos);
  EXPECT_NE(lines[7].find("  See deploy/systemd/README.md for the new install path."), std::string::npos);
}

TEST(SignalReady, RunsTheHookOnce) {
  int calls = 0;
  SetReadyHook([&] { ++calls; });
  SignalReady();
  SignalReady();
  // The hook is held outside the test and refers to the local counter, so it must be removed
  // before the test returns.
  SetReadyHook(nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(ListenTCP, PlainAndThroughTheHook) {
  auto fd = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd) << fd.error().message;
  ::close(*fd);
  EXPECT_FALSE(listenTCP("127.0.0.1:notaport"));
  // With a hook set, listenTCP returns the hook's result instead of binding by itself. The failure
  // repeats both arguments to show what was passed.
  SetListenHook([](const std::string& network, const std::string& address) -> Result<int> {
    return Fail(network + " " + address + " handed over");
  });
  auto hooked = listenTCP("127.0.0.1:9");
  // Cleared before the assertion, which leaves the test at once on failure and would otherwise
  // leave the hook in place for later tests.
  SetListenHook(nullptr);
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message, "tcp 127.0.0.1:9 handed over");
}

}  // namespace
}  // namespace quarn::agent

namespace quarn::agent {
namespace {

TEST(ErrorQueue, StopAndErrors) {
  {
    errorQueue q(2);
    std::stop_source s;
    s.request_stop();  // already stopping when Run starts waiting
    // Wait must notice a stop requested before it was called and come back without an error, not
    // block on the empty queue.
    EXPECT_FALSE(q.Wait(s.get_token()));
  }
  {
    errorQueue q(2);
    std::stop_source s;
    q.Put(Error("first"));
    q.Put(Error("second"));
    // With two errors waiting, the oldest is handed out first.
    auto e = q.Wait(s.get_token());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "first");
  }
  {
    errorQueue q(1);
    std::stop_source s;
    q.Put(Error("a"));
    std::thread blocked([&] { q.Put(Error("b")); });  // waits on the full queue
    // Holds whichever thread gets ahead: "a" was queued before the second thread existed. Taking
    // it frees the only slot and lets the other Put finish, so the join below cannot hang.
    EXPECT_EQ(q.Wait(s.get_token())->message, "a");
    blocked.join();
    EXPECT_EQ(q.Wait(s.get_token())->message, "b");
    q.Close();
  }
}

}  // namespace
}  // namespace quarn::agent
