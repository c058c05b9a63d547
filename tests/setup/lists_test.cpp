// The text lists: the JA3 merge, the bad-bot patterns, FireHOL counts, and the keep rule.
#include "setup/fetch_steps.h"
#include "setup/setup_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// These paths have to agree with configFor, which points the sources at the server root, except
// for the bad-bot list, whose base ends in /owner.
const std::string kSalesforce = "/salesforce/ja3/master/lists/osx-nix-ja3.csv";
const std::string kSSLBL = "/blacklist/ja3_fingerprints.csv";
const std::string kBadBots = "/owner/nginx-ultimate-bad-bot-blocker/master/_generator_lists/bad-user-agents.list";
const std::string kLevel1 = "/firehol/blocklist-ipsets/master/firehol_level1.netset";
const std::string kLevel2 = "/firehol/blocklist-ipsets/master/firehol_level2.netset";

// The clock is fixed so that the "# Downloaded:" header can be compared as exact text. The server
// is emptied before each test, as it is shared by the whole binary.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedCerts().ok());
    server().clear();
    TimePoint when = std::chrono::system_clock::from_time_t(1743415200);  // 2025-03-31T10:00:00Z
    cfg.Sources.Now = [when] { return when; };
  }
  // Splits at line feeds and keeps a carriage return as part of the line, so one that slipped
  // through from a downloaded list would make the comparison fail.
  std::vector<std::string> fileLines(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = ReadFile(p), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // Text left over here means that the file does not end with a line feed. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(line.empty()) << "no line end after: " << line;
    return out;
  }
  TempDir dir{"fetch-lists"};
  Lines lines;
  FetchConfig cfg = configFor(dir.str(), lines);
};

// Four rows survive. The hash is trimmed and lower-cased, and the note loses its quotes, spaces
// and carriage return; an empty note leaves the bare hash. The repeated Tor hash, the hashes that
// are not 32 characters long and the lines without a comma and hash give nothing.
const std::string kSalesforceCSV =
    "\"Copyright (c) 2017, salesforce.com, inc.\"\n"
    "All rights reserved.\n"
    "Licensed under the BSD 3-Clause license.\n"
    "For full license text, see LICENSE.txt file in the repo root\n"
    "\n"
    "e7d705a3286e19ea42f587b344ee6865,\"Tor Client\"\n"
    "6734F37431670B3AB4292B8F60F29984,\"Trickbot\"\r\n"
    "  a0e9f5d64349fb13191bc781f81f42e1 , \"\"Metasploit\"\" \n"
    "e7d705a3286e19ea42f587b344ee6865,\"listed twice\"\n"
    "abcd,\"too short\"\n"
    "0123456789abcdef0123456789abcdef0,\"too long\"\n"
    "no comma on this line\n"
    "4d7a28d6f2263ed61de88ca66eb011e3,\n";
// The note is the fourth field and keeps its own commas, as in "TrickBot, spread by mail". A row
// with three fields or a short hash is dropped, and the upper-case hash comes out in lower case.
const std::string kSSLBLCSV =
    "################################################################\n"
    "# abuse.ch SSLBL JA3 Fingerprint Blacklist (CSV)                #\n"
    "# ja3_md5,Firstseen,Lastseen,Listingreason\n"
    "e7d705a3286e19ea42f587b344ee6865,2017-07-14 18:08:15,2019-07-27 20:42:54,Tor\n"
    "1aa7bf8b97e540ca5edd75f7b8384bfa,2017-07-14 18:08:15,2019-07-27 20:42:54, TrickBot, spread by mail \n"
    "short,2017-07-14,2019-07-27,x\n"
    "b386946a5a44d1ddcc843bc75336dfce,2017-07-14,only three fields\n"
    "8991A387E4CC841740F25D6F5139F92D,2017-07-14,2019-07-27,Adware\n";

