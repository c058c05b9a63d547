// The control-stream client against a C++ stand-in server on loopback with mutual TLS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/hostagent/control_stream.h"
#include "agent/hostagent/host_agent_start.h"
#include "agent/hostagent/stand_in_server.h"
#include "agent/proxy/bundle.h"
#include "agent/service/decision_queue.h"
#include "ebpf/push_client.h"
#include "ebpf/trace_manager.h"
#include "support/test_certs.h"
#include "support/test_support.h"
#include "updater/file_server.h"

namespace quarn::agent {
namespace {

using nlohmann::json;
using testing::CountIf;
using testing::StandInServer;
using Got = std::vector<StandInServer::Received>;
namespace v1 = quarn::agent::v1;

// Runs ControlStream inside the test process against a gRPC server that records each message it
// receives, and for two tests against a Python server. StreamTest supplies the certificates and a
// stop source; Start() reads the credentials and starts the loop, after which a test waits for
// messages and checks them, while the back-off and failure tests call the loop or a single attempt
// directly. WAFStreamTest adds the decision queue and the bundle state, which outlive a stream and
// so are cleared between tests. Messages are told apart by shape: a heartbeat without host facts
// is the answer to a ping.
bool isPong(const v1::AgentMessage& m) { return m.has_heartbeat() && m.heartbeat().host_info_json().empty(); }
// Builds a predicate that owns its copy of the id, so it can be handed to WaitFor or CountIf after
// the argument is gone. Besides answers to commands, the status and telemetry documents travel as
// acknowledgements, under the ids secdata:status and ebpf:telemetry.
auto isAck(const std::string& id) {
  return [id](const v1::AgentMessage& m) { return m.has_ack() && m.ack().command_id() == id; };
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates"; }
  // A loop on its own thread, ended by the fixture.
  void Start(ControlStream& cs, const std::string& addr, const std::string& agentName = "edge-1") {
    auto st = cs.EnableEBPFGRPCStream(addr, "127.0.0.1", certs.path("cli.pem"), certs.path("cli.key"),
                                      certs.path("ca.pem"), agentName, "vuvo_SECRETKEY");
    ASSERT_TRUE(st) << st.error().message;
    cs.StartEBPFGRPCStreamIfConfigured(stop.get_token());
  }
  // Loops begun with Start() hold a token of this one source, so a single request tells them to
  // stop.
  void TearDown() override { stop.request_stop(); }

  quarn::testing::Certs certs;
  std::stop_source stop;
};

TEST_F(StreamTest, HelloHeartbeatWelcomeStatusTelemetryAndPings) {
  StandInServer server(certs);
  v1::ServerMessage welcome;
  welcome.mutable_welcome()->set_agent_id("a-17");
  welcome.mutable_welcome()->set_heartbeat_seconds(15);
  // Set before the client starts, so the welcome is ready when the call arrives.
  server.onConnect = {welcome};
  quarn::testing::TempDir data("secdata");
  ControlStream cs;
  // The directory is new and empty, which is why the status document further down must report the
  // country database as missing with size 0.
  cs.SetSecurityDataDir(data.str());
  // telemetry every 20 ms, so pongs and acks are written from different threads at once
  cs.mediumEvery = std::chrono::milliseconds(20);
  Start(cs, server.Addr());

  // The status acknowledgement is sent after the hello and the first heartbeat, so once it is here
  // the first two entries can be examined by position.
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return CountIf(g, isAck("secdata:status")) == 1; }));
  auto got = server.Got();
  ASSERT_GE(got.size(), 2u);
  ASSERT_TRUE(got[0].msg.has_hello());
  const auto& h = got[0].msg.hello();
  EXPECT_EQ(h.agent_name(), "edge-1");
  EXPECT_EQ(h.agent_version(), "quarn-host-agent/" + std::string(QUARN_EXPECTED_AGENT_VERSION));
  // The buffer is zeroed and one byte is held back, so the name ends in a zero even if gethostname
  // had to cut it.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(h.hostname(), host);
  EXPECT_EQ(h.host_key(), "vuvo_SECRETKEY");
  EXPECT_EQ(h.agent_kind(), "host");
  EXPECT_EQ(h.bundle_generation(), 0);
  // the first heartbeat goes out at once, with the host facts
  ASSERT_TRUE(got[1].msg.has_heartbeat());
  auto facts = json::parse(got[1].msg.heartbeat().host_info_json());
  EXPECT_EQ(facts["agent_kind"], "ebpf");
  EXPECT_EQ(got[1].msg.heartbeat().decisions_total(), 0u);

  for (const auto& r : got) {
    if (!isAck("secdata:status")(r.msg)) continue;
    EXPECT_TRUE(r.msg.ack().ok());
    std::string path = (std::filesystem::path(data.str()) / "geoip/country.mmdb").string();
    // The status document is carried in the acknowledgement's error field although ok is true, so
    // here that field holds data and not a failure.
    EXPECT_EQ(json::parse(r.msg.ack().error()),
              json::parse(R"({"geoip-country":{"exists":false,"size_bytes":0,"modified_at":"","path":")" + path + "\"}}"));
  }

  // medium telemetry every period, always sent
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return CountIf(g, isAck("ebpf:telemetry")) >= 2; }));
  for (const auto& r : server.Got()) {
    if (isAck("ebpf:telemetry")(r.msg)) {
      EXPECT_TRUE(r.msg.ack().ok());
      EXPECT_TRUE(json::parse(r.msg.ack().error()).is_object());
    }
  }

  // a burst of pings while telemetry flows: one pong each, every message whole
  v1::ServerMessage ping;
  // 200 pings meet telemetry due every 20 ms, so answers and telemetry compete for the stream. The
  // exact count shows a lost or doubled pong, and the single call checked afterwards shows that
  // the stream did not break and reconnect on the way.
  const int pings = 200;
  for (int i = 0; i < pings; ++i) {
    ping.mutable_ping()->set_nonce(i);
    ASSERT_TRUE(server.Send(ping));
  }
  ASSERT_TRUE(server.WaitFor([&](const Got& g) { return CountIf(g, isPong) == size_t(pings); }))
      << CountIf(server.Got(), isPong);
  EXPECT_EQ(server.Calls(), 1);
  // beyond the hello, only heartbeats and acknowledgements
  for (const auto& r : server.Got()) EXPECT_TRUE(r.msg.has_heartbeat() || r.msg.has_ack() || r.msg.has_hello());
  EXPECT_EQ(CountIf(server.Got(), [](const v1::AgentMessage& m) { return m.has_hello(); }), 1u);
}

