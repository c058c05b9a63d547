// Real inputs: pickle streams and PyYAML documents made by python3 (scripts/python-fixtures.py),
// a benign corpus, and python3's own tokenize output as a check of token boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzers/python/py_pickle.h"
#include "analyzers/python/py_tables.h"
#include "analyzers/python/py_tokenizer.h"
#include "analyzers/python/python_analyzer.h"

namespace quarn::analyzers {
namespace {

std::string fixturePath(const std::string& name) {
  return std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/python/" + name;
}

std::string readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool hasSignal(const PySemanticResult& r, const std::string& signal) {
  return std::any_of(r.Evidence.begin(), r.Evidence.end(), [&](const auto& e) { return e.Signal == signal; });
}

struct FixtureCase {
  const char* file;
  bool block;
  const char* signal;  // must be among the evidence when not empty
};

class PythonFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(PythonFixtures, Verdict) {
  const auto& c = GetParam();
  auto r = AnalyzePySemantic(readFixture(c.file), "POST", "/upload", "payload", nullptr);
  EXPECT_EQ(r.Block, c.block) << c.file << " top " << r.TopSignal << " score " << r.Score;
  if (*c.signal) {
    EXPECT_TRUE(hasSignal(r, c.signal)) << c.file << " lacks " << c.signal;
  }
}

const FixtureCase kFixtureCases[] = {
    // Protocols 0 to 3 name their callable as "c<module>\n<name>\n".
    {"pickle_p0.bin", true, "pickle_v0_import"},
    {"pickle_p1.bin", true, "pickle_v0_import"},
    {"pickle_p2.bin", true, "pickle_v0_import"},
    {"pickle_p3.bin", true, "pickle_v0_import"},
    // Protocols 4 and 5 name the callable with length-prefixed strings and STACK_GLOBAL.
    {"pickle_p4.bin", true, "pickle_v0_import"},
    {"pickle_p5.bin", true, "pickle_v0_import"},
    // Carried as text (Latin-1 read as characters), every protocol from 2 shows its header.
    {"pickle_p0.utf8.bin", true, "pickle_v0_import"},
    {"pickle_p1.utf8.bin", true, "pickle_v0_import"},
    {"pickle_p2.utf8.bin", true, "pickle_protocol_header"},
    {"pickle_p3.utf8.bin", true, "pickle_protocol_header"},
    {"pickle_p4.utf8.bin", true, "pickle_protocol_header"},
    {"pickle_p5.utf8.bin", true, "pickle_protocol_header"},
    // A JSON body: the escapes are undone, but the opening quote keeps the header off the start;
    // the import is read from the code points, each a byte of the stream.
    {"pickle_p0.json.txt", true, "pickle_v0_import"},
    {"pickle_p1.json.txt", true, "pickle_v0_import"},
    {"pickle_p2.json.txt", true, "pickle_v0_import"},
    {"pickle_p3.json.txt", true, "pickle_v0_import"},
    {"pickle_p4.json.txt", true, "pickle_v0_import"},
    {"pickle_p5.json.txt", true, "pickle_v0_import"},
    // Percent-encoded form fields decode to the raw stream.
    {"pickle_p0.pct.txt", true, "pickle_v0_import"},
    {"pickle_p1.pct.txt", true, "pickle_v0_import"},
    {"pickle_p2.pct.txt", true, "pickle_v0_import"},
    {"pickle_p3.pct.txt", true, "pickle_v0_import"},
    {"pickle_p4.pct.txt", true, "pickle_v0_import"},
    {"pickle_p5.pct.txt", true, "pickle_v0_import"},
    // Base64, as a session cookie carries it (protocol 5 in the URL-safe alphabet).
    {"pickle_p0.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_p1.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_p2.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_p3.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_p4.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_p5.b64.txt", true, "decoded_pickle_v0_import"},
    {"pickle_benign_p0.b64.txt", false, ""},
    {"pickle_benign_p2.b64.txt", false, ""},
    {"pickle_benign_p4.b64.txt", false, ""},
    {"pickle_benign_p5.b64.txt", false, ""},
    {"pickle_benign_p0.bin", false, ""},
    {"pickle_benign_p2.bin", false, ""},
    {"pickle_benign_p4.bin", false, ""},
    {"pickle_benign_p5.bin", false, ""},
    {"yaml_apply.yaml", true, "yaml_unsafe_deserialize"},
    {"yaml_name.yaml", true, "yaml_unsafe_deserialize"},
    {"yaml_module.yaml", true, "yaml_unsafe_deserialize"},
    {"yaml_object.yaml", true, "yaml_unsafe_deserialize"},
    {"yaml_safe.yaml", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Files, PythonFixtures, ::testing::ValuesIn(kFixtureCases), [](const auto& info) {
  std::string n = info.param.file;
  std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return n;
});

TEST(PythonGateMarkers, SerialisationPatternsOpenTheGate) {
  EXPECT_EQ(pyPicklePatterns[0].signal, "pickle_protocol_header");
  EXPECT_EQ(pyPicklePatterns[3].signal, "yaml_unsafe_deserialize");
  auto r = AnalyzePySemantic("!!python/name:posix.system ''", "GET", "/", "", nullptr);
  EXPECT_EQ(r.TopSignal, "yaml_unsafe_deserialize");
  r = AnalyzePySemantic("\\u0080\\u0005x", "GET", "/", "", nullptr);
  EXPECT_TRUE(hasSignal(r, "pickle_protocol_header"));
}

// Hand-made streams that pickletools disassembles to a STACK_GLOBAL import, and near misses.
TEST(PythonPickleStackGlobal, ImportForms) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    bool imports;
  };
  const Case cases[] = {
      {"unicode_lines", "\x80\x04Vposix\n\x94Vsystem\n\x94\x93\x94Vid\n\x85R."s, true},
      {"binunicode_binput", "\x80\x04X\x02\x00\x00\x00osq\x01X\x06\x00\x00\x00systemq\x02\x93"s, true},
      {"no_header_no_memo", "\x8c\x05posix\x8c\x06system\x93"s, true},
      {"as_utf8_text", "\xc2\x8c\x08" "builtins\xc2\x8c\x04" "eval\xc2\x93"s, true},
      {"harmless_module", "\x8c\x0b" "collections\x8c\x0b" "OrderedDict\x93"s, false},
      {"no_stack_global", "\x8c\x05posix\x8c\x06system\x94."s, false},
      {"length_past_end", "\x8c\x05posix\x8c\x7fsystem\x93"s, false},
      {"module_prefix_only", "\x8c\x05posixx\x8c\x06system\x93"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pyPickleStackGlobalImport(c.bytes), c.imports) << c.name;
}

TEST(PythonPickleBase64, FoundInsideOtherText) {
  const std::string p4 = readFixture("pickle_p4.b64.txt");
  EXPECT_TRUE(pyBase64PickleImport("{\"session\": \"" + p4 + "\"}"));
  EXPECT_TRUE(pyBase64PickleImport("sid=" + readFixture("pickle_p0.b64.txt") + "; theme=dark"));
  EXPECT_FALSE(pyBase64PickleImport("sid=" + readFixture("pickle_benign_p4.b64.txt")));
  EXPECT_FALSE(pyBase64PickleImport("x" + p4));  // inside a longer run it is no stream of its own
  EXPECT_FALSE(pyBase64PickleImport("gASVnotbase64!!"));
}

TEST(PythonBenignCorpus, NoBlock) {
  std::istringstream lines(readFixture("benign_corpus.txt"));
  std::string line;
  int checked = 0;
  for (; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++checked;
    for (const char* method : {"GET", "POST"}) {
      auto r = AnalyzePySemantic(line, method, "/", "payload", nullptr);
      EXPECT_FALSE(r.Block) << line << " -> " << r.TopSignal << " " << r.Score;
    }
  }
  EXPECT_GE(checked, 70);
}

// Our token of a python3 tokenize record: n name, d number, s string, f f-string, o operator or
// other byte, l line feed.
char kindOf(const pyToken& t) {
  switch (t.Type) {
    case pyTokIdent: return 'n';
    case pyTokNumber: return 'd';
    case pyTokString: return 's';
    case pyTokFString: return 'f';
    case pyTokNewline: return 'l';
    default: return 'o';
  }
}

TEST(PythonTokenizeCrossCheck, StandardLibrarySamples) {
  auto samples = nlohmann::json::parse(readFixture("tokenize_samples.json"));
  ASSERT_GE(samples.size(), 5u);
  for (const auto& s : samples) {
    std::string src = s["source"];
    auto ours = tokenizePython(src);
    const auto& want = s["tokens"];
    std::string where = std::string(s["file"]) + ":" + std::to_string(int(s["line"]));
    ASSERT_EQ(ours.size(), want.size()) << where;
    for (size_t i = 0; i < ours.size(); ++i) {
      std::string kind = want[i][0];
      std::string value = want[i][1];
      ASSERT_EQ(std::string(1, kindOf(ours[i])), kind) << where << " token " << i << " " << value;
      ASSERT_EQ(ours[i].Value, value) << where << " token " << i;
    }
  }
}

}  // namespace
}  // namespace quarn::analyzers
