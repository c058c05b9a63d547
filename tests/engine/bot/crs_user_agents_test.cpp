// The combined User-Agent pattern at a realistic size: the scanner, scripting and crawler
// lists that Debian's modsecurity-crs ships, taken as they are and in the downloader's form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "engine/bot/bot_detect.h"
#include "support/test_support.h"

namespace quarn::engine {
namespace {

constexpr const char* kCRSDir = "/usr/share/modsecurity-crs/rules";
constexpr const char* kFiles[] = {"scanners-user-agents.data", "scripting-user-agents.data",
                                  "crawlers-user-agents.data"};

std::vector<std::string> readCRSLists() {
  std::vector<std::string> out;
  for (const char* name : kFiles) {
    std::ifstream in(std::string(kCRSDir) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      out.push_back(line);
    }
  }
  return out;
}

class CRSUserAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PEER(std::filesystem::exists(std::string(kCRSDir) + "/" + kFiles[0]),
                       "Debian's modsecurity-crs is not installed (" << kCRSDir << "); scripts/bootstrap installs it");
    entries_ = readCRSLists();
  }
  std::vector<std::string> entries_;
};

struct Probe {
  std::string_view userAgent;
  bool bot;
};

constexpr Probe kProbes[] = {
    {"sqlmap/1.7.2#stable (https://sqlmap.org)", true},
    {"Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:Port Check)", true},
    {"Mozilla/5.0 (compatible; Nmap Scripting Engine; https://nmap.org/book/nse.html)", true},
    {"python-requests/2.31.0", true},
    {"Wfuzz/3.1.0", true},
    {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", false},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0", false},
};

TEST_F(CRSUserAgents, RawEntriesCompileAsOnePatternAndMatch) {
  ASSERT_GT(entries_.size(), 100u);
  BotProtectionConfig cfg;
  cfg.Enabled = true;
  cfg.Mode = "block";
  cfg.BaseScore = 100;
  cfg.UABlocklist = entries_;
  PrepareBotProtection(&cfg);
  ASSERT_NE(cfg.uaBlockRegex, nullptr);
  for (const auto& p : kProbes) {
    domain::IncomingRequest req;
    req.UserAgent = std::string(p.userAgent);
    EXPECT_EQ(BotDetect(req, &cfg).Reason == "BOT_UA_BLOCK", p.bot) << p.userAgent;
  }
}

// The downloader writes each name escaped, behind a caret and followed by ".*"; with version
// variants the list reaches the thousands of entries a real bad-bot list has.
TEST_F(CRSUserAgents, DownloaderFormAtThousandsOfEntries) {
  std::vector<std::string> list;
  for (int variant = 0; variant < 30; ++variant) {
    for (const auto& e : entries_) {
      std::string name = variant == 0 ? e : e + "/" + std::to_string(variant);
      list.push_back("^" + RE2::QuoteMeta(name) + ".*");
    }
  }
  ASSERT_GT(list.size(), 3000u);
  auto re = buildCombinedRegex(list);
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("sqlmap/1.7.2#stable", *re));
  EXPECT_TRUE(RE2::PartialMatch("NIKTO/2.1.6", *re));
  EXPECT_FALSE(RE2::PartialMatch("Mozilla/5.0 (compatible; sqlmap)", *re));  // anchored at the start
  EXPECT_FALSE(RE2::PartialMatch(std::string(kProbes[5].userAgent), *re));
}

}  // namespace
}  // namespace quarn::engine
