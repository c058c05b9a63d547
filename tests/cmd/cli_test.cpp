// The root command: its sub-commands in order, and how a bad command line ends.
#include <gtest/gtest.h>

#include "cmd/cmd_fixture.h"

namespace quarn::cmd {
namespace {

using quarn::testing::TempDir;

TEST(Cli, HelpListsTheCommandsInOrder) {
  TempDir dir{"cli-help"};
  for (const char* args : {"", "--help"}) {
    auto r = RunQuarn(dir.str(), "", args);
    EXPECT_EQ(r.status, 0) << args << r.out;
    EXPECT_NE(r.out.find("Quarn WAF-as-a-Service: API, TCP mTLS, per-project config"), std::string::npos) << r.out;
    auto serve = r.out.find("  serve"), migrate = r.out.find("  migrate"), agent = r.out.find("  agent"), fetch = r.out.find("  fetch-data");
    ASSERT_NE(serve, std::string::npos) << r.out;
    EXPECT_LT(serve, migrate) << r.out;
    EXPECT_LT(migrate, agent) << r.out;
    EXPECT_LT(agent, fetch) << r.out;
  }
  auto r = RunQuarn(dir.str(), "", "migrate");
  EXPECT_EQ(r.status, 0) << r.out;
  auto up = r.out.find("Apply all migrations"), down = r.out.find("Rollback one migration"),
       fresh = r.out.find("Rollback all migrations then apply all (fresh database)");
  ASSERT_NE(up, std::string::npos) << r.out;
  EXPECT_LT(up, down) << r.out;
  EXPECT_LT(down, fresh) << r.out;
  EXPECT_NE(r.out.find("--migrations"), std::string::npos) << r.out;
}

TEST(Cli, ABadCommandLineSaysErrorShowsUsageAndExitsOne) {
  TempDir dir{"cli-bad"};
  struct Case {
    const char* args;
    const char* usageOf;  // a line of the usage that must follow
  } cases[] = {
      {"--bogus", "fetch-data"},
      {"migrate up --bogus", "Apply all migrations"},
      {"no-such-command", "fetch-data"},
  };
  for (const auto& c : cases) {
    auto r = RunQuarn(dir.str(), "", c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_TRUE(r.out.starts_with("Error: ")) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.usageOf), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
}  // namespace quarn::cmd
