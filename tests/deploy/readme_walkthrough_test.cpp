// The README's section "From a fresh clone to a working fleet", run as written: its shell blocks
// are taken from the README itself, so the section cannot drift from what works. Only the ports
// (free ones instead of the documented ones), the places under .local/ (a directory of the test)
// and the build directory are replaced; `make serve` runs its script (the Makefile's recipe, checked
// below) against the private PostgreSQL cluster of scripts/test-env, in a database of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace quarn::deploy {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

const fs::path kSource = QUARN_SOURCE_DIR;
const std::string kSection = "## From a fresh clone to a working fleet";

struct Block {
  std::string text;
  std::string readyWhen;  // a block that keeps running: what it prints once it is ready
};

// The ```sh blocks of the section. A block that keeps running says so on its first line:
// "# terminal N: keeps running; ready when it prints "TEXT"".
std::vector<Block> sectionBlocks(const std::string& readme) {
  auto start = readme.find("\n" + kSection + "\n");
  if (start == std::string::npos) return {};
  auto end = readme.find("\n## ", start + kSection.size() + 1);
  std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<Block> blocks;
  static const std::regex keeps(R"re(^# terminal \d+: keeps running; ready when it prints "([^"]+)")re");
  for (size_t at = section.find("\n```sh\n"); at != std::string::npos; at = section.find("\n```sh\n", at + 1)) {
    size_t body = at + 7;
    size_t close = section.find("\n```\n", body);
    if (close == std::string::npos) break;
    Block b{section.substr(body, close - body + 1), ""};
    std::smatch m;
    std::string first = b.text.substr(0, b.text.find('\n'));
    if (std::regex_search(first, m, keeps)) b.readyWhen = m[1];
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The last command of a block (its last line and the lines it continues).
std::string lastCommand(const std::string& block) {
  std::vector<std::string> lines;
  std::istringstream in(block);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t first = lines.size() - 1;
  while (first > 0 && lines[first - 1].ends_with("\\")) --first;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

class ReadmeWalkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
    QUARN_REQUIRE_PEER(dsn && *dsn, "the private PostgreSQL cluster (run under scripts/test-env)");
    pgDSN = dsn;
    for (const char* tool : {"curl", "jq", "python3", "psql", "setsid"})
      QUARN_REQUIRE_PEER(RunCommand(std::string("command -v ") + tool + " >/dev/null").status == 0, tool);
    QUARN_REQUIRE_PEER(fs::exists("/etc/modsecurity/crs/crs-setup.conf"), "Debian's modsecurity-crs");
  }

  void TearDown() override {
    // every process group the walk-through left running, then its database
    std::ifstream pids(dir.path() / "pids");
    std::vector<pid_t> groups;
    for (pid_t p; pids >> p;) groups.push_back(p);
    for (pid_t p : groups) ::kill(-p, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      bool alive = false;
      for (pid_t p : groups) alive = alive || ::kill(-p, 0) == 0;
      if (!alive) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (pid_t p : groups) ::kill(-p, SIGKILL);
    if (!pgDSN.empty())
      RunCommand("psql '" + pgDSN + "' -XqAtc 'DROP DATABASE IF EXISTS " + database + " WITH (FORCE)' 2>&1");
  }

  std::string pgDSN;
  TempDir dir{"readme-walkthrough"};
  std::string database = "readme_walkthrough_" + std::to_string(::getpid());
};

TEST_F(ReadmeWalkthrough, FromAFreshCloneToTheAttacksDecisionInTheProjectsEvents) {
  // `make serve` is its script with the build directory
  auto makefile = ReadFile(kSource / "Makefile");
  ASSERT_NE(makefile.find("\nserve: build\n\tBUILD=$(BUILD) scripts/serve\n"), std::string::npos);

  auto blocks = sectionBlocks(ReadFile(kSource / "README.md"));
  ASSERT_GE(blocks.size(), 5u) << "the README's section \"" << kSection << "\" and its sh blocks";
  ASSERT_EQ(blocks.front().text.find("make serve"), blocks.front().text.rfind("make serve"));
  ASSERT_FALSE(blocks.front().readyWhen.empty()) << blocks.front().text;
  ASSERT_TRUE(blocks.back().readyWhen.empty());

  // the documented ports, each on a free one
  const std::string http = std::to_string(quarn::testing::FreeLoopbackPort()), grpc = std::to_string(quarn::testing::FreeLoopbackPort());
  const std::pair<std::string, std::string> ports[] = {{"9087", http},
                                                       {"9090", grpc},
                                                       {"8088", std::to_string(quarn::testing::FreeLoopbackPort())},
                                                       {"8090", std::to_string(quarn::testing::FreeLoopbackPort())},
                                                       {"18089", std::to_string(quarn::testing::FreeLoopbackPort())}};
  const std::string build = QUARN_BINARY_DIR;
  auto adapt = [&](std::string text) {
    for (const auto& [from, to] : ports) text = std::regex_replace(text, std::regex("\\b" + from + "\\b"), to);
    text = std::regex_replace(text, std::regex(R"(\bmake serve\b)"), "scripts/serve");
    text = std::regex_replace(text, std::regex(R"(\bbuild/cmd/quarn/quarn\b)"), build + "/cmd/quarn/quarn");
    text = std::regex_replace(text, std::regex(R"(\.local/)"), dir.str() + "/");
    return text;
  };

  std::string script =
      "set -euo pipefail\n"
      "cd '" + kSource.string() + "'\n"
      "export BUILD='" + build + "' QUARN_SERVE_DIR='" + dir.str() + "/serve' QUARN_SERVE_DB=" + database +
      " QUARN_SERVE_ADDR=127.0.0.1:" + http + " QUARN_SERVE_GRPC_ADDR=127.0.0.1:" + grpc +
      " PYTHONUNBUFFERED=1\n"
      "ready() {  # log, text, pid\n"
      "  for _ in $(seq 900); do\n"
      "    grep -qF -- \"$2\" \"$1\" && return 0\n"
      "    kill -0 \"$3\" 2>/dev/null || { echo \"walkthrough: ended before it printed: $2\"; cat \"$1\"; return 1; }\n"
      "    sleep 0.2\n"
      "  done\n"
      "  echo \"walkthrough: did not print: $2\"; cat \"$1\"; return 1\n"
      "}\n";
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string text = adapt(blocks[i].text), n = std::to_string(i);
    script += "echo '### block " + n + "'\n";
    if (!blocks[i].readyWhen.empty()) {
      std::string file = dir.str() + "/block-" + n;
      WriteFile(file + ".sh", "set -e\n" + text);
      script += "setsid bash '" + file + ".sh' > '" + file + ".log' 2>&1 &\n"
                "echo $! >> '" + dir.str() + "/pids'\n"
                "ready '" + file + ".log' '" + blocks[i].readyWhen + "' $!\n";
    } else if (i + 1 < blocks.size()) {
      script += text;
    } else {
      // the events: read again (only that read) until the decision has arrived
      std::string read = lastCommand(text);
      script += text.substr(0, text.size() - read.size()) + "for _ in $(seq 30); do\n  { " + read + "} > '" +
                dir.str() + "/events'\n  grep -q '\"action\": \"block\"' '" + dir.str() +
                "/events' && break\n  sleep 1\ndone\ncat '" + dir.str() + "/events'\n";
    }
  }
  WriteFile(dir.path() / "walkthrough.sh", script);
  auto run = RunCommand("timeout 600 bash '" + dir.str() + "/walkthrough.sh' 2>&1");
  auto logs = [&] {
    std::string all = run.output;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".log") all += "\n--- " + e.path().filename().string() + "\n" + ReadFile(e.path());
    return all;
  };
  ASSERT_EQ(run.status, 0) << logs();

  // the setup address the server printed, the ordinary request, the refused attack, and last
  // the attack's decision in the project's events
  EXPECT_NE(ReadFile(dir.path() / "block-0.log").find("first-run setup waits at http://127.0.0.1:" + http + "/api/setup"),
            std::string::npos) << logs();
  EXPECT_NE(run.output.find("hello from the site"), std::string::npos) << logs();
  EXPECT_NE(run.output.find("\n403\n"), std::string::npos) << logs();
  auto events = ReadFile(dir.path() / "events");
  EXPECT_NE(events.find("\"uri\": \"/item?id=1%27%20union%20select%20password%20from%20users--\""), std::string::npos)
      << logs();
  EXPECT_NE(events.find("\"action\": \"block\""), std::string::npos) << logs();
  EXPECT_TRUE(run.output.ends_with(events)) << logs();

  // Ctrl-C on make serve stops the server it started (the cluster stays: scripts/test-env uses it)
  std::ifstream pids(dir.path() / "pids");
  pid_t serve = 0;
  ASSERT_TRUE(pids >> serve);
  ASSERT_EQ(::kill(-serve, SIGINT), 0);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::kill(-serve, 0) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << logs();
  EXPECT_NE(RunCommand("curl -s -o /dev/null --max-time 2 http://127.0.0.1:" + http + "/health").status, 0);
  EXPECT_NE(ReadFile(dir.path() / "block-0.log").find("shutdown signal received, stopping services"), std::string::npos)
      << logs();
}

}  // namespace
}  // namespace quarn::deploy
