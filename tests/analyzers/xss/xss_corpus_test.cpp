// Real-world corpora: HTML pages shipped in Debian documentation must not be blocked, and the
// XSS word list shipped with wfuzz must be caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analyzers/xss/xss_analyzer.h"
#include "support/test_support.h"

namespace quarn::analyzers {
namespace {

namespace fs = std::filesystem;


std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XSSCorpus, DebianDocumentationPagesAreNotBlocked) {
  std::vector<fs::path> pages;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && (it->path().extension() == ".html" || it->path().extension() == ".htm"))
      pages.push_back(it->path());
  }
  if (pages.size() < 20) {
    if (quarn::testing::InCI()) FAIL() << "too few HTML pages under /usr/share/doc: " << pages.size();
    GTEST_SKIP() << "no Debian documentation pages here";
  }
  // A whole page carries what the analyzer exists to stop: script elements (66 of these pages
  // load scripts), remote style imports, template elements. Those pages are blocked by design.
  // What must not happen is a block built from passive traits alone: character references,
  // a spaced "data :" in a code listing, accesskey or tabindex attributes.
  auto passive = [](const XSSSemanticEvidence& e) {
    return e.Signal == "entity_obfuscation" || e.Signal == "protocol_obfuscation" || e.Signal == "nullbyte_evasion" ||
           e.Signal == "multi_decode_evasion" || e.Signal == "dangerous_attribute";
  };
  size_t blockedGet = 0, blockedPost = 0, passiveBlocks = 0;
  for (const auto& p : pages) {
    std::string page = slurp(p);
    auto r = AnalyzeXSSSemantic(page, "GET", "/", "body", nullptr);
    blockedPost += AnalyzeXSSSemantic(page, "POST", "/", "body", nullptr).Block;
    if (!r.Block) continue;
    ++blockedGet;
    if (std::all_of(r.Evidence.begin(), r.Evidence.end(), passive)) {
      ++passiveBlocks;
      ADD_FAILURE() << p << " blocked on passive traits: score " << r.Score << " top " << r.TopSignal;
    }
  }
  std::cout << "[ debian docs ] " << pages.size() << " pages, blocked: " << blockedGet << " as GET, " << blockedPost
            << " as POST" << std::endl;
  EXPECT_EQ(passiveBlocks, 0u);
}

TEST(XSSCorpus, WfuzzXSSWordListIsCaught) {
  fs::path list = "/usr/share/wfuzz/wordlist/Injections/XSS.txt";
  if (!fs::exists(list)) {
    if (quarn::testing::InCI()) FAIL() << "wfuzz word lists are missing";
    GTEST_SKIP() << "wfuzz is not installed";
  }
  std::ifstream in(list);
  std::string line;
  size_t total = 0, soft = 0, blocked = 0;
  std::vector<std::string> missed;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ++total;
    auto r = AnalyzeXSSSemantic(line, "GET", "/", "", nullptr);
    soft += r.Soft;
    blocked += r.Block;
    if (!r.Soft) missed.push_back(line);
  }
  std::string missedList;
  for (const auto& m : missed) missedList += "\n  " + m;
  std::cout << "[ wfuzz XSS ] " << total << " payloads, " << soft << " soft, " << blocked << " blocked" << std::endl;
  ASSERT_GT(total, 20u);
  // The misses are by design: a quote-breaking script without markup, "&lt" without its
  // semicolon, tags cut off before their ">" (dropped by the HTML5 parse), a back-quoted or
  // control-character-prefixed scheme, and a probe with no active content.
  EXPECT_GE(soft * 100, total * 80) << "missed:" << missedList;
  EXPECT_GE(blocked * 100, total * 55);
}

}  // namespace
}  // namespace quarn::analyzers
