// The bash adapter's accept/reject against bash itself ("bash -n"), over the command-injection
// lines of Debian's wfuzz word lists and a set of benign sentences. Every disagreement must be
// one of the known grammar differences below.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "parsers/bash/bash_script.h"
#include "support/test_support.h"

namespace quarn::parsers::bash {
namespace {

constexpr const char* kWfuzzAttacks = "/usr/share/wfuzz/wordlist/Injections/All_attack.txt";


std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

class BashPeer {
 public:
  BashPeer() {
    dir_ = std::filesystem::temp_directory_path() / ("quarn-bash-n-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~BashPeer() { std::filesystem::remove_all(dir_); }

  // bash -n on the text as a whole script: true when bash finds no syntax error.
  bool Accepts(const std::string& text) {
    auto file = dir_ / "script.sh";
    std::ofstream(file, std::ios::binary) << text;
    pid_t pid = fork();
    if (pid == 0) {
      FILE* null = std::freopen("/dev/null", "w", stderr);
      (void)null;
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-n", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::filesystem::path dir_;
};

// The grammar differences between bash and the tree-sitter grammar met in the corpus.
std::string explain(const std::string& text, bool bashAccepts) {
  if (bashAccepts) {
    // "id%00": the grammar lexes a name followed by "%" as the start of an expansion operator
    if (RE2::PartialMatch(text, R"((?:^|[^A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_]*%)")) return "name followed by %";
    // a backslash at the very end continues the line in bash; the grammar wants more input
    if (!text.empty() && text.back() == '\\') return "line continuation at end of input";
    // "!" alone negates an empty pipeline in bash
    if (text == "!") return "lone negation";
    // "[" is an ordinary command in bash; the grammar wants a test expression up to "]"
    if (RE2::FullMatch(text, R"(\[.*[&;].*\])")) return "[ as an ordinary command";
    // "<file NAME=value": bash allows a redirection with assignments and no command word
    if (RE2::PartialMatch(text, R"(^<\w+\s+\w+=)")) return "redirection without command word";
  } else {
    // "}" alone: a reserved word to bash, a word to the grammar
    if (text == "}" || text == "{") return "reserved word as command";
    // "alert('x')": the grammar reads a command followed by a subshell; bash reserves
    // "name(" for function definitions and rejects the rest
    if (RE2::PartialMatch(text, R"([A-Za-z0-9_%]\()")) return "name( outside a function definition";
  }
  return "";
}

TEST(BashCrossCheck, ParserAgreesWithBashOnCorpus) {
  if (access("/bin/bash", X_OK) != 0 || access(kWfuzzAttacks, R_OK) != 0) {
    if (quarn::testing::InCI()) FAIL() << "bash or the wfuzz word lists (Debian wfuzz) are missing";
    GTEST_SKIP() << "bash or the wfuzz word lists (Debian wfuzz) are missing";
  }
  auto attacks = readLines(kWfuzzAttacks);
  auto benign = readLines(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/cmd/benign_sentences.txt");
  ASSERT_GT(attacks.size(), 400u);
  ASSERT_GT(benign.size(), 30u);

  BashPeer bash;
  std::map<std::string, int> reasons;
  size_t agree = 0, total = 0;
  auto check = [&](const std::string& text, bool benignText) {
    ++total;
    bool peer = bash.Accepts(text);
    bool ours = ParseScript(text).Parsed();
    if (peer == ours) {
      ++agree;
      return;
    }
    std::string why = explain(text, peer);
    EXPECT_FALSE(why.empty()) << "bash " << (peer ? "accepts" : "rejects") << ", parser "
                              << (ours ? "accepts" : "rejects") << ": " << text;
    EXPECT_FALSE(benignText) << "benign sentence judged differently: " << text;
    ++reasons[why];
  };
  for (const auto& t : attacks) check(t, false);
  for (const auto& t : benign) check(t, true);

  std::string summary;
  for (const auto& [why, n] : reasons) summary += why + ": " + std::to_string(n) + "; ";
  std::printf("bash -n cross-check: %zu texts, %zu agree, %zu differ (%s)\n", total, agree, total - agree,
              summary.c_str());
  EXPECT_GE(agree * 100, total * 95);
}

}  // namespace
}  // namespace quarn::parsers::bash