TEST_F(StreamTest, StatusOfAnExistingFile) {
  quarn::testing::TempDir data("secdata-file");
  std::filesystem::create_directories(data.path() / "geoip");
  quarn::testing::WriteFile(data.path() / "geoip/country.mmdb", std::string(1234, 'm'));
  // Both the access and the modification time are set to 1700000000 seconds after the epoch, which
  // is 2023-11-14T22:13:20Z, the text expected below. A fixed time keeps the test independent of
  // the clock and the time zone.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (data.path() / "geoip/country.mmdb").c_str(), times, 0);
  auto doc = json::parse(securityDataStatusJSON(data.str()));
  EXPECT_EQ(doc["geoip-country"]["exists"], true);
  EXPECT_EQ(doc["geoip-country"]["size_bytes"], 1234);
  EXPECT_EQ(doc["geoip-country"]["modified_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(doc["geoip-country"]["path"], (data.path() / "geoip/country.mmdb").string());
  // the default directory, not examined by anything else here
  auto def = json::parse(securityDataStatusJSON(ControlStream::defaultSecurityDataDir));
  EXPECT_EQ(def["geoip-country"]["path"], "/etc/quarn/security-data/geoip/country.mmdb");
}

// The waits between attempts double from 1 s to 30 s while no session is accepted, whether the
// call could not be made or was made and then ended by the server before its welcome; a session
// the server welcomed starts them over at 1 s.
TEST_F(StreamTest, BackOffDoublesUntilASessionIsWelcomed) {
  // Listening and closing at once yields a port number on which nothing listens any more, so
  // connecting to it is refused.
  uint16_t closedPort = 0;
  int fd = quarn::testing::ListenLoopback(closedPort);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // This server takes the call and ends it after the hello without a welcome. The waits must grow
  // just as they do for a refused connection, since a call alone does not count as an accepted
  // session.
  StandInServer breaking(certs);
  breaking.failAfterHello = grpc::Status(grpc::StatusCode::UNAVAILABLE, "go away");
  StandInServer restarting(certs);  // welcomes every call, then goes away as a restart does
  v1::ServerMessage welcome;
  welcome.mutable_welcome()->set_agent_id("a-1");
  restarting.onConnect = {welcome};
  restarting.endAfterConnect = grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting");
  struct Case {
    std::string name, addr;
    StandInServer* server;
    std::vector<int> waits;
  } cases[] = {{"nothing listens", "127.0.0.1:" + std::to_string(closedPort), nullptr, {1, 2, 4, 8, 16, 30, 30}},
               {"server ends every call", breaking.Addr(), &breaking, {1, 2, 4, 8, 16, 30, 30}},
               {"every session welcomed, then ended", restarting.Addr(), &restarting, {1, 1, 1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlStream cs;
    std::vector<int> waits;
    std::stop_source own;
    // Stands in for the real sleep: it notes the requested seconds and returns at once, so a
    // schedule of over a minute runs without waiting. The seventh wait requests the stop and
    // returns false, which ends the loop.
    cs.sleeper = [&](std::stop_token, std::chrono::seconds d) {
      waits.push_back(int(d.count()));
      if (waits.size() == 7) own.request_stop();
      return waits.size() < 7;
    };
    auto st = cs.EnableEBPFGRPCStream(c.addr, "127.0.0.1", certs.path("cli.pem"), certs.path("cli.key"),
                                      certs.path("ca.pem"), "edge-1", "");
    ASSERT_TRUE(st);
    // The call counter runs on for the server's lifetime, so the check uses the difference.
    int before = c.server ? c.server->Calls() : 0;
    // Runs the loop on the test's own thread with a configuration holding the PEM texts, not their
    // paths. It returns after the seventh wait, so waits needs no lock.
    cs.runEBPFGRPCStream(own.get_token(), ebpfGRPCStreamConfig{c.addr, "127.0.0.1",
                                                               quarn::testing::ReadFile(certs.path("cli.pem")),
                                                               quarn::testing::ReadFile(certs.path("cli.key")),
                                                               quarn::testing::ReadFile(certs.path("ca.pem")),
                                                               "edge-1", "host", ""});
    // Doubling from 16 would give 32, which the limit of 30 cuts, and it stays there. For the
    // welcomed sessions the wait is 1 second each time. One attempt comes before each wait, hence
    // seven calls.
    EXPECT_EQ(waits, c.waits);
    if (c.server) {
      EXPECT_EQ(c.server->Calls() - before, 7);
    }
  }
}

TEST_F(StreamTest, ConnectionFailuresNameTheirStep) {
  StandInServer server(certs);
  std::string cert = quarn::testing::ReadFile(certs.path("cli.pem"));
  std::string key = quarn::testing::ReadFile(certs.path("cli.key"));
  std::string ca = quarn::testing::ReadFile(certs.path("ca.pem"));
  std::string otherKey = quarn::testing::ReadFile(certs.path("other.key"));
  std::string otherCA = quarn::testing::ReadFile(certs.path("other.pem"));
  // Each case spoils one of the credentials and keeps the others valid, so the prefix names the
  // step that met the bad one.
  struct Case {
    std::string name, cert, key, ca, wantPrefix;
  } cases[] = {
      {"key of another certificate", cert, otherKey, ca, "load client keypair: "},
      {"no key at all", cert, "", ca, "load client keypair: "},
      {"CA file without a certificate", cert, key, "not a pem", "append CA: invalid PEM"},
      {"server not signed by the trusted CA", cert, key, otherCA, "send hello: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlStream cs;
    std::stop_source s;
    // Makes a single attempt without the loop, so the error comes back directly and no wait is
    // involved. A server certificate that the given CA did not sign shows up only when the
    // connection is used, which is why that case fails at the hello.
    auto st = cs.dialAndServeEBPFStream(s.get_token(),
                                        ebpfGRPCStreamConfig{server.Addr(), "127.0.0.1", c.cert, c.key, c.ca, "e", "h", ""});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with(c.wantPrefix)) << st.error().message;
  }
  // None of the attempts got as far as a call on the server, not even the one that went out to
  // connect.
  EXPECT_EQ(server.Calls(), 0);
}

TEST_F(StreamTest, EnablingChecksAddressAndReadsFiles) {
  ControlStream cs;
  // The three files exist, so the empty address is the only thing that can be refused.
  auto st = cs.EnableEBPFGRPCStream("", "", certs.path("cli.pem"), certs.path("cli.key"), certs.path("ca.pem"), "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ebpf grpc: serverAddr required");
  struct Case {
    std::string cert, key, ca, want;
  } cases[] = {
      {"/nonexistent/c.pem", certs.path("cli.key"), certs.path("ca.pem"),
       "read client cert /nonexistent/c.pem: No such file or directory"},
      {certs.path("cli.pem"), "/nonexistent/k.pem", certs.path("ca.pem"),
       "read client key /nonexistent/k.pem: No such file or directory"},
      {certs.path("cli.pem"), certs.path("cli.key"), "/nonexistent/ca.pem",
       "read CA /nonexistent/ca.pem: No such file or directory"},
  };
  // Exactly one file is missing in each case. The message must give the file's role, its path and
  // the system's error text, which is what the agent process later prints at start-up.
  for (const auto& c : cases) {
    auto r = cs.EnableEBPFGRPCStream("127.0.0.1:1", "", c.cert, c.key, c.ca, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST_F(StreamTest, EmptyAgentNameBecomesHostNameAtEbpf) {
  StandInServer server(certs);
  ControlStream cs;
  // With no name configured the hello carries the host name followed by @ebpf.
  Start(cs, server.Addr(), "");
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return !g.empty(); }));
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(server.Got()[0].msg.hello().agent_name(), std::string(host) + "@ebpf");
}

TEST_F(StreamTest, FailedSelfUpdateIsAckedAndTheBinaryStays) {
  QUARN_REQUIRE_PEER(quarn::testing::HavePython(), "python3 (Debian python3)");
  quarn::testing::FileServer files;
  ASSERT_TRUE(files.Ready());
  files.Put("agent", "new agent image");
  quarn::testing::TempDir dir("self-update");
  std::string target = (dir.path() / "agent").string();
  quarn::testing::WriteFile(target, "running agent");
  StandInServer server(certs);
  ControlStream cs;
  // Points the update at a scratch file; the test's own executable must not be the one replaced.
  cs.selfUpdateTarget = target;
  Start(cs, server.Addr());
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return !g.empty(); }));
  // The digest has the right length but is not that of the served file, so the download succeeds
  // and the comparison is what fails.
  std::string want(64, 'a');
  v1::ServerMessage m;
  auto* u = m.mutable_self_update();
  u->set_command_id("upd-1");
  u->set_version("9.9.9");
  u->set_download_url(files.URL("agent"));
  u->set_sha256(want);
  ASSERT_TRUE(server.Send(m));
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return CountIf(g, isAck("upd-1")) == 1; }));
  for (const auto& r : server.Got()) {
    if (!isAck("upd-1")(r.msg)) continue;
    EXPECT_FALSE(r.msg.ack().ok());
    // Computes the real digest of the served bytes with sha256sum, so the message is checked for
    // both the value found and the one wanted.
    auto got = quarn::testing::RunCommand("printf 'new agent image' | sha256sum").output.substr(0, 64);
    EXPECT_EQ(r.msg.ack().error(), "sha256 mismatch: got " + got + ", want " + want);
  }
  // A rejected download must leave the old content in place and no .new file beside it.
  EXPECT_EQ(quarn::testing::ReadFile(target), "running agent");
  EXPECT_FALSE(std::filesystem::exists(target + ".new"));
}