// The Tor hash is in both lists. Merged, it keeps the note "Tor Client" from the first; when the
// second list stands alone, its own note "Tor" appears, which is why secondAlone has an entry that
// second lacks.
TEST_F(Lists, JA3MergesBothListsFirstNoteWins) {
  const std::vector<std::string> first = {"e7d705a3286e19ea42f587b344ee6865 Tor Client",
                                          "6734f37431670b3ab4292b8f60f29984 Trickbot",
                                          "a0e9f5d64349fb13191bc781f81f42e1 Metasploit", "4d7a28d6f2263ed61de88ca66eb011e3"};
  const std::vector<std::string> second = {"1aa7bf8b97e540ca5edd75f7b8384bfa TrickBot, spread by mail",
                                           "8991a387e4cc841740f25d6f5139f92d Adware"};
  const std::vector<std::string> secondAlone = {"e7d705a3286e19ea42f587b344ee6865 Tor",
                                                "1aa7bf8b97e540ca5edd75f7b8384bfa TrickBot, spread by mail",
                                                "8991a387e4cc841740f25d6f5139f92d Adware"};
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 70 << 10 is 71680 characters, which is past the 65536 limit. The row before this line is kept
  // and the rows after it are not read.
  std::string longLine = "ffffffffffffffffffffffffffffffff," + std::string(70 << 10, 'n') + "\n";
  // One failed source does not fail the run, but a list cut in transfer is dropped whole. 300
  // bytes of the first list already hold the complete Tor Client row, yet the expected entries
  // carry the second list's note "Tor". A 500 reply is ignored even though its body would parse.
  struct Case {
    const char* name;
    std::optional<FixtureReply> salesforce, sslbl;  // none: the path is not served (404)
    std::vector<std::string> entries;               // empty: the run fails
  } cases[] = {
      {"both", FixtureReply{200, {}, kSalesforceCSV}, FixtureReply{200, {}, kSSLBLCSV}, concat(first, second)},
      {"first missing", std::nullopt, FixtureReply{200, {}, kSSLBLCSV}, secondAlone},
      {"second failing", FixtureReply{200, {}, kSalesforceCSV}, FixtureReply{500, {}, kSSLBLCSV}, first},
      {"first cut short", FixtureReply{200, {}, kSalesforceCSV, 300, {}, true}, FixtureReply{200, {}, kSSLBLCSV},
       secondAlone},
      {"line over 64 KiB stops the list",
       FixtureReply{200, {}, "e7d705a3286e19ea42f587b344ee6865,\"Tor Client\"\n" + longLine + kSalesforceCSV},
       std::nullopt,
       {"e7d705a3286e19ea42f587b344ee6865 Tor Client"}},
      {"neither", std::nullopt, FixtureReply{200, {}, "# only comments\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear();
    if (c.salesforce) server().serve(kSalesforce, *c.salesforce);
    if (c.sslbl) server().serve(kSSLBL, *c.sslbl);
    const std::string old = "# JA3 malicious TLS fingerprints\n# the list before\n";
    fs::create_directories(dir.path() / "ja3");
    // An older list is put in place before each case, so a run without entries can be shown to
    // leave it byte for byte as it was.
    WriteFile(dir.path() / "ja3/ja3.txt", old);
    lines.all->clear();
    cfg.Force = true;
    auto r = fetchJA3({}, cfg);
    EXPECT_EQ(r.Component, "ja3");
    EXPECT_EQ(r.Path, dir.str() + "/ja3/ja3.txt");
    if (c.entries.empty()) {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->message, "no JA3 entries fetched from any source");
      EXPECT_EQ(ReadFile(r.Path), old);
      EXPECT_EQ(lines.all->back(), "  \u2717 ja3: no JA3 entries fetched from any source");
    } else {
      ASSERT_FALSE(r.Err) << r.Err->message;
      auto got = fileLines(r.Path);
      // The checks below index the three header lines and start a range at begin() + 3, so a
      // shorter file has to stop the test here.
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(got[0], "# JA3 malicious TLS fingerprints");
      EXPECT_TRUE(got[1].starts_with("# Sources: ")) << got[1];
      EXPECT_EQ(got[2], "# Downloaded: 2025-03-31T10:00:00Z");
      EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()), c.entries);
      EXPECT_EQ(r.Size, static_cast<int64_t>(fs::file_size(r.Path)));
      // The count is that of the merged entries after duplicates are removed: six when both lists
      // arrive.
      EXPECT_EQ(lines.all->back(),
                "  \u2713 ja3.txt \u2192 " + r.Path + " (" + std::to_string(c.entries.size()) + " fingerprints)");
    }
    // Both sources are announced first, whether the run then succeeds or fails, so the outcome is
    // looked for in the last line.
    EXPECT_EQ((*lines.all)[0], "  \u2193 ja3.txt from Salesforce JA3 CSV...");
    EXPECT_TRUE((*lines.all)[1].starts_with("  \u2193 ja3.txt from ")) << (*lines.all)[1];
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

TEST_F(Lists, BadBotListBecomesAnchoredPatterns) {
  server().serve(kBadBots, {200,
                            {},
                            "# Bad user agents\n"
                            "\"Foo\\ Bar\"\n"
                            "Mozilla/5.0 (compatible; Evil.Bot+)\n"
                            "   spaced out   \n"
                            "\"\"\n"
                            "\n"
                            "  # indented comment\n"
                            "80legs\n"
                            "Back\\slash\\ Bot\r\n"});
  auto r = fetchBotUA({}, cfg);
  ASSERT_FALSE(r.Err) << r.Err->message;
  EXPECT_EQ(r.Component, "ua");
  EXPECT_EQ(fileLines(r.Path),
            (std::vector<std::string>{
                "# Bad bot user-agent patterns \u2014 source: nginx-ultimate-bad-bot-blocker bad-user-agents.list",
                "# Downloaded: 2025-03-31T10:00:00Z", "^Foo Bar.*", "^Mozilla/5\\.0 \\(compatible; Evil\\.Bot\\+\\).*",
                "^spaced out.*", "^80legs.*", "^Back\\\\slash Bot.*"}));
  EXPECT_EQ(r.Size, static_cast<int64_t>(fs::file_size(r.Path)));
  EXPECT_EQ(*lines.all, (std::vector<std::string>{"  \u2193 bot.txt from nginx-ultimate-bad-bot-blocker...",
                                                  "  \u2713 bot.txt \u2192 " + r.Path + " (5 entries)"}));
  EXPECT_EQ(server().requests().at(0).path, kBadBots);

  // a list of comments only
  server().serve(kBadBots, {200, {}, "# nothing yet\n# really\n"});
  lines.all->clear();
  // bot.txt now exists with content, so the second download needs Force to take place.
  cfg.Force = true;
  r = fetchBotUA({}, cfg);
  ASSERT_FALSE(r.Err);
  // A list without entries is a success here, unlike in the JA3 merge: the file is replaced by one
  // holding just its two header lines.
  EXPECT_EQ(fileLines(r.Path).size(), 2u);
  EXPECT_EQ(lines.all->back(), "  \u2713 bot.txt \u2192 " + r.Path + " (0 entries)");
}

TEST_F(Lists, AFailedListDownloadKeepsTheOldList) {
  const std::string old = "# Bad bot user-agent patterns\n^OldBot.*\n";
  std::string many;
  // 20000 names make a body long enough that half of it still holds thousands of complete lines.
  // Such a partial list must not replace the old one.
  for (int i = 0; i < 20000; ++i) many += "Bot" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    FixtureReply reply;
    const char* error;
  } cases[] = {
      {"missing", {404, {}, "no"}, "HTTP 404"},
      {"cut short", FixtureReply{200, {}, many, many.size() / 2, {}, true}, "GET "},
      {"line over 64 KiB", {200, {}, "Good\n" + std::string(70 << 10, 'b') + "\nBad\n"}, "longer than 64 KiB"},
  };
  cfg.Force = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serving the same path again replaces the previous reply, so no clear is needed between the
    // cases.
    server().serve(kBadBots, c.reply);
    fs::create_directories(dir.path() / "user-agents");
    WriteFile(dir.path() / "user-agents/bot.txt", old);
    lines.all->clear();
    auto r = fetchBotUA({}, cfg);
    ASSERT_TRUE(r.Err);
    // The error is searched for a fragment, since the text for a cut transfer goes on after "GET
    // ".
    EXPECT_NE(r.Err->message.find(c.error), std::string::npos) << r.Err->message;
    EXPECT_EQ(lines.all->back(), "  \u2717 bot UA: " + r.Err->message);
    EXPECT_EQ(ReadFile(dir.path() / "user-agents/bot.txt"), old);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

// The two levels are fetched independently: the 404 for level 2 leaves level 1 downloaded and
// reported. Three of its lines count, as comments, the blank line and the line of spaces are left
// out.
TEST_F(Lists, FireholCountsEntriesAndKeepsFilesWithContent) {
  const std::string level1 = "#\n# firehol_level1\n#\n\n1.2.3.0/24\n5.6.7.8\n  \n10.0.0.0/8\n";
  server().serve(kLevel1, {200, {}, level1});
  auto rs = fetchFirehol({}, cfg);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Component, "firehol/firehol_level1.netset");
  EXPECT_FALSE(rs[0].Err);
  EXPECT_EQ(rs[0].Size, static_cast<int64_t>(level1.size()));
  EXPECT_EQ(rs[1].Component, "firehol/firehol_level2.netset");
  ASSERT_TRUE(rs[1].Err);
  EXPECT_EQ(rs[1].Err->message, "HTTP 404");
  EXPECT_EQ(*lines.all,
            (std::vector<std::string>{"  \u2193 firehol_level1.netset ...",
                                      "  \u2713 firehol_level1.netset \u2192 " + rs[0].Path + " (3 entries)",
                                      "  \u2193 firehol_level2.netset ...", "  \u2717 firehol_level2.netset: HTTP 404"}));

  // kept: a file with content; downloaded again: an empty one
  WriteFile(dir.path() / "firehol/firehol_level2.netset", "");
  server().serve(kLevel2, {200, {}, "192.0.2.0/24\n"});
  lines.all->clear();
  // Force is off here, so this run shows the keep rule: level 1 has content and is skipped, while
  // the empty level 2 file is treated as absent and fetched.
  rs = fetchFirehol({}, cfg);
  EXPECT_TRUE(rs[0].Skipped);
  // A skipped file still reports a size, here equal to that of the content downloaded before.
  EXPECT_EQ(rs[0].Size, static_cast<int64_t>(level1.size()));
  EXPECT_FALSE(rs[1].Skipped);
  EXPECT_EQ(ReadFile(dir.path() / "firehol/firehol_level2.netset"), "192.0.2.0/24\n");
  EXPECT_EQ(lines.all->at(0), "  \u2713 firehol_level1.netset \u2014 already exists (use --force to re-download)");
}

}  // namespace
}  // namespace quarn::setup
