// Sizes, counts, durations, component selection and bot patterns of the downloader.
#include <re2/re2.h>

#include "setup/fetch_format.h"
#include "setup/fetch_steps.h"
#include "setup/setup_fixture.h"

namespace quarn::setup {
namespace {

using namespace testing;

// Two size formats share one table because they part at both ends. fmtSize stops at MB and prints
// negatives as they are, while humanSize goes on to GB and TB and shows a negative as 0 B. 5LL <<
// 30 is therefore 5120.0 MB in one and 5.0 GB in the other. The unit is settled before rounding:
// 1048575 is one byte short of a megabyte, so it stays in KB and rounds up to 1024.0 KB.
TEST(FetchFormat, SizesCountsAndDurations) {
  struct SizeCase {
    int64_t bytes;
    const char* fmt;
    const char* human;
  } sizes[] = {
      {0, "0 B", "0 B"},
      {-5, "-5 B", "0 B"},
      {1, "1 B", "1 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KB"},
      {1536, "1.5 KB", "1.5 KB"},
      {1048575, "1024.0 KB", "1024.0 KB"},
      {1048576, "1.0 MB", "1.0 MB"},
      {5LL << 30, "5120.0 MB", "5.0 GB"},
      {3LL << 40, "3145728.0 MB", "3.0 TB"},
      {2048LL << 40, "2147483648.0 MB", "2048.0 TB"},  // TB is the largest unit
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(fmtSize(c.bytes), c.fmt) << c.bytes;
    EXPECT_EQ(humanSize(c.bytes), c.human) << c.bytes;
  }

  // Commas group positive numbers in threes from the right, so 12345 becomes 12,345. Negative
  // numbers get no commas: -1000 stays -1000.
  struct CountCase {
    int64_t n;
    const char* text;
  } counts[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},         {-1000, "-1000"},
                {12345, "12,345"},  {123456, "123,456"},  {1234567, "1,234,567"},  {-5, "-5"},
                {1000000000, "1,000,000,000"}};
  for (const auto& c : counts) EXPECT_EQ(fmtCount(c.n), c.text) << c.n;

  using namespace std::chrono;
  // Durations are rounded to whole milliseconds first: 1500 microseconds becomes 2ms and 400
  // becomes 0s. Trailing zeros of the fraction are dropped, but once minutes appear the seconds
  // stay even when zero, as in 1m0s.
  struct DurationCase {
    nanoseconds d;
    const char* text;
  } durations[] = {
      {nanoseconds(0), "0s"},          {microseconds(400), "0s"},         {microseconds(1500), "2ms"},
      {milliseconds(345), "345ms"},   {milliseconds(1000), "1s"},         {milliseconds(1200), "1.2s"},
      {milliseconds(12345), "12.345s"}, {milliseconds(60000), "1m0s"},    {milliseconds(123500), "2m3.5s"},
      {hours(1) + milliseconds(61001), "1h1m1.001s"},
  };
  for (const auto& c : durations) EXPECT_EQ(shortDuration(c.d), c.text) << c.d.count();
}

TEST(FetchFormat, CountLinesSkipsCommentsAndBlanks) {
  TempDir dir("fetch-count");
  auto file = dir.path() / "list.netset";
  // Four lines count: the two networks, the address ending in CR LF and the final line without a
  // line end. The whitespace-only line and the indented comment do not.
  WriteFile(file, "# FireHOL level 1\n#\n1.2.3.0/24\n\n   \n  # indented comment\n10.0.0.1\r\n  192.0.2.0/24  \nlast");
  EXPECT_EQ(countLines(file.string()), 4);
  EXPECT_EQ(countLines((dir.path() / "missing").string()), 0);
}

// An empty Only list selects everything, and geoip stands for its three databases. Otherwise the
// whole name must match, so geo selects nothing.
TEST(FetchFormat, ShouldFetchMatchesNamesTrimmedAndWithoutCase) {
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> selected;  // of the seven fetch names
  } cases[] = {
      {{}, {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"}},
      {{" GeoIP "}, {"geoip-country", "geoip-city", "geoip-asn"}},
      {{"geoip-city"}, {"geoip-city"}},
      {{"FIREHOL"}, {"firehol"}},
      {{"firehol-level1"}, {}},  // the downloader knows no per-level names
      {{"bogus"}, {}},
      {{"crs", "ua"}, {"crs", "ua"}},
      {{"geo"}, {}},
  };
  const std::vector<std::string> names = {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"};
  for (const auto& c : cases) {
    FetchConfig cfg;
    cfg.Only = c.only;
    std::vector<std::string> got;
    for (const auto& n : names)
      if (cfg.shouldFetch(n)) got.push_back(n);
    EXPECT_EQ(got, c.selected) << ::testing::PrintToString(c.only);
  }
}

TEST(FetchFormat, BotPatternsEscapeEveryMetacharacter) {
  struct Case {
    const char* fragment;
    const char* pattern;
    const char* matches;  // a User-Agent the pattern must match
  } cases[] = {
      {"Mozilla/5.0 (X)", "^Mozilla/5\\.0 \\(X\\).*", "Mozilla/5.0 (X) Chrome"},
      {"a.b+c*d?e", "^a\\.b\\+c\\*d\\?e.*", "a.b+c*d?e"},
      {"x|y[z]{1}", "^x\\|y\\[z\\]\\{1\\}.*", "x|y[z]{1}"},
      {"^start$", "^\\^start\\$.*", "^start$ and more"},
      {"back\\slash", "^back\\\\slash.*", "back\\slash"},
      {"plain-Bot_1", "^plain-Bot_1.*", "plain-Bot_1/2.0"},
  };
  for (const auto& c : cases) {
    std::string p = botPattern(c.fragment);
    EXPECT_EQ(p, c.pattern);
    // Comparing the text is not enough, so the pattern is also compiled and run against a literal
    // User-Agent, which shows that the escapes mean the same to RE2.
    RE2 re(p);
    ASSERT_TRUE(re.ok()) << p;
    EXPECT_TRUE(RE2::FullMatch(c.matches, re)) << p;
    EXPECT_FALSE(RE2::FullMatch(std::string("x") + c.matches, re)) << p;  // anchored
  }
}

}  // namespace
}  // namespace quarn::setup