// A WAF agent: decisions from the queue, bundles for the proxy, no host telemetry.
class WAFStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    // The queue is shared by the whole process, so decisions left by an earlier test are taken out
    // first; otherwise they would be sent on this test's stream and spoil its counts.
    while (DecisionQueue().TryPop()) {
    }
    resetBundleState();
    welcome.mutable_welcome()->set_agent_id("w-1");
  }
  // The base class asks the stream to stop before the bundle state is cleared for the next test.
  void TearDown() override {
    StreamTest::TearDown();
    resetBundleState();
  }
  static void emit(const std::string& uri, const std::string& action = "allow") {
    decisionRecord r;
    r.URI = uri;
    r.Action = action;
    r.Host = "shop.example";
    emitDecisionGRPC(r);
  }
  // Keeps the order of arrival and leaves out other messages, so the index in the result can be
  // compared with the order in which the decisions were emitted.
  static std::vector<v1::WAFDecisionEvent> decisions(const Got& got) {
    std::vector<v1::WAFDecisionEvent> out;
    for (const auto& r : got)
      if (r.msg.has_decision()) out.push_back(r.msg.decision());
    return out;
  }
  static size_t countDecisions(const Got& g) {
    return CountIf(g, [](const v1::AgentMessage& m) { return m.has_decision(); });
  }
  v1::ServerMessage welcome;
};

