// The analyzer over real word lists: benign sentences never reach the soft threshold, and the
// command-injection lines of Debian's wfuzz lists that name a command are caught.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analyzers/cmd/cmd_analyzer.h"

namespace quarn::analyzers {
namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(CMDCorpus, BenignSentencesStayBelowSoft) {
  auto benign = readLines(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/cmd/benign_sentences.txt");
  ASSERT_GT(benign.size(), 30u);
  for (const auto& s : benign) {
    auto r = AnalyzeCMDSemantic(s, "GET", "/", "", nullptr);
    EXPECT_FALSE(r.Soft) << s << " -> " << r.TopSignal << " " << r.Score;
  }
}

TEST(CMDCorpus, WfuzzCommandInjections) {
  const char* path = "/usr/share/wfuzz/wordlist/Injections/All_attack.txt";
  if (access(path, R_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "Debian wfuzz word lists missing";
    GTEST_SKIP() << "Debian wfuzz word lists missing";
  }
  auto lines = readLines(path);
  size_t soft = 0;
  for (const auto& l : lines) {
    // the lists hold fragments meant to follow a legitimate value
    auto r = AnalyzeCMDSemantic("127.0.0.1" + l, "GET", "/", "", nullptr);
    if (r.Soft) {
      ++soft;
      std::printf("caught: %s (%s %.3f)\n", l.c_str(), r.TopSignal.c_str(), r.Score);
    }
  }
  // lines that chain, pipe into or substitute a dangerous command
  const std::vector<std::string> mustCatch = {"`id`", ";id;", "|id", ";netstat -a;"};
  for (const auto& want : mustCatch) {
    ASSERT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    auto r = AnalyzeCMDSemantic("127.0.0.1" + want, "GET", "/", "", nullptr);
    EXPECT_TRUE(r.Soft) << want << " -> " << r.Score;
  }
  std::printf("wfuzz: %zu of %zu lines reach the soft threshold\n", soft, lines.size());
}

}  // namespace
}  // namespace quarn::analyzers
