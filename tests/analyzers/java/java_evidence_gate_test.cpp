// The evidence gate may only skip texts in which no phase finds anything: over the corpora of
// every attack class, honest texts and evasions written against it, each text the phases find
// something in must pass the gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analyzers/java/java_analyzer.h"
#include "analyzers/java/java_lexer.h"
#include "analyzers/java/java_phases.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// Every phase run on the text, whether or not any gate would let it through.
size_t allPhaseEvidence(std::string_view cut, const std::string& normalized) {
  const auto tokens = javaMergeAdjacentIdents(tokenizeJava(normalized));
  const std::string lower = common::ToLowerUnicode(normalized);
  size_t n = javaPhase1TokenEvidence(tokens, lower).size();
  n += javaPhase2JNDI(normalized, lower).size();
  n += javaPhase3ExpressionLanguage(normalized, lower).size();
  n += javaPhase4Deserialization(normalized, lower, cut).size();
  n += javaPhase5Reflection(normalized, lower).size();
  n += javaPhase6Obfuscation(cut, normalized, lower, tokens).size();
  n += javaPhase7Scripting(normalized, lower).size();
  n += javaPhase8XML(normalized, lower).size();
  n += javaPhase9Templates(normalized, lower).size();
  n += javaPhase10Regex(normalized, lower).size();
  if (isJavaBeansXMLPayload(normalized)) ++n;
  return n;
}

void expectGateKeeps(std::string_view text) {
  const std::string_view cut = text.substr(0, std::min(text.size(), kJavaMaxPayload));
  const std::string normalized = normalizeJavaInput(cut);
  if (allPhaseEvidence(cut, normalized) == 0) return;
  EXPECT_TRUE(javaMayHoldEvidence(cut, normalized)) << "gate drops a text with evidence: " << text;
}

TEST(JavaEvidenceGate, KeepsEveryTextWithEvidenceInTheCorpora) {
  const fs::path fixtures = fs::path(QUARN_SOURCE_DIR) / "tests" / "fixtures";
  size_t texts = 0;
  for (const char* dir : {"quality", "detection"}) {
    for (const auto& entry : fs::directory_iterator(fixtures / dir)) {
      for (const auto& line : readLines(entry.path())) {
        // detection rows are "verdict <TAB> placement <TAB> text"
        std::string_view text = line;
        if (entry.path().extension() == ".tsv") text = text.substr(text.rfind('\t') + 1);
        expectGateKeeps(text);
        // the same text as a query value and spaced out, as evasions write it
        expectGateKeeps("/search?q=" + std::string(text) + "&page=2");
        ++texts;
      }
    }
  }
  for (const auto& line : readLines(fixtures / "java" / "benign.txt")) expectGateKeeps(line);
  EXPECT_GT(texts, 500u);
}

// Evasions aimed at the way the gate reads a text: names split by blanks and comments, escapes,
// case, encodings, literals joined at run time, class bytes in base64 and hexadecimal.
TEST(JavaEvidenceGate, KeepsEvasionsOfEachPhase) {
  const std::string hexRuntime = "6a6176612e6c616e672e52756e74696d652e67657452756e74696d6528292e65786563";
  const std::vector<std::string> texts = {
           "Run time.getRun time().ex ec(\"id\")",
           "Run\ttime . get\rRuntime ( ) . exec ( 'id' )",
           "x.ex/**/ec(\"id\")",
           "Runtime//comment",
           "\"Ru\" + \"ntime\"",
           "\"ex\"+\"ec\"",
           "new char [] {'e','x','e','c'}",
           "new Character [ ] {101, 120, 101, 99}",
           "new byte[]{114,117,110}",
           "T (java.lang.Runtime).getRuntime()",
           "t( org.x.Y)",
           "#{ request.getHeader('x') }",
           "%{ #a=1}",
           "@java.lang.Math@abs(1)",
           "${ jndi : ldap://x/a}",
           "${${lower:j}${upper:n}di:ldap://x}",
           "${::-j}${::-n}di",
           "\\u0052untime.getRuntime()",
           "\\U0065xec",
           "%52untime%2Eexec",
           "%2552untime",
           "r\xC4\xB1ntime",
           "\xE2\x84\xAAotlin",
           "rO0ABXNyABFqYXZhLnV0aWwuSGFzaE1hcA==",
           "aced 0005 7372",
           "{\"@type\":\"com.sun.rowset.JdbcRowSetImpl\"}",
           "<java><object class=\"java.lang.ProcessBuilder\"><void method=\"start\"/></object></java>",
           "<sorted-set><dynamic-proxy>",
           "!! javax.script.ScriptEngineManager [x]",
           "Base64 . getDecoder().decode(\"cnVudGltZQ==\")",
           hexRuntime + hexRuntime,
           "load ( 'nashorn:mozilla_compat.js')",
           "Java . type('java.lang.Runtime')",
           "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>",
           "<xi:include href=\"file:///etc/passwd\"/>",
           "<xsl : value-of select=\"x\"/>",
           "<#assign ex=\"freemarker.template.utility.Execute\"?new()>",
           "#set( $x = 1 )",
           "__${T(java.lang.Runtime)}__::.x",
           "{% x.getClass() %}",
           "{{ x.forName('a') }}",
           "import  java.io.File",
           "jdbc : h2 : mem:",
           "agentmain premain",
           "METHODHANDLES.LOOKUP()",
           "sun . misc . Unsafe",
           "the ROME stop",
           "Spring1 Groovy1 CommonsCollections5",
           std::string("\xac\xed\x00\x05sr", 6),
  };
  for (const auto& text : texts) expectGateKeeps(text);
}

// Texts the full analysis finds nothing in; the gate keeps the phases from running on them.
TEST(JavaEvidenceGate, SkipsOrdinaryScriptAndQueryTexts) {
  for (std::string_view text : {
           "<script>alert(document.cookie)</script>",
           "/search?color=blue&size=m&sort=price&q=<script>alert(document.cookie,42)</script>",
           "<img src=x onerror=alert(1)>",
           "javascript:alert(1)",
           "/products/42?color=blue&size=m&sort=price&page=3",
           "Please call me back about order 12345 tomorrow.",
       }) {
    const std::string normalized = normalizeJavaInput(text);
    EXPECT_FALSE(javaMayHoldEvidence(text, normalized)) << text;
    EXPECT_EQ(allPhaseEvidence(text, normalized), 0u) << text;
    auto r = AnalyzeJavaSemantic(text, "GET", "/", "payload", nullptr);
    EXPECT_TRUE(r.Evidence.empty()) << text;
  }
}

}  // namespace
}  // namespace quarn::analyzers