TEST_F(WAFStreamTest, DecisionsFollowTheWelcomeInOrderWithValidText) {
  StandInServer server(certs);
  server.onConnect = {welcome};
  // queued before the stream exists: they wait for it
  for (int i = 0; i < 300; ++i) emit("/item/" + std::to_string(i), i % 3 == 0 ? "block" : "allow");
  decisionRecord odd;
  // C0 AF is an overlong encoding of a slash and FF never occurs in UTF-8, so none of these three
  // bytes is valid. Protobuf string fields must hold UTF-8, hence text taken from requests has to
  // be repaired before it is sent.
  odd.URI = std::string("/q?id=1' or \xC0\xAF\xFF--");
  odd.UserAgent = "caf\xC3\xA9 \xE2\x82";  // valid é, a cut three-byte sequence
  odd.Categories = {"sqli", std::string("x\x80y")};
  odd.BodyPreview = std::string("a\xED\xA0\x80z");  // an encoded surrogate is not UTF-8
  odd.Action = "block";
  emitDecisionGRPC(odd);

  ControlStream cs;
  cs.SetAgentKind("waf");
  cs.mediumEvery = std::chrono::milliseconds(20);
  cs.fastEvery = std::chrono::milliseconds(20);
  Start(cs, server.Addr());
  // The 300 numbered decisions and the odd one make 301, and waiting for the full number also
  // makes the indexes below valid.
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return countDecisions(g) == 301; })) << countDecisions(server.Got());

  auto got = server.Got();
  ASSERT_TRUE(got[0].msg.has_hello());
  EXPECT_EQ(got[0].msg.hello().agent_kind(), "waf");
  EXPECT_EQ(got[0].msg.hello().agent_version(), "quarn-waf-agent/" + std::string(QUARN_EXPECTED_AGENT_VERSION));
  auto ds = decisions(got);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(ds[size_t(i)].uri(), "/item/" + std::to_string(i));
    EXPECT_EQ(ds[size_t(i)].host(), "shop.example");
  }
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte outside a valid sequence becomes one U+FFFD: C0 AF FF gives three, the cut E2 82
  // two, the lone 80 one and the surrogate ED A0 80 three. Valid text around them, such as the é,
  // stays as it was.
  EXPECT_EQ(ds[300].uri(), "/q?id=1' or " + fffd + fffd + fffd + "--");
  EXPECT_EQ(ds[300].user_agent(), "caf\xC3\xA9 " + fffd + fffd);
  EXPECT_EQ(ds[300].categories(1), "x" + fffd + "y");
  EXPECT_EQ(ds[300].body_preview(), "a" + fffd + fffd + fffd + "z");

  // the heartbeat counts what was sent; a WAF agent sends no host telemetry
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause before this covers ten of the 20 ms telemetry periods. The answered ping then shows
  // that the stream is still working, so a telemetry count of zero is not just the silence of a
  // dead connection.
  v1::ServerMessage ping;
  ping.mutable_ping()->set_nonce(1);
  ASSERT_TRUE(server.Send(ping));
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return CountIf(g, isPong) == 1; }));
  EXPECT_EQ(CountIf(server.Got(), isAck("ebpf:telemetry")), 0u);
  EXPECT_EQ(cs.DecisionsSent(), 301u);
}

