// The byte and word test in front of the gate: it may let a text through that the gate then
// refuses, but never refuses one the gate (on the text or its normalisation) would open on.
#include <gtest/gtest.h>

#include <string>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/python_analyzer.h"
#include "support/gate_corpus.h"

namespace quarn::analyzers {
namespace {

TEST(PyGateMayOpen, NeverRefusesWhatTheGateOpensOn) {
  auto texts = testsupport::GateCorpus({"import os", "from os import system", "eval(", "os.system", "__class__",
                                        "urllib", "requests", "socket", "ftplib", "xmlrpc", "ctypes", "cffi",
                                        "webbrowser", "antigravity", "cos\n", "cos\\n", "!!python/object", "gASV",
                                        "Y29zCn", "{{", "}}", "${x}", "@eval", "chr(1", "import", "subprocess"});
  size_t refused = 0;
  for (const auto& t : texts) {
    const std::string_view bounded = std::string_view(t).substr(0, kPyMaxInput);
    const bool opens = pyGateOpens(bounded, pyNormalize(bounded).Text);
    if (!pyGateMayOpen(bounded)) {
      ++refused;
      EXPECT_FALSE(opens) << t;
    }
  }
  EXPECT_GT(refused, texts.size() / 20);
  EXPECT_LT(refused, texts.size() / 2);
}

TEST(PyGateMayOpen, WordsInAnyCaseAndRefusedTextsGiveTheSameResult) {
  for (const char* opens : {"IMPORT os", "Socket", "WebBrowser", "xmlRPC", "gA", "caf\xc3\xa9", "a%20b", "a\\x41"})
    EXPECT_TRUE(pyGateMayOpen(opens)) << opens;
  for (const char* text : {"/products/42?color=blue&size=m&sort=price&page=3", "blue", "ga", "sock et"}) {
    ASSERT_FALSE(pyGateMayOpen(text)) << text;
    auto r = AnalyzePySemantic(text, "GET", "/", "payload", nullptr);
    EXPECT_EQ(r.Normalized, pyNormalize(text).Text);
    EXPECT_EQ(r.Payload, text);
    EXPECT_TRUE(r.Severity.empty());
    EXPECT_FALSE(r.Soft);
    EXPECT_EQ(r.BlockThreshold, 0);
  }
}

}  // namespace
}  // namespace quarn::analyzers
