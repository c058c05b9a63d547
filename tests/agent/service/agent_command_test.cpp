// The `agent` command as a process: the notice, flags, SIGTERM and the socket file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "support/raw_http.h"
#include "support/test_support.h"
#include "support/tls_stand_in.h"

namespace {

using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const std::string kQuarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";

TEST(AgentCommand, HelpListsTheFlagsAndTheKeyVariable) {
  // Joining stderr to stdout keeps the test independent of the stream the help is written to.
  auto out = RunCommand(kQuarn + " agent --help 2>&1");
  ASSERT_EQ(out.status, 0) << out.output;
  for (const char* flag : {"--mode", "--listen", "--socket", "--binary-socket", "--upstream", "--credentials", "--cert",
                           "--key", "--ca", "--rules", "--sensitivity", "--project-id", "--pool-size",
                           "--max-payload-bytes", "--connect-timeout-ms", "--rw-timeout-ms", "--fail-open", "--ebpf",
                           "--ebpf-interface", "--ebpf-xdp-obj", "--ebpf-tc-obj", "--ebpf-pin-path", "--ebpf-xdp-mode",
                           "--trace", "--trace-obj", "--server-url", "--agent-api-key", "--geoip-db", "--proxy-listen",
                           "--proxy-upstream", "QUARN_AGENT_API_KEY", "execution mode: local|proxy|hybrid"}) {
    EXPECT_NE(out.output.find(flag), std::string::npos) << flag;
  }
}

TEST(AgentCommand, InvalidModeFailsAfterTheNotice) {
  // The command has to fail, yet the notice must still appear along with the error.
  auto out = RunCommand(kQuarn + " agent --mode bogus --listen '' 2>&1");
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.output.find("DEPRECATION: the combined 'quarn agent' binary"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("invalid mode \"bogus\" (use local|proxy|hybrid)"), std::string::npos) << out.output;
}

TEST(AgentCommand, SIGTERMStopsCleanlyAndRemovesTheSocket) {
  TempDir dir("agent-cmd");
  // The glob is absolute because the child changes into the temporary directory, where it is to
  // find this config.yaml.
  WriteFile(dir.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" + std::string(QUARN_SOURCE_DIR) +
                                            "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
  std::string sock = dir.str() + "/agent.sock";
  // The agent is started by fork and exec, not through RunCommand, because the test needs its
  // process id to signal it and read its exit status.
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves the child without running the exit handlers or flushing the buffers copied from
    // the test process. The codes tell a failed chdir (126) from a failed exec (127).
    if (::chdir(dir.str().c_str()) != 0) ::_exit(126);
    std::string log = dir.str() + "/agent.log";
    // The redirected stderr survives the exec, so the agent's log can be printed when a check
    // fails.
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    ::execl(kQuarn.c_str(), "quarn", "agent", "--listen", "", "--socket", sock.c_str(), "--fail-open=false", nullptr);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    // A healthy answer over the socket shows that the agent is serving. The pauses add up to 200 x
    // 50 ms, about 10 seconds.
    up = RunCommand("curl -s --unix-socket " + sock + " http://agent/healthz").output == R"({"ok":true})";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // EXPECT lets the test go on, so the child is still signalled and reaped when it never came up.
  EXPECT_TRUE(up) << ReadFile(dir.path() / "agent.log");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process ended by the signal itself does not count as exited, so this holds only if the agent
  // handles SIGTERM and returns 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir.path() / "agent.log");
  EXPECT_FALSE(std::filesystem::exists(sock));
}

// The agent in mode "proxy" in front of an endpoint that drops idle connections, then restarts:
// the pooled connections it finds dead are replaced by the retry, and the agent lives on.
TEST(AgentCommand, ProxyModeSurvivesAnEndpointThatDropsConnections) {
  quarn::testing::Certs certs;
  QUARN_REQUIRE_PEER(certs.ok(), "openssl could not make test certificates");
  std::signal(SIGPIPE, SIG_IGN);  // for the stand-in in this process, answering a dropped agent
  TempDir dir("agent-proxy-mode");
  std::string sock = dir.str() + "/agent.sock";
  auto endpoint = std::make_unique<quarn::testing::StandIn>(certs);
  // The port is kept so that the restarted endpoint can come back at the address the agent was
  // given.
  uint16_t port = quarn::testing::PortOf(endpoint->addr());
  std::string log = dir.str() + "/agent.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    std::signal(SIGPIPE, SIG_DFL);  // an ignored signal would pass to the agent and hide the fault
    ::execl(kQuarn.c_str(), "quarn", "agent", "--mode", "proxy", "--listen", "", "--socket", sock.c_str(), "--upstream",
            endpoint->addr().c_str(), "--cert", certs.path("cli.pem").c_str(), "--key", certs.path("cli.key").c_str(),
            "--ca", certs.path("ca.pem").c_str(), "--fail-open=false", "--rw-timeout-ms", "2000", nullptr);
    ::_exit(127);
  }
  // A failed ASSERT returns from the test early, and this guard then ends the agent. With WNOHANG,
  // waitpid gives 0 only for a child still running. Once the child has been reaped it gives -1, so
  // no signal goes to a process id that may belong to another process.
  struct reaper {
    pid_t pid;
    ~reaper() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard{pid};
  // A document larger than one TLS record: it takes several writes, and a write after the
  // endpoint's reset is where a pipe signal would strike.
  WriteFile(dir.path() / "doc.json",
            "{\"method\":\"POST\",\"uri\":\"/upload\",\"body\":\"" + std::string(64 * 1024, 'a') + "\"}");
  // The ten-second limit turns an agent that hangs into output that does not match, instead of a
  // test that never ends.
  auto analyze = [&] {
    return RunCommand("curl -s -m 10 --unix-socket " + sock + " --data-binary @" + dir.str() +
                      "/doc.json http://agent/v1/analyze")
        .output;
  };
  // The comparison is exact, so an error body, an empty output or a verdict with another message
  // fails the step.
  const std::string remote = R"({"action":"block","score":999,"analyze_method":"semantic","message":"remote"})";
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = RunCommand("curl -s --unix-socket " + sock + " http://agent/healthz").output == R"({"ok":true})";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << ReadFile(log);

  using IdleClose = quarn::testing::StandIn::IdleClose;
  // The restart row's idleClose is never read, as the endpoint's settings are changed only in the
  // steps without a restart.
  struct {
    const char* name;
    IdleClose idleClose;
    bool restart;  // the endpoint goes away and comes back on its port
  } steps[] = {{"idle close", IdleClose::Plain, false},
               {"idle close after close_notify", IdleClose::CloseNotify, false},
               {"idle reset", IdleClose::Reset, false},
               {"restart", IdleClose::Plain, true}};
  for (const auto& step : steps) {
    if (!step.restart) {
      // The way of closing is set before the request, so that the connection the request leaves
      // idle is closed in the manner under test.
      endpoint->idleClose = step.idleClose;
      endpoint->closeIdleAfterMs = 50;
    }
    ASSERT_EQ(analyze(), remote) << step.name << ReadFile(log);
    if (step.restart) {
      // The old endpoint is destroyed before the new one is made, because both use the same port.
      endpoint.reset();
      endpoint = std::make_unique<quarn::testing::StandIn>(certs, port);
    }
    // every connection the agent keeps is now closed on the endpoint's side
    for (int i = 0; i < 200 && endpoint->OpenConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Idle closing is switched off before the next requests, so the checks meet the connections
    // dropped earlier and not a new drop in the middle.
    endpoint->closeIdleAfterMs = 0;
    // The first request may pick up a dead connection and needs the retry; the second shows that
    // the agent still works after it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(analyze(), remote) << step.name << ", after the drop\n" << ReadFile(log);
    int status = 0;
    // A result of 0 means that the agent is still running. Had it died, waitpid would give its id,
    // and the status would show the signal or exit code.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << step.name << ": the agent died, status " << status << "\n"
                                                   << ReadFile(log);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(log);
}

}  // namespace