TEST_F(WAFStreamTest, NothingIsSentBeforeTheWelcome) {
  StandInServer server(certs);  // accepts the call but never welcomes it
  emit("/early");
  ControlStream cs;
  cs.SetAgentKind("waf");
  Start(cs, server.Addr());
  // Two messages are the hello and the first heartbeat, which go out before any welcome. From then
  // on only the missing welcome can hold the decision back.
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return g.size() >= 2; }));
  // That something is not sent can only be seen by giving it time; after 300 ms the welcome is
  // sent by hand, and the same queued decision must follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countDecisions(server.Got()), 0u);
  ASSERT_TRUE(server.Send(welcome));
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return countDecisions(g) == 1; }));
}

// The server goes away: decisions wait in the queue, the newest 1,024 of them survive, and all
// of those reach the restarted server.
TEST_F(WAFStreamTest, DecisionsWaitForTheReconnect) {
  auto server = std::make_unique<StandInServer>(certs);
  server->onConnect = {welcome};
  // The port is remembered because the second server must listen where the client keeps trying to
  // connect.
  int port = server->Port();
  ControlStream cs;
  cs.SetAgentKind("waf");
  // Replaces the back-off of whole seconds with 200 ms to keep the test short. Returning false
  // once a stop is requested lets the loop end at the fixture's request.
  cs.sleeper = [](std::stop_token st, std::chrono::seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return !st.stop_requested();
  };
  Start(cs, server->Addr());
  for (int i = 0; i < 10; ++i) emit("/before/" + std::to_string(i));
  // The ten decisions must have arrived before the server goes away, so that what is received
  // later consists only of those emitted while it was down.
  ASSERT_TRUE(server->WaitFor([](const Got& g) { return countDecisions(g) == 10; }));

  server.reset();
  uint64_t droppedBefore = DecisionQueue().Dropped();
  const int whileDown = 1500;
  for (int i = 0; i < whileDown; ++i) emit("/down/" + std::to_string(i));
  // The drop counter is never reset here, so the difference is taken. Of 1500 decisions emitted,
  // 1024 fit and 476 are dropped.
  EXPECT_EQ(DecisionQueue().Dropped() - droppedBefore, uint64_t(whileDown) - kDecisionQueueSize);

  server = std::make_unique<StandInServer>(certs, port);
  server->onConnect = {welcome};
  ASSERT_TRUE(server->WaitFor([](const Got& g) { return countDecisions(g) == kDecisionQueueSize; }))
      << countDecisions(server->Got());
  auto ds = decisions(server->Got());
  // The oldest are the ones given up: the first to arrive must be /down/476, from 1500 minus 1024,
  // and the last /down/1499, in order and without gaps.
  for (size_t i = 0; i < ds.size(); ++i)
    EXPECT_EQ(ds[i].uri(), "/down/" + std::to_string(whileDown - int(kDecisionQueueSize) + int(i)));
  // The counter belongs to the ControlStream and runs on across the reconnect: 10 before and 1024
  // after make 1034.
  EXPECT_EQ(cs.DecisionsSent(), 10u + kDecisionQueueSize);
}

