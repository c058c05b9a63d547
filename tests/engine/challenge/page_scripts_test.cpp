// Every script block the builders emit must parse as JavaScript; node's parser is the judge.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/test_env.h"
#include "support/test_support.h"

namespace quarn::engine {
namespace {

// Collects the text between "<script>" and "</script>". The opening tag is matched literally, so
// one with attributes is passed over. The numbers 8 and 9 are the tag lengths: in
// "<script>a</script>" open is 0, close is 9 and 9 - 0 - 8 = 1 character is kept.
std::vector<std::string> scriptsOf(const std::string& html) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t open = html.find("<script>", from);
    if (open == std::string::npos) return out;
    size_t close = html.find("</script>", open);
    if (close == std::string::npos) return out;
    out.push_back(html.substr(open + 8, close - open - 8));
    from = close + 9;
  }
}

// Returns the first of these paths that may be executed, or empty text if there is none; PATH is
// not searched.
std::string nodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

TEST(PageScripts, EveryScriptBlockParses) {
  const std::string node = nodePath();
  QUARN_REQUIRE_PEER(!node.empty(), "node is not installed; scripts/bootstrap installs it");
  testing::TestEnv t;
  const std::string nonce = "0123456789abcdef0123456789abcdef:1800000300:" + std::string(64, 'f');
  const std::pair<std::string, std::string> pages[] = {
      {"js", BuildJSChallengePage("/", nonce)},
      {"adaptiveJs", BuildAdaptiveJSChallengePage("/", nonce)},
      {"inject", BuildJSChallengeInject("/", nonce)},
      {"click", *BuildClickChallengePage("k", "/", "", t.Env())},
      {"adaptiveClick", *BuildAdaptiveClickChallengePage("k", "/", "", t.Env())},
      {"widget", *BuildClickPuzzleWidget("k", "/", "", "", t.Env())},
      {"turnstile", BuildTurnstileChallengePage("key", "/", nonce)},
      {"hcaptcha", BuildHCaptchaChallengePage("key", "/", nonce)},
  };
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("quarn-scripts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& [name, html] : pages) {
    auto scripts = scriptsOf(html);
    // Without this, a page with no script block found would pass untested.
    ASSERT_FALSE(scripts.empty()) << name;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const auto file = dir / (name + std::to_string(i) + ".js");
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before node opens it.
      std::ofstream(file) << scripts[i];
      // The --check option parses without running the script. Parse errors go to stderr, and popen
      // reads stdout, so the two are joined.
      const std::string cmd = node + " --check " + file.string() + " 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string output;
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
      EXPECT_EQ(::pclose(p), 0) << name << " script " << i << ":\n" << output;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::engine
