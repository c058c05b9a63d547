/*
 * Checks the phase that works on tokens: it looks for class names, method names, pairs of methods
 * in a call chain and dotted class names. A text passes through normalising, tokenizing and
 * merging before the phase sees it, so names split by comments or blanks are whole again, and
 * anything behind two slashes is gone. The confidence of a finding depends on the tokens around
 * it. The later tests call the helpers for dotted names, chains and signal names directly, with
 * the index of the token to start from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzers/java/java_lexer.h"
#include "analyzers/java/java_phases.h"
#include "analyzers/java/java_test_util.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

using testing::Find;
using testing::Signals;

// The order matters: escapes must become letters before the tokenizer runs, and identifiers can be
// merged only once there are tokens.
std::vector<javaToken> merged(const std::string& text) {
  return javaMergeAdjacentIdents(tokenizeJava(normalizeJavaInput(text)));
}

// The tokens and the lower-case text come from the same normalised input, so both arguments
// describe one text.
JavaEvidenceList phase1(const std::string& text) {
  std::string norm = normalizeJavaInput(text);
  return javaPhase1TokenEvidence(merged(text), common::ToLowerUnicode(norm));
}

// The comment between Run and time leaves no token, so the merge yields Runtime. The list is
// compared in order: the class first, then the chain, then the single methods.
TEST(JavaPhase1Test, SplitRuntimeChain) {
  auto ev = phase1("Run/**/time.getRuntime().exec()");
  EXPECT_EQ(Signals(ev), (std::vector<std::string>{"java_class_runtime", "java_chain_getruntime_exec",
                                                   "java_method_getruntime", "java_method_exec"}));
  auto* cls = Find(ev, "java_class_runtime");
  // Find gives null for a missing signal, so an ASSERT has to stand before each access through the
  // pointer.
  ASSERT_TRUE(cls);
  EXPECT_DOUBLE_EQ(cls->Confidence, 0.75);
  EXPECT_DOUBLE_EQ(cls->Weight, 1.5);
  EXPECT_EQ(cls->Context, "class_invoke");
  EXPECT_EQ(cls->Location, "token");
  for (const char* m : {"java_method_getruntime", "java_method_exec"}) {
    auto* e = Find(ev, m);
    ASSERT_TRUE(e) << m;
    EXPECT_DOUBLE_EQ(e->Confidence, 0.85);
    EXPECT_EQ(e->Context, "method_call");
  }
  auto* chain = Find(ev, "java_chain_getruntime_exec");
  ASSERT_TRUE(chain);
  EXPECT_DOUBLE_EQ(chain->Confidence, 0.9);
  EXPECT_DOUBLE_EQ(chain->Weight, 1.8);
  EXPECT_EQ(chain->Context, "method_chain");
}

// The merge turns the text into newProcessBuilder, which equals no class name. The expression
// language phase reads the text itself and still sees the blank after new.
TEST(JavaPhase1Test, MergedNewHidesTheClass) {
  auto ev = phase1("new ProcessBuilder(x)");
  for (const auto& e : ev) EXPECT_FALSE(e.Signal.starts_with("java_class_")) << e.Signal;
}

// The two slashes after ldap: begin a comment, so lookup() never becomes a token. Lookups of this
// kind are found by the JNDI phase, which works on the text.
TEST(JavaPhase1Test, JndiCommentHidesRest) {
  auto ev = phase1("jndi:ldap://host/a.lookup()");
  EXPECT_TRUE(ev.empty()) << ::testing::PrintToString(Signals(ev));
}

struct ContextCase {
  std::string text;
  std::string signal;
  double confidence;
  std::string context;
};

class JavaPhase1ContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(JavaPhase1ContextTest, Context) {
  const auto& c = GetParam();
  auto ev = phase1(c.text);
  auto* e = Find(ev, c.signal);
  ASSERT_TRUE(e) << c.text << " -> " << ::testing::PrintToString(Signals(ev));
  EXPECT_DOUBLE_EQ(e->Confidence, c.confidence);
  EXPECT_EQ(e->Context, c.context);
}

// A method name scores 0.85 with a dot before and a parenthesis after it, 0.7 with the parenthesis
// alone and 0.5 with the dot alone. A class name scores 0.75 when a parenthesis or a dot follows
// and 0.5 when it stands alone. The name part of a signal is cut to 40 bytes, which is why the
// ObjectMapper row ends in objectmap.
INSTANTIATE_TEST_SUITE_P(
    Cases, JavaPhase1ContextTest,
    ::testing::Values(ContextCase{"x.exec(", "java_method_exec", 0.85, "method_call"},
                      ContextCase{"exec(", "java_method_exec", 0.7, "function_call"},
                      ContextCase{"x.exec;", "java_method_exec", 0.5, "method_ref"},
                      ContextCase{"Runtime", "java_class_runtime", 0.5, "class_ref"},
                      ContextCase{"Runtime(", "java_class_runtime", 0.75, "class_invoke"},
                      ContextCase{"ObjectMapper.x", "java_class_objectmapper", 0.75, "class_invoke"},
                      ContextCase{"java.lang.Runtime.getRuntime().exec()", "java_fqcn_java_lang_runtime_getruntime", 0.9,
                                  "fully_qualified_class"},
                      ContextCase{"com.fasterxml.jackson.databind.ObjectMapper.readValue",
                                  "java_fqcn_com_fasterxml_jackson_databind_objectmap", 0.9, "fully_qualified_class"},
                      ContextCase{"x.getClass().forName(y)", "java_chain_getclass_forname", 0.9, "method_chain"}));