TEST_F(WAFStreamTest, BundlesAreStoredForTheProxyAndAcknowledged) {
  StandInServer server(certs);
  server.onConnect = {welcome};
  ControlStream cs;
  cs.SetAgentKind("waf");
  Start(cs, server.Addr());
  ASSERT_TRUE(server.WaitFor([](const Got& g) { return !g.empty(); }));
  // The cases run in order over one stream, and storedGeneration is what must be stored after
  // each. A refused bundle leaves the previous one in force, so it stays 4 through three cases
  // until bundle-4 brings 6.
  struct Case {
    std::string id;
    std::string doc;
    bool ok;
    int64_t storedGeneration;  // -1: nothing stored
  } cases[] = {
      {"init-1",
       R"({"agent_id":"w-1","project_id":"p","generation":4,"apps":[{"app_id":"a1","listen_host":"shop.example","upstream":"http://127.0.0.1:9"}]})",
       true, 4},
      {"bundle-2", R"({"generation":"five"})", false, 4},
      {"bundle-3", R"({"generation":5,)", false, 4},
      {"ebpf-state-3", R"({"ebpf_state":{}})", false, 4},  // the host agent's: not for the proxy
      {"bundle-4", R"({"generation":6})", true, 6},
  };
  for (const auto& c : cases) {
    v1::ServerMessage m;
    m.mutable_bundle()->set_command_id(c.id);
    m.mutable_bundle()->set_bundle_json(c.doc);
    ASSERT_TRUE(server.Send(m));
    // A bundle with this id prefix gets no acknowledgement from a WAF agent, so there is nothing
    // to wait for; the test allows 300 ms and checks that none came.
    if (c.id.starts_with("ebpf-state")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(CountIf(server.Got(), isAck(c.id)), 0u) << c.id;
    } else {
      ASSERT_TRUE(server.WaitFor([&](const Got& g) { return CountIf(g, isAck(c.id)) == 1; })) << c.id;
      for (const auto& r : server.Got())
        if (isAck(c.id)(r.msg)) {
          EXPECT_EQ(r.msg.ack().ok(), c.ok) << c.id;
          // The error text must be empty exactly when the bundle was accepted, so a refusal has to
          // give its reason.
          EXPECT_EQ(r.msg.ack().error().empty(), c.ok) << c.id << ": " << r.msg.ack().error();
        }
    }
    auto last = LastBundle();
    ASSERT_TRUE(last.has_value()) << c.id;
    EXPECT_EQ(last->Generation, c.storedGeneration) << c.id;
  }
  auto last = LastBundle();
  // The last bundle lists no apps, so the app of generation 4 must be gone: a new bundle replaces
  // the old one and is not merged into it.
  EXPECT_TRUE(last->Apps.empty());
}

