// Cross-checks with Python's standard library: every timestamp we write reads back in
// datetime.fromisoformat as the same instant (to the microsecond Python keeps), and every event
// we encode is valid JSON to Python's strict reader with the keys in our order.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "siem/siem.h"
#include "support/test_support.h"

namespace quarn::siem {
namespace {

// Importing both modules, not just starting the interpreter, makes a Python that lacks either one
// count as absent.
bool havePython() { return testing::RunCommand("python3 -c 'import datetime, json' 2>&1").status == 0; }

TEST(PythonCrossCheck, TimestampsReadBackAsTheSameInstant) {
  QUARN_REQUIRE_PEER(havePython(), "python3");
  // The fixed seed repeats the same instants on each run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20261217);
  // The range runs from about 1906 to 2096, so instants before 1970, with negative seconds, are
  // covered too.
  std::uniform_int_distribution<int64_t> secs(-2'000'000'000, 4'000'000'000);
  std::uniform_int_distribution<int64_t> nanos(0, 999'999'999);
  testing::TempDir dir("siem-py");
  std::ostringstream lines;
  std::vector<int64_t> wantMicros;
  for (int i = 0; i < 500; ++i) {
    int64_t s = secs(rng);
    // One instant in five falls on a whole second and one in five on a whole microsecond
    // (123456789 ns becomes 123456000); the others keep all nine digits.
    int64_t ns = i % 5 == 0 ? 0 : (i % 5 == 1 ? nanos(rng) / 1000 * 1000 : nanos(rng));
    TimePoint t(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
    lines << FormatTimestamp(t) << "\n";
    // The nanoseconds are never negative, so the division rounds down even before 1970: s = -1
    // with ns = 999999999 gives -1000000 + 999999 = -1, the value that the script's floor division
    // yields.
    wantMicros.push_back(s * 1'000'000 + ns / 1000);
  }
  testing::WriteFile(dir.path() / "ts.txt", lines.str());
  testing::WriteFile(dir.path() / "check.py",
                     "import sys\n"
                     "from datetime import datetime, timezone\n"
                     "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
                     "for line in open(sys.argv[1]):\n"
                     "    d = datetime.fromisoformat(line.strip())\n"
                     "    assert d.utcoffset().total_seconds() == 0, line\n"
                     "    print((d - epoch) // __import__('datetime').timedelta(microseconds=1))\n");
  // Merging stderr into the output puts a Python traceback into the message of the assertion
  // below.
  auto res = testing::RunCommand("python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "ts.txt").string() +
                                 " 2>&1");
  ASSERT_EQ(res.status, 0) << res.output;
  std::istringstream got(res.output);
  for (size_t i = 0; i < wantMicros.size(); ++i) {
    int64_t micros = 0;
    ASSERT_TRUE(got >> micros) << "line " << i;
    EXPECT_EQ(micros, wantMicros[i]) << "line " << i;
  }
}

TEST(PythonCrossCheck, EncodedEventsAreStrictJSONInOurKeyOrder) {
  QUARN_REQUIRE_PEER(havePython(), "python3");
  testing::TempDir dir("siem-py-json");
  std::ostringstream events;
  // The explicit lengths matter for the string with a NUL, which would otherwise end at "x". The
  // set covers invalid UTF-8, control characters, quotes, a line break and U+2028; a line break
  // left unescaped would split one event over two lines of the file.
  const std::string nasty[] = {std::string("\xff\xfe<script>", 10), "line\nbreak\t\"quoted\"\\", "\x01\x1f ok",
                               "\xe2\x80\xa8 sep", std::string("x\0y", 3), "plain"};
  for (const auto& s : nasty) {
    Event e;
    e.Action = "log";
    e.URI = s;
    e.MatchDetail = s;
    e.BodyInjectionFields = s;
    e.Categories = {s};
    events << EncodeEvent(e) << "\n";
  }
  testing::WriteFile(dir.path() / "events.jsonl", events.str());
  testing::WriteFile(dir.path() / "check.py",
                     "import sys, json\n"
                     "def bad(x): raise ValueError(x)\n"
                     "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
                     "    obj = json.loads(line, parse_constant=bad)\n"
                     "    print(','.join(obj.keys()))\n");
  auto res = testing::RunCommand("python3 " + (dir.path() / "check.py").string() + " " +
                                 (dir.path() / "events.jsonl").string() + " 2>&1");
  ASSERT_EQ(res.status, 0) << res.output;
  std::istringstream got(res.output);
  std::string line;
  int n = 0;
  while (std::getline(got, line)) {
    // Python keeps the keys in the order read, so this checks the encoder's own order.
    // header_injection_fields is not set above and must still appear, while an unset request_id
    // must not.
    EXPECT_EQ(line, "action,score,categories,timestamp,uri,match_detail,match_source,body_injection_fields,"
                    "header_injection_fields");
    ++n;
  }
  // One line for each string in nasty; without this count, empty output would pass, as the loop
  // would check nothing.
  EXPECT_EQ(n, 6);
}

}  // namespace
}  // namespace quarn::siem
