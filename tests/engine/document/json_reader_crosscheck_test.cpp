// Cross-check of the document's JSON reader with Python's strict json module: both accept and
// refuse the same texts, and read the same numbers as whole or fractional.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/document/json_value.h"
#include "common/encoding.h"
#include "support/test_support.h"

namespace quarn::engine::json {
namespace {

// Texts on which both readers must agree. Lone surrogate escapes are left out on purpose:
// Python keeps them as code points, this reader refuses them (they cannot be stored as UTF-8).
const char* const kTexts[] = {
    "{}", "null", "[]", "1", "-0", "1.0", "1e2", "-1E-2", "01", "1.", ".5", "+1", "0x10", "NaN", "Infinity",
    R"({"a":1,})", R"({"a":1 "b":2})", R"({'a':1})", R"({"a":"\u00e9\n"})", R"({"a":"\x41"})", R"({"a":"tab	in"})",
    R"({"a":[1,2,{"b":null}]})", R"({"a":true,"a":false})", "{} {}", "  {\"a\" : 1 }  ", R"({"a":"\ud83d\ude00"})",
    R"({"a":1e400})", "[1,]", "{\"a\":tru}", "\"str\"", R"({"":0})", "9223372036854775808", "-9223372036854775809",
};

TEST(JsonReaderCrossCheck, AgreesWithPythonStrictJSON) {
  QUARN_REQUIRE_PEER(testing::RunCommand("python3 -c 'import json' 2>&1").status == 0, "python3");
  testing::TempDir dir("json-py");
  std::ostringstream lines;
  for (const char* t : kTexts) lines << common::HexEncode(t) << "\n";
  testing::WriteFile(dir.path() / "texts.hex", lines.str());
  testing::WriteFile(dir.path() / "check.py",
                     "import sys, json, math\n"
                     "def bad(x): raise ValueError(x)\n"
                     "def num(x):\n"
                     "    v = float(x)\n"
                     "    if math.isinf(v): raise ValueError(x)\n"
                     "    return v\n"
                     "for line in open(sys.argv[1]):\n"
                     "    text = bytes.fromhex(line.strip()).decode('utf-8')\n"
                     "    try:\n"
                     "        json.loads(text, parse_constant=bad, parse_float=num)\n"
                     "        print('ok')\n"
                     "    except ValueError:\n"
                     "        print('error')\n");
  auto res = testing::RunCommand("python3 " + (dir.path() / "check.py").string() + " " +
                                 (dir.path() / "texts.hex").string() + " 2>&1");
  ASSERT_EQ(res.status, 0) << res.output;
  std::istringstream got(res.output);
  for (const char* t : kTexts) {
    std::string verdict;
    ASSERT_TRUE(std::getline(got, verdict));
    bool ours = Parse(t).has_value();
    EXPECT_EQ(ours, verdict == "ok") << t << " python: " << verdict;
  }
}

}  // namespace
}  // namespace quarn::engine::json