// Enforcement records leave the log with a telemetry document and come back when its send fails.
TEST(Telemetry, UnsentEnforcementRecordsGoBackToTheLog) {
  // No kernel program is loaded, as the object path does not exist. Records are handed to
  // HandleRecord directly, so the test needs no privileges.
  ebpf::TraceManager trace{ebpf::TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {}};
  ebpf::EnforcementPolicy p;
  p.Name = "shells";
  p.Enabled = true;
  p.Action = "alert";
  p.MatchComm = "sh";
  ASSERT_TRUE(trace.AddPolicy(p));
  for (uint32_t pid = 1000; pid < 1003; ++pid) {
    // The record starts zeroed and only the fields needed here are set. It is then copied into a
    // byte vector, the raw form in which HandleRecord takes it.
    ebpf::RawTraceEvent r{};
    r.EventType = QUARN_EV_EXECVE;
    r.Severity = 2;
    r.PID = pid;
    std::strcpy(r.Comm, "sh");
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    trace.HandleRecord(bytes);
  }
  // Three execve records whose command matches the policy give three entries, one for each pid
  // from 1000 to 1002. A limit of 0 returns them all.
  ASSERT_EQ(trace.GetEnforcementLog(0).size(), 3u);
  ebpf::PushClient collector("", "", "", nullptr, &trace);
  // The order matters. The undelivered send comes first and must put the three records back,
  // because the second round collects the same three again; after that successful send the log
  // stays empty.
  struct Case {
    bool delivered;
    size_t leftInLog;
  } cases[] = {{false, 3}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivered);
    ebpf::PushPayload doc;
    // Collecting takes the records out of the log and into doc, so until the send has succeeded
    // doc is the only place that holds them.
    collector.collectFast(doc);
    ASSERT_EQ(doc.Enforcement.size(), 3u);
    std::string sentText;
    // Plays the part of the stream's write: it keeps the text and reports success or failure as
    // the case demands. The records are in the sent text either way, so only the returned value
    // decides whether they go back.
    sendEBPFTelemetry(
        [&](const std::string& id, bool ok, const std::string& text) {
          EXPECT_EQ(id, "ebpf:telemetry");
          EXPECT_TRUE(ok);
          sentText = text;
          return c.delivered;
        },
        &trace, doc);
    EXPECT_EQ(json::parse(sentText)["enforcement"].size(), 3u);
    EXPECT_EQ(trace.GetEnforcementLog(0).size(), c.leftInLog);
  }
}

// An independent peer: the same exchange against a grpcio server from Debian's python3.
class PythonStandIn {
 public:
  PythonStandIn(const quarn::testing::Certs& certs, const std::string& mode, int pings) : dir_("py-stand-in") {
    pid_ = quarn::testing::Spawn({"/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/agent/control_stand_in.py",
                                  QUARN_PYTHON_STUBS_DIR, std::filesystem::path(certs.path("ca.pem")).parent_path().string(),
                                  (dir_.path() / "port").string(), (dir_.path() / "log").string(), mode,
                                  std::to_string(pings)});
    // The script is given the path of a port file, and the existence of that file is taken as the
    // sign that it is ready. Addr() reads the port from it, so Ready() has to be checked first.
    ready_ = quarn::testing::WaitUntil([&] { return std::filesystem::exists(dir_.path() / "port"); });
  }
  ~PythonStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + quarn::testing::ReadFile(dir_.path() / "port"); }
  // Reads the whole log anew at each call and turns each line into one JSON value. A line that
  // does not parse yet is left out and appears in a later call, so callers poll until the count
  // they want is reached.
  std::vector<json> Got() const {
    std::vector<json> out;
    if (!std::filesystem::exists(dir_.path() / "log")) return out;
    std::istringstream in(quarn::testing::ReadFile(dir_.path() / "log"));
    for (std::string line; std::getline(in, line);) {
      try {
        out.push_back(json::parse(line));
      } catch (const std::exception&) {
        // a line still being written
      }
    }
    return out;
  }

 private:
  quarn::testing::TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Tries the imports with the same interpreter that PythonStandIn starts, so a module installed for
// some other python3 does not count.
bool grpcioAvailable() {
  return quarn::testing::RunCommand("/usr/bin/python3 -c 'import grpc, google.protobuf' 2>/dev/null").status == 0;
}

