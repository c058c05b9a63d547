/*
 * Loads the default blocklists from small directory trees written for each test and compares the
 * entries. LoadDefaultList gets its override path, working directory and executable directory as
 * arguments, so most tests need no process state. The last test goes through the process-wide
 * accessors instead, which take their paths from environment variables and keep their first
 * result. Nothing in the same process may therefore call those accessors before that test has set
 * the variables.
 */
#include "engine/bot/default_lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarn::engine {
namespace {

namespace fs = std::filesystem;

class DefaultListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    root_ = fs::temp_directory_path() / ("quarn-bot-lists-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a tree under the same name, and its files would be
    // picked up as candidates.
    fs::remove_all(root_);
    fs::create_directories(root_ / "work" / "security-data" / "ja3");
    fs::create_directories(root_ / "work" / "security-data" / "user-agents");
    fs::create_directories(root_ / "exe" / "security-data" / "ja3");
    fs::create_directories(root_ / "exe" / "security-data" / "user-agents");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates or truncates the file but not its directories, so rel must lie in one that SetUp made.
  void write(const fs::path& rel, std::string_view content) {
    std::ofstream out(root_ / rel, std::ios::binary);
    out << content;
  }
  std::string work() const { return (root_ / "work").string(); }
  std::string exe() const { return (root_ / "exe").string(); }

  fs::path root_;
};

TEST_F(DefaultListFiles, JA3LinesCutLoweredDeduplicated) {
  write("work/security-data/ja3/ja3.txt",
        "# header one\n# header two\n# header three\n"
        "E7D705A3286E19EA42F587B344EE6865\tsome scanner\n"
        "e7d705a3286e19ea42f587b344ee6865 same again\n"
        "  0123456789ABCDEF0123456789abcdef  \n"
        "\n"
        "   # indented comment\n"
        "ffffffffffffffffffffffffffffffff\r\n");
  // An entry ends at the first blank or tab, so the notes go. The second line equals the first
  // once lowered and is dropped, an indented comment still counts as a comment, and the carriage
  // return is not part of the last entry.
  EXPECT_EQ(LoadDefaultList(DefaultListKind::JA3, std::nullopt, work(), exe()),
            (std::vector<std::string>{"e7d705a3286e19ea42f587b344ee6865", "0123456789abcdef0123456789abcdef",
                                      "ffffffffffffffffffffffffffffffff"}));
}

TEST_F(DefaultListFiles, UserAgentLinesKeepCaseAndExactDuplicatesGo) {
  write("work/security-data/user-agents/bot.txt", "BadBot\nbadbot\n   # a note\nBadBot\n^sqlmap.*\n  spaced name  \n");
  // Unlike fingerprints, these lines keep their case and inner blanks: "badbot" stays beside
  // "BadBot", and only the exact repeat goes.
  EXPECT_EQ(LoadDefaultList(DefaultListKind::BadBotUA, std::nullopt, work(), exe()),
            (std::vector<std::string>{"BadBot", "badbot", "^sqlmap.*", "spaced name"}));
}

TEST_F(DefaultListFiles, CandidatesInOrderFirstOpenedWins) {
  write("env-ua.txt", "FromEnv\n");
  write("work/security-data/user-agents/bot.txt", "FromWork\n");
  write("exe/security-data/user-agents/bot.txt", "FromExe\n");
  auto load = [&](std::optional<std::string> env, std::string wd) {
    return LoadDefaultList(DefaultListKind::BadBotUA, env, wd, exe());
  };
  // Directory "x" does not exist, so this opens only if the ".." is resolved in the path text
  // beforehand.
  EXPECT_EQ(load((root_ / "x" / ".." / "env-ua.txt").string(), work()), std::vector<std::string>{"FromEnv"});
  // An empty override counts as none, and the next line shows that an override which cannot be
  // opened falls through in the same way.
  EXPECT_EQ(load(std::string(), work()), std::vector<std::string>{"FromWork"});
  EXPECT_EQ(load((root_ / "missing.txt").string(), work()), std::vector<std::string>{"FromWork"});
  EXPECT_EQ(load(std::nullopt, (root_ / "nowhere").string()), std::vector<std::string>{"FromExe"});
  EXPECT_TRUE(LoadDefaultList(DefaultListKind::BadBotUA, std::nullopt, (root_ / "nowhere").string(), "").empty());
}

TEST_F(DefaultListFiles, EmptyEnvFileStopsTheSearch) {
  write("empty.txt", "");
  write("work/security-data/ja3/ja3.txt", "e7d705a3286e19ea42f587b344ee6865\n");
  // Opening the file is what decides, not finding entries in it: the filled list in the working
  // directory is not consulted.
  EXPECT_TRUE(LoadDefaultList(DefaultListKind::JA3, (root_ / "empty.txt").string(), work(), exe()).empty());
}

TEST_F(DefaultListFiles, OverLongLineEndsTheListKeepingEarlierEntries) {
  std::string content = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n" + std::string(600 << 10, 'b') + "\ncccccccccccccccccccccccccccccccc\n";
  write("work/security-data/ja3/ja3.txt", content);
  // The middle line has 600 * 1024 = 614400 characters, too long for this list. Reading stops
  // there, so the entry after it is lost while the one before it is kept.
  EXPECT_EQ(LoadDefaultList(DefaultListKind::JA3, std::nullopt, work(), exe()),
            std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  // The User-Agent list allows lines of several MiB.
  write("work/security-data/user-agents/bot.txt", "first\n" + std::string(600 << 10, 'b') + "\nlast");
  // The long line counts as an entry here, and so does "last", which has no newline after it.
  EXPECT_EQ(LoadDefaultList(DefaultListKind::BadBotUA, std::nullopt, work(), exe()).size(), 3u);
}

// The process-wide lists are read once: later changes to the variable or file are not seen.
TEST_F(DefaultListFiles, ProcessListsLoadOnce) {
  write("ua.txt", "OnceBot\n");
  write("ja3.txt", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA note\n");
  ::setenv("QUARN_UA_BAD_BOT_FILE", (root_ / "ua.txt").c_str(), 1);
  ::setenv("QUARN_JA3_BLACKLIST_FILE", (root_ / "ja3.txt").c_str(), 1);
  // Concurrent first callers all get the one list.
  std::vector<const std::vector<std::string>*> seen(8);
  std::vector<std::thread> threads;
  // The vector already has its full size and each thread writes its own element, so no lock is
  // needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &DefaultBadBotUABlocklist(); });
  for (auto& t : threads) t.join();
  const auto& ua = DefaultBadBotUABlocklist();
  // Compares addresses, not contents: equal copies would not do.
  for (const auto* p : seen) EXPECT_EQ(p, &ua);
  // Has to be called while its variable is still set, because this first call fixes the list.
  const auto& ja3 = DefaultJA3Blocklist();
  EXPECT_EQ(ua, std::vector<std::string>{"OnceBot"});
  EXPECT_EQ(ja3, std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  write("ua.txt", "Changed\n");
  ::setenv("QUARN_UA_BAD_BOT_FILE", "/nonexistent", 1);
  EXPECT_EQ(&DefaultBadBotUABlocklist(), &ua);
  EXPECT_EQ(DefaultBadBotUABlocklist(), std::vector<std::string>{"OnceBot"});
  ::unsetenv("QUARN_UA_BAD_BOT_FILE");
  ::unsetenv("QUARN_JA3_BLACKLIST_FILE");
}

}  // namespace
}  // namespace quarn::engine
