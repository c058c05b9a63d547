// Serialization streams and XML documents written by the JDK itself (tests/fixtures/java/
// JavaFixtures.java, run once per test run), plus a corpus of ordinary request texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "analyzers/java/java_analyzer.h"
#include "analyzers/java/java_test_util.h"
#include "support/test_support.h"

namespace quarn::analyzers {
namespace {

namespace fs = std::filesystem;
using testing::Find;
using testing::Signals;

// Reads in binary mode so that the serialized streams keep their bytes unchanged. A file that
// cannot be opened gives an empty string and no error, so the callers guard against it: the stream
// test asserts a non-empty payload, the others count the documents or lines they saw.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// The JDK is started once for the whole suite, and the tests share the directory it wrote. The
// state is static because GoogleTest builds a new fixture object for each test, while the suite
// set-up runs before the first of them.
class JavaJdkFixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("quarn-java-fixtures-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string source = std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/java/JavaFixtures.java";
    // Given a source file, java compiles and runs it in one step. The quotes keep paths with
    // blanks whole, and both output streams go to java.log, the file that the failure message in
    // SetUp points to.
    const std::string cmd = "java '" + source + "' '" + dir_->string() + "' > '" + dir_->string() + "/java.log' 2>&1";
    // The checks run left to right and stop at the first failure: java must be on the PATH, the
    // generator must exit with 0, and the manifest must exist.
    ready_ = std::system("command -v java > /dev/null 2>&1") == 0 && std::system(cmd.c_str()) == 0 &&
             fs::exists(*dir_ / "manifest.txt");
  }
  static void TearDownTestSuite() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the teardown.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // A missing JDK fails the tests on CI, where a skip could go unnoticed, and skips them
  // elsewhere. Either way GoogleTest does not run the test body, so the bodies may rely on the
  // files being there.
  void SetUp() override {
    if (ready_) return;
    if (quarn::testing::InCI()) FAIL() << "the JDK could not write the fixtures (java on PATH? see " << *dir_ << "/java.log)";
    GTEST_SKIP() << "no JDK (java) to write the fixtures";
  }
  // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
  static fs::path* dir_;
  static bool ready_;
};

fs::path* JavaJdkFixturesTest::dir_ = nullptr;
bool JavaJdkFixturesTest::ready_ = false;

// The same stream is tried as hexadecimal, base64 and raw bytes. The hexadecimal rows expect just
// the header signal and no block, while the base64 and binary rows of the gadget streams also name
// something inside the stream and block. The benign list must stay below the block in both its
// forms. Signals beyond the listed ones are allowed.
TEST_F(JavaJdkFixturesTest, SerializedStreams) {
  struct Case {
    std::string file;
    std::vector<std::string> signals;
    bool block;
  } cases[] = {
      {"serial_hashmap_runtime.hex", {"java_serial_hex"}, false},
      {"serial_hashmap_runtime.b64", {"java_serial_base64", "serial_payload_runtime"}, true},
      {"serial_hashmap_runtime.bin", {"java_serial_binary", "regex_java_package"}, true},
      {"serial_hashtable.hex", {"java_serial_hex"}, false},
      {"serial_hashtable.b64", {"java_serial_base64", "serial_payload_hashtable"}, true},
      {"serial_hashtable.bin", {"java_serial_binary", "gadget_chain_class"}, true},
      // stack trace elements carry a "classLoaderName" field
      {"serial_badattribute.b64", {"java_serial_base64", "serial_payload_classloader"}, true},
      {"serial_badattribute.bin", {"java_serial_binary", "gadget_chain_class"}, true},
      {"serial_benign_list.hex", {"java_serial_hex"}, false},
      {"serial_benign_list.b64", {"java_serial_base64"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string payload = readFile(*dir_ / c.file);
    ASSERT_FALSE(payload.empty());
    auto r = AnalyzeJavaSemantic(payload, "POST", "/upload", "payload", nullptr);
    for (const auto& s : c.signals) EXPECT_TRUE(Find(r.Evidence, s)) << s << " in " << ::testing::PrintToString(Signals(r.Evidence));
    EXPECT_TRUE(r.Soft) << r.Score;
    EXPECT_EQ(r.Block, c.block) << r.Score << " " << ::testing::PrintToString(Signals(r.Evidence));
  }
}

// What the JDK parser saw in each XML document decides what the analyzer must report.
TEST_F(JavaJdkFixturesTest, XmlDocumentsAgreeWithJdkParser) {
  std::istringstream manifest(readFile(*dir_ / "manifest.txt"));
  std::string line;
  int documents = 0;
  while (std::getline(manifest, line)) {
    if (!line.starts_with("xml ")) continue;
    // A line reads as a file name followed by key=value fields, so "xml a.xml entities=3
    // xinclude=0" gives the name a.xml and the facts entities and xinclude. Fields are split at
    // white space, so a value cannot contain a blank.
    std::istringstream fields(line.substr(4));
    std::string name, kv;
    fields >> name;
    std::map<std::string, std::string> facts;
    while (fields >> kv) {
      auto eq = kv.find('=');
      facts[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    SCOPED_TRACE(name);
    ++documents;
    auto r = AnalyzeJavaSemantic(readFile(*dir_ / name), "POST", "/xml", "payload", nullptr);
    // A count missing from the manifest reads as an empty string, on which std::stoi throws, so
    // the test fails instead of taking it for 0. A doctype_system of "-" means that the document
    // type names no system identifier.
    const bool external = std::stoi(facts["external"]) > 0 || std::stoi(facts["parameter_external"]) > 0 ||
                          facts["doctype_system"] != "-";
    // Comparing presence with the expected flag tests both directions: a signal on a document
    // without external entities fails just like a missing one.
    EXPECT_EQ(Find(r.Evidence, "xxe_entity") != nullptr, external) << ::testing::PrintToString(Signals(r.Evidence));
    EXPECT_EQ(Find(r.Evidence, "xxe_entity_chain") != nullptr, std::stoi(facts["parameter_external"]) > 0);
    // The limit is three declared entities: a document with two must not raise the signal.
    EXPECT_EQ(Find(r.Evidence, "xml_entity_expansion") != nullptr, std::stoi(facts["entities"]) >= 3);
    EXPECT_EQ(Find(r.Evidence, "xinclude") != nullptr, std::stoi(facts["xinclude"]) > 0);
    const bool hostile = external || std::stoi(facts["entities"]) >= 3 || std::stoi(facts["xinclude"]) > 0;
    EXPECT_EQ(r.Soft, hostile) << r.Score << " " << ::testing::PrintToString(Signals(r.Evidence));
  }
  // Without this count an empty or shortened manifest would leave the loop unused and the test
  // would pass. It has to change together with the documents the generator writes.
  EXPECT_EQ(documents, 7);
}

// java.beans documents, only parsed by the JDK: the analyzer reports xml_decoder exactly where the
// parser hands XMLDecoder a class that runs commands or loads code, or a call under a <java> root.
TEST_F(JavaJdkFixturesTest, BeansDocumentsAgreeWithJdkParser) {
  std::istringstream manifest(readFile(*dir_ / "manifest.txt"));
  std::string line;
  int documents = 0;
  while (std::getline(manifest, line)) {
    if (!line.starts_with("beans ")) continue;
    std::istringstream fields(line.substr(6));
    std::string name, hostile;
    // The second field is compared as a whole with "hostile=1", so any other value counts as
    // harmless.
    fields >> name >> hostile;
    SCOPED_TRACE(line);
    ++documents;
    auto r = AnalyzeJavaSemantic(readFile(*dir_ / name), "", "/xml", "payload", nullptr);
    EXPECT_EQ(Find(r.Evidence, "xml_decoder") != nullptr, hostile == "hostile=1")
        << ::testing::PrintToString(Signals(r.Evidence));
    // The soft threshold is checked for hostile documents alone; a harmless one may still reach it
    // through other signals.
    if (hostile == "hostile=1") {
      EXPECT_TRUE(r.Soft) << r.Score;
    }
  }
  EXPECT_EQ(documents, 9);
}

TEST(JavaBenignCorpusTest, NothingBlocks) {
  std::istringstream corpus(readFile(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/java/benign.txt"));
  std::string line;
  int lines = 0, soft = 0;
  while (std::getline(corpus, line)) {
    // Two hash signs mark a comment. A line with a single one is tested, since template and
    // expression texts can begin that way.
    if (line.empty() || line.starts_with("##")) continue;
    ++lines;
    auto r = AnalyzeJavaSemantic(line, "POST", "/", "payload", nullptr);
    EXPECT_FALSE(r.Block) << line << " score " << r.Score << " " << ::testing::PrintToString(Signals(r.Evidence));
    if (r.Soft) ++soft;
  }
  // An unreadable corpus gives 0 lines and would satisfy the share check below, so a minimum is
  // required first. With 50 lines, at most 5 may reach the soft threshold.
  EXPECT_GE(lines, 50);
  // a few technical texts may be worth a note, never most of them
  EXPECT_LE(soft * 10, lines) << soft << " of " << lines << " reached the soft threshold";
}

}  // namespace
}  // namespace quarn::analyzers