TEST_F(StreamTest, PythonStandInSeesTheSameExchange) {
  QUARN_REQUIRE_PEER(grpcioAvailable(), "python3-grpcio and python3-protobuf (Debian)");
  const int pings = 5;
  PythonStandIn py(certs, "serve", pings);
  ASSERT_TRUE(py.Ready());
  ControlStream cs;
  cs.mediumEvery = std::chrono::milliseconds(200);
  Start(cs, py.Addr());
  auto count = [&](const std::function<bool(const json&)>& pred) {
    size_t n = 0;
    for (const auto& g : py.Got()) n += pred(g["msg"]) ? 1 : 0;
    return n;
  };
  // The JSON counterpart of isPong: here a heartbeat without host facts lacks the key, where the
  // C++ message has an empty string.
  auto pong = [](const json& m) { return m.contains("heartbeat") && !m["heartbeat"].contains("host_info_json"); };
  auto ack = [](const std::string& id) {
    return [id](const json& m) { return m.contains("ack") && m["ack"].value("command_id", "") == id; };
  };
  // The conditions are checked together because the messages arrive interleaved. Pongs and the
  // status must match exactly, while telemetry repeats every 200 ms and only has a lower bound.
  ASSERT_TRUE(quarn::testing::WaitUntil([&] {
    return count(pong) == size_t(pings) && count(ack("secdata:status")) == 1 && count(ack("ebpf:telemetry")) >= 2;
  })) << py.Got().size();
  auto got = py.Got();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0]["msg"]["hello"]["agent_name"], "edge-1");
  EXPECT_EQ(got[0]["msg"]["hello"]["host_key"], "vuvo_SECRETKEY");
  ASSERT_TRUE(got[1]["msg"].contains("heartbeat"));
  EXPECT_TRUE(got[1]["msg"]["heartbeat"].contains("host_info_json"));  // the first heartbeat, with facts
  for (const auto& g : got) {
    // The script numbers its calls; 1 throughout means that the exchange ran over a single
    // connection.
    EXPECT_EQ(g["call"], 1);
    EXPECT_TRUE(g["msg"].contains("hello") || g["msg"].contains("heartbeat") || g["msg"].contains("ack")) << g.dump();
  }
}

TEST_F(StreamTest, PythonStandInBackOff) {
  QUARN_REQUIRE_PEER(grpcioAvailable(), "python3-grpcio and python3-protobuf (Debian)");
  PythonStandIn py(certs, "fail", 0);
  ASSERT_TRUE(py.Ready());
  ControlStream cs;
  std::vector<int> waits;
  std::stop_source own;
  // No stop is requested here: returning false from the seventh wait must be enough to end the
  // loop.
  cs.sleeper = [&](std::stop_token, std::chrono::seconds d) {
    waits.push_back(int(d.count()));
    return waits.size() < 7;
  };
  cs.runEBPFGRPCStream(own.get_token(),
                       ebpfGRPCStreamConfig{py.Addr(), "127.0.0.1", quarn::testing::ReadFile(certs.path("cli.pem")),
                                            quarn::testing::ReadFile(certs.path("cli.key")),
                                            quarn::testing::ReadFile(certs.path("ca.pem")), "edge-1", "host", ""});
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  // One hello for each attempt shows that the loop really called the server before each of the
  // seven waits and did not merely count them.
  size_t hellos = 0;
  for (const auto& g : py.Got()) hellos += g["msg"].contains("hello") ? 1 : 0;
  EXPECT_EQ(hellos, 7u);
}

// Decisions wait in the queue only in an agent whose control stream runs: without one nothing ever
// takes them, and they are not kept. Once the host-agent parts stop, the queue keeps them again.
TEST_F(StreamTest, DecisionsAreKeptOnlyForAStream) {
  // Only the address and the client certificate vary. Leaving out either one must keep the stream
  // from running; a server that is down does not, since the stream goes on trying.
  struct Case {
    const char* name;
    std::string server, cert;
    bool kept;
  } cases[] = {
      {"no control server", "", certs.path("cli.pem"), false},
      {"server without a client certificate", "127.0.0.1:1", "", false},
      {"stream running (its server down)", "127.0.0.1:1", certs.path("cli.pem"), true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.GRPCServer = c.server;
    cfg.GRPCServerName = "127.0.0.1";
    cfg.GRPCClientCert = c.cert;
    cfg.GRPCClientKey = certs.path("cli.key");
    cfg.GRPCCACert = certs.path("ca.pem");
    std::stop_source agentStop;
    auto parts = StartHostAgent(agentStop.get_token(), cfg);
    // Takes out what earlier tests left, so that the checks below see only the decision emitted
    // here.
    while (DecisionQueue().TryPop()) {
    }
    decisionRecord r;
    r.URI = "/judged";
    emitDecisionGRPC(r);
    // A running stream may already have taken it off the queue to send it: it was kept.
    EXPECT_EQ(DecisionQueue().Unread(), !c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(DecisionQueue().TryPop(), nullptr) << c.name;
    }
    // Stopping must put the queue back to keeping decisions. It is drained after the stop, because
    // with its server down the stream may have left the first decision there, and the next TryPop
    // would then return that one.
    parts.stop();
    while (DecisionQueue().TryPop()) {
    }
    emitDecisionGRPC(r);
    auto ev = DecisionQueue().TryPop();
    // After the stop the three cases must behave alike: the decision is kept, whether or not a
    // stream had been running.
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->uri(), "/judged") << c.name;
  }
}

}  // namespace
}  // namespace quarn::agent
