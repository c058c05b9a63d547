// The `agent` command as a process: the notice, flags, SIGTERM and the socket file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace {

using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const std::string kQuarn = std::string(QUARN_BINARY_DIR) + "/cmd/quarn/quarn";

TEST(AgentCommand, HelpListsTheFlagsAndTheKeyVariable) {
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
  auto out = RunCommand(kQuarn + " agent --mode bogus --listen '' 2>&1");
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.output.find("DEPRECATION: the combined 'quarn agent' binary"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("invalid mode \"bogus\" (use local|proxy|hybrid)"), std::string::npos) << out.output;
}

TEST(AgentCommand, SIGTERMStopsCleanlyAndRemovesTheSocket) {
  TempDir dir("agent-cmd");
  WriteFile(dir.path() / "config.yaml", "crs:\n  setup_file: \"\"\n  rules_glob: \"" + std::string(QUARN_SOURCE_DIR) +
                                            "/tests/fixtures/agent/mini_rules/*.conf\"\ngeo:\n  country_db_path: \"\"\n");
  std::string sock = dir.str() + "/agent.sock";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.str().c_str()) != 0) ::_exit(126);
    std::string log = dir.str() + "/agent.log";
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    ::execl(kQuarn.c_str(), "quarn", "agent", "--listen", "", "--socket", sock.c_str(), "--fail-open=false", nullptr);
    ::_exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = RunCommand("curl -s --unix-socket " + sock + " http://agent/healthz").output == R"({"ok":true})";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(up) << ReadFile(dir.path() / "agent.log");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir.path() / "agent.log");
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