// One start yields one pair, so the second pair is found from a later dot: the dot after Class
// sees forName and getMethod, the dot after its arguments sees getMethod and invoke.
TEST(JavaPhase1Test, ChainsFromEveryDot) {
  auto ev = phase1("Class.forName(a).getMethod(b).invoke(c)");
  EXPECT_TRUE(Find(ev, "java_chain_forname_getmethod"));
  EXPECT_TRUE(Find(ev, "java_chain_getmethod_invoke"));
  EXPECT_FALSE(Find(ev, "java_chain_forname_newinstance"));
}

// Bean binding of request parameters walks this path to the class loader.
TEST(JavaPhase1Test, ClassLoaderPropertyPath) {
  // The loader may follow class directly or after module.
  for (const char* text : {"class.module.classLoader.resources.context.parent.pipeline.first.pattern=x",
                           "class.classLoader.URLs[0]=jar:x"}) {
    auto* e = Find(phase1(text), "java_chain_class_classloader");
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(e->Context, "property_path");
  }
  // None of these may match: a path without the loader, one with other steps in between, and a
  // sentence where a blank follows the full stop.
  for (const char* text : {"class.module.name", "class.a.b.classLoader", "my class. ClassLoader docs"})
    EXPECT_FALSE(Find(phase1(text), "java_chain_class_classloader")) << text;
}

// A well-formed dotted name is not enough: java.util.List.of gives no signal, as its package is
// not among the watched ones.
TEST(JavaPhase1Test, FqcnNeedsDangerousPrefix) {
  EXPECT_FALSE(Find(phase1("java.util.List.of(a)"), "java_fqcn_java_util_list_of"));
  auto ev = phase1("org.yaml.snakeyaml.Yaml");
  EXPECT_TRUE(Find(ev, "java_fqcn_org_yaml_snakeyaml_yaml"));
}

// The name runs on while dots and identifiers alternate and stops at the parenthesis, so it
// includes getRuntime. A trailing dot is dropped, and a single identifier with a dot is no
// reference.
TEST(JavaDottedNameTest, RunsIntoMethodNames) {
  auto t = merged("java.lang.Runtime.getRuntime().exec()");
  EXPECT_TRUE(isDottedJavaClassRef(t, 0));
  EXPECT_EQ(extractDottedClassName(t, 0), "java.lang.Runtime.getRuntime");
  auto u = merged("a.b.");
  EXPECT_EQ(extractDottedClassName(u, 0), "a.b");
  EXPECT_FALSE(isDottedJavaClassRef(merged("a."), 0));
}

// Index 1 is the dot after x. Argument lists are skipped with their nesting, so b, c and d are not
// collected, while e counts although it is not called. Twelve calls show that the list is capped.
TEST(JavaChainTest, CollectsAcrossArgumentLists) {
  auto t = merged("x.a(b(c), d).e.f(");
  EXPECT_EQ(collectChainMethods(t, 1), (std::vector<std::string>{"a", "e", "f"}));
  std::string many = "x";
  for (int i = 0; i < 12; ++i) many += ".m" + std::to_string(i) + "()";
  EXPECT_EQ(collectChainMethods(merged(many), 1).size(), kJavaMaxChainMethods);
}

// The first name of a pair must come before the second, but other calls may stand between them, as
// foo and bar do here. If several pairs fit, the first in the phase's own table wins. Case is
// ignored, and the result is in lower case.
TEST(JavaChainTest, PairsTriedInOrderNotAdjacency) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"x.getRuntime().foo().bar().exec()", "getruntime_exec"},
      {"x.forName(a).getMethod(b).invoke(c)", "forname_getmethod"},
      {"x.invoke().getMethod()", ""},  // wrong order
      {"x.exec()", ""},                // a single name is no chain
      {"x.LoadClass(a).NewInstance()", "loadclass_newinstance"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectMethodChain(merged(c.text), 1), c.want) << c.text;
}

TEST(JavaSanitizeSignalTest, ReplacesAndCuts) {
  EXPECT_EQ(sanitizeSignal("a.b-c_d"), "a_b_c_d");
  EXPECT_EQ(sanitizeSignal("caf\xC3\xA9.x"), "caf\xC3\xA9_x");  // a Unicode letter stays
  EXPECT_EQ(sanitizeSignal(std::string(50, 'a')), std::string(40, 'a'));
  // a cut never splits a character
  std::string s = std::string(39, 'a') + "\xC3\xA9";
  // The text has 40 characters but 41 bytes, as the last letter takes two. The limit counts bytes,
  // so that letter is dropped whole and 39 remain.
  EXPECT_EQ(sanitizeSignal(s), std::string(39, 'a'));
}

}  // namespace
}  // namespace quarn::analyzers
